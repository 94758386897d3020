// The commands that change how the account and this computer follow a group: follow and
// unfollow, enable and disable, stop and start, and the agent choice of `groups connect`. Each
// sends one change (connect reads the agent catalog first) and confirms it from the reply.
#include <fmt/format.h>

#include <algorithm>

#include "dispatch/host_commands.hpp"
#include "follows/group_commands.hpp"
#include "follows/texts.hpp"
#include "host/host_client.hpp"
#include "kestrom/core/agents.hpp"
#include "output/terminal_output.hpp"

namespace kestrom::cli {
namespace {

namespace ftexts = follows_texts;
using contracts::json::Value;
using core::LibraryError;

// Parameters shared by the change requests here. Without a skill the `skillId` key is left out
// altogether, not sent as null; callers add `active` or `agents` to the returned object
// themselves.
Value follow_params(const std::string& group_id, const std::optional<std::string>& skill_id) {
  Value params = Value::object();
  params.set("groupId", Value::string(group_id));
  if (skill_id) params.set("skillId", Value::string(*skill_id));
  return params;
}

// Works from the weakest evidence to the strongest: no matching write, a write that was refused, a
// write still waiting, and last a finished write checked against the group's own record. Only that
// last step may say the group is followed or unfollowed.
std::string follow_change_text(const Value& reply, const std::string& group_id,
                               FollowChange change) {
  const Value* write = find_request_write(reply);
  if (write == nullptr) return std::string(ftexts::kNotConfirmedAtAll);
  const std::string_view verb =
      change == FollowChange::Follow ? ftexts::kVerbFollow : ftexts::kVerbUnfollow;
  const Value& outcome = json_member(*write, "outcome");
  // A `blocked` text wins over the outcome. Without one, any outcome string except "completed"
  // becomes the reason itself, so an outcome of "retained" is reported as not confirmed with the
  // reason "retained".
  std::optional<std::string> reason = member_text(*write, "blocked");
  if (!reason && outcome.is_string() && outcome.as_string() != "completed") {
    reason = outcome.as_string();
  }
  if (reason) {
    return fmt::format(fmt::runtime(ftexts::kNotConfirmed), fmt::arg("verb", verb),
                       fmt::arg("reason", terminal_safe_text(*reason)));
  }
  // Reached only when nothing blocks the write, so a null outcome means it has not finished yet
  // and the text says queued.
  if (outcome.is_null()) {
    return std::string(change == FollowChange::Follow ? ftexts::kFollowQueued
                                                      : ftexts::kUnfollowQueued);
  }
  // The change is done: the group's own record says whether it took the expected turn.
  const Value* group =
      find_item_by_group_id(member_elements(json_member(reply, "status"), "groups"), group_id);
  const Value* following = group == nullptr ? nullptr : &json_member(*group, "following");
  const bool expected = change == FollowChange::Follow;
  // The flag must be a boolean and equal the expected side. If the group is gone from the status,
  // or carries no such flag, the neutral text below is used, even after an unfollow.
  if (following != nullptr && following->is_bool() && following->as_bool() == expected) {
    return std::string(expected ? ftexts::kFollowing : ftexts::kUnfollowed);
  }
  return std::string(ftexts::kFollowStatusChanged);
}

// One "Not connected" line per entry of the group's not-connected list.
std::string follow_not_connected_lines(const Value& reply, const std::string& group_id) {
  // Looks in the reply's top-level `groups`, whereas follow_change_text reads them under `status`.
  // A group that isn't there gives an empty string, so callers can append the result
  // unconditionally.
  const Value* group = find_item_by_group_id(member_elements(reply, "groups"), group_id);
  if (group == nullptr) return {};
  std::string out;
  for (const Value& agent : member_elements(json_member(*group, "connection"), "notConnected")) {
    out += fmt::format(fmt::runtime(ftexts::kNotConnected),
                       fmt::arg("agent", terminal_safe_text(json_text(agent).value_or(""))));
  }
  return out;
}

}  // namespace

// Splits the word at commas and gathers the union of what the pieces name; the first piece that
// names no choosable agent fails the whole word. With both agents supported, "codex,claude,codex"
// gives ["claude","codex"]. An empty word gives an empty array, just as "none" does.
Result<Value, LibraryError> parse_agents_argument(std::string_view word,
                                                  const std::vector<AgentCatalogEntry>& catalog) {
  std::vector<std::string> supported;
  for (const auto& entry : catalog) {
    if (entry.supports_group_toggle) supported.push_back(entry.id);
  }
  // The list is empty when the catalog is empty or none of its entries can be toggled; the
  // built-in ids then decide what is accepted and what "all" means.
  if (supported.empty()) supported = core::choosable_agent_ids();
  std::vector<std::string> ids;
  // The bound is <= so that an empty last piece is still a legal substr. For "a,b" the pieces
  // start at 0 and 2; the second search finds no comma, min turns npos into the size 3, and start
  // becomes 4, which ends the loop.
  for (std::size_t start = 0; start <= word.size();) {
    const std::size_t comma = std::min(word.find(',', start), word.size());
    const std::string_view piece = unicode_space_trimmed(word.substr(start, comma - start));
    // Must advance before the empty-piece `continue`, or a doubled comma would loop forever.
    start = comma + 1;
    if (piece.empty()) continue;
    const std::string key = agent_word_key(piece);
    // The group words can be mixed with ids. "all" adds the supported ids, "both" adds two fixed
    // ids whatever the catalog holds, and "none" adds nothing without clearing earlier pieces, so
    // "none,codex" still chooses codex.
    if (key == "all") {
      ids.insert(ids.end(), supported.begin(), supported.end());
    } else if (key == "both") {
      ids.insert(ids.end(), {"claude", "codex"});
    } else if (key == "none") {
    } else if (std::find(supported.begin(), supported.end(), key) != supported.end()) {
      ids.push_back(key);
    } else {
      // Tells an agent the catalog knows but that has no toggle of its own from a word it doesn't
      // know at all. Both messages list the supported ids, so the person sees what would be
      // accepted.
      const auto known =
          std::find_if(catalog.begin(), catalog.end(),
                       [&](const AgentCatalogEntry& entry) { return entry.id == key; });
      const std::string message =
          known != catalog.end()
              ? fmt::format(fmt::runtime(ftexts::kAgentReadsSharedFolder),
                            fmt::arg("name", known->name),
                            fmt::arg("ids", fmt::join(supported, ", ")))
              : fmt::format(fmt::runtime(ftexts::kUnknownAgent), fmt::arg("piece", piece),
                            fmt::arg("ids", fmt::join(supported, ", ")));
      return unexpected(LibraryError::input(message));
    }
  }
  // unique drops only neighbouring repeats, so the sort has to come first. Repeats are normal
  // here: "all,codex" adds codex twice.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  Value agents = Value::array();
  for (std::string& id : ids) agents.as_array().push_back(Value::string(std::move(id)));
  return agents;
}

// Works on a whole group, so the parameters never carry a skill.
GroupRunResult run_groups_follow_unfollow(HostClient& client, const std::string& group_id,
                                          FollowChange change) {
  KESTROM_TRY_ASSIGN(
      Value reply,
      host_call(client, change == FollowChange::Follow ? "groups.follow" : "groups.unfollow",
                follow_params(group_id, std::nullopt)));
  // The text is built before the reply is moved into the result, because follow_change_text reads
  // the reply through pointers into it. The other run functions keep the same order.
  std::string text = follow_change_text(reply, group_id, change);
  return CommandOutput{std::move(text), std::move(reply)};
}

// The presence of a skill decides three things together: the request name, the `skillId` parameter
// and the wording. They must stay in step, or the confirmation would describe another change than
// the one sent.
GroupRunResult run_groups_activation(HostClient& client, const std::string& group_id,
                                     const std::optional<std::string>& skill_id, ActivationTo to) {
  Value params = follow_params(group_id, skill_id);
  params.set("active", Value::boolean(to == ActivationTo::Active));
  KESTROM_TRY_ASSIGN(
      Value reply,
      host_call(client, skill_id ? "groups.skill.active.set" : "groups.follow.active.set",
                std::move(params)));
  std::string text;
  if (to == ActivationTo::Active) {
    text = skill_id ? ftexts::kActivatedSkill : ftexts::kActivatedGroup;
  } else if (skill_id) {
    text = fmt::format(fmt::runtime(ftexts::kDeactivatedSkill),
                       fmt::arg("group", terminal_safe_text(group_id)),
                       fmt::arg("skill", terminal_safe_text(*skill_id)));
  } else {
    text = fmt::format(fmt::runtime(ftexts::kDeactivatedGroup),
                       fmt::arg("group", terminal_safe_text(group_id)));
  }
  // Appended after switching off as well as on; it adds nothing when the reply lists no
  // unconnected agents for the group.
  text += follow_not_connected_lines(reply, group_id);
  return CommandOutput{std::move(text), std::move(reply)};
}

// The confirmation follows from the request alone: once the host call succeeds, the reply is
// passed on as JSON but not read for the text.
GroupRunResult run_groups_stop_start(HostClient& client, const std::string& group_id,
                                     const std::optional<std::string>& skill_id,
                                     SyncHereChange change) {
  KESTROM_TRY_ASSIGN(
      Value reply,
      host_call(client,
                change == SyncHereChange::Stop ? "groups.follow.stop" : "groups.follow.include",
                follow_params(group_id, skill_id)));
  // Starting has one text for group and skill; only stopping tells them apart.
  std::string text(change == SyncHereChange::Start
                       ? ftexts::kStarted
                       : (skill_id ? ftexts::kStoppedSkill : ftexts::kStoppedGroup));
  return CommandOutput{std::move(text), std::move(reply)};
}

GroupRunResult run_groups_connect(HostClient& client, const std::string& group_id,
                                  const std::optional<std::string>& skill_id,
                                  const std::string& agents) {
  Value list_params = Value::object();
  list_params.set("watched", Value::boolean(true));
  // The catalog only narrows the choice; without it the built-in agent table serves.
  const Value library = host_call_tolerated(client, "library.list", std::move(list_params));
  // A word that names no choosable agent returns here, before the set request is sent, so a typing
  // mistake changes nothing.
  KESTROM_TRY_ASSIGN(Value ids, parse_agents_argument(agents, agent_catalog(library)));
  Value params = follow_params(group_id, skill_id);
  // Always sent, even as an empty array: that is how "none" reaches the host as a choice of no
  // agents.
  params.set("agents", std::move(ids));
  KESTROM_TRY_ASSIGN(
      Value reply,
      host_call(client, skill_id ? "groups.skill.agents.set" : "groups.follow.agents.set",
                std::move(params)));
  // Repeats the word as it was typed, not the parsed ids, so "both" is confirmed as "both". It is
  // made terminal-safe because it is printed back.
  std::string text =
      fmt::format(fmt::runtime(skill_id ? ftexts::kSavedForSkill : ftexts::kSavedForGroup),
                  fmt::arg("agents", terminal_safe_text(agents)));
  text += follow_not_connected_lines(reply, group_id);
  return CommandOutput{std::move(text), std::move(reply)};
}

// ---- runners -------------------------------------------------------------------------------

namespace {

// words[0] and words[1] are the command itself, words[2] is the group and words[3] the optional
// skill. The runners below read words[2] without a check, so they need a line of at least three
// words.
std::optional<std::string> follow_skill_word(const CommandLine& line) {
  return line.words.size() > 3 ? std::optional<std::string>(line.words[3]) : std::nullopt;
}

Result<HostClient, LibraryError> follow_connect(const CommandLine& line, ProfileFolderUse use) {
  return host_connect_for_command(line, use);
}

}  // namespace

// The one runner here that connects with ReadsOnly; the others send a change and ask for Changes.
// A new runner that alters anything has to follow them.
GroupRunResult run_groups_following_command(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(HostClient client, follow_connect(line, ProfileFolderUse::ReadsOnly));
  return run_groups_following(client);
}

GroupRunResult run_groups_follow_command(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(HostClient client, follow_connect(line, ProfileFolderUse::Changes));
  return run_groups_follow_unfollow(client, line.words[2], FollowChange::Follow);
}

GroupRunResult run_groups_unfollow_command(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(HostClient client, follow_connect(line, ProfileFolderUse::Changes));
  return run_groups_follow_unfollow(client, line.words[2], FollowChange::Unfollow);
}

GroupRunResult run_groups_enable_command(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(HostClient client, follow_connect(line, ProfileFolderUse::Changes));
  return run_groups_activation(client, line.words[2], follow_skill_word(line),
                               ActivationTo::Active);
}

GroupRunResult run_groups_disable_command(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(HostClient client, follow_connect(line, ProfileFolderUse::Changes));
  return run_groups_activation(client, line.words[2], follow_skill_word(line),
                               ActivationTo::Inactive);
}

GroupRunResult run_groups_stop_command(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(HostClient client, follow_connect(line, ProfileFolderUse::Changes));
  return run_groups_stop_start(client, line.words[2], follow_skill_word(line),
                               SyncHereChange::Stop);
}

GroupRunResult run_groups_start_command(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(HostClient client, follow_connect(line, ProfileFolderUse::Changes));
  return run_groups_stop_start(client, line.words[2], follow_skill_word(line),
                               SyncHereChange::Start);
}

// Four words in all name no skill: the last word is always the agents.
GroupRunResult run_groups_connect_command(const CommandLine& line) {
  // Five words put the skill at index 3 and the agents at index 4: "groups connect g1 s1 codex"
  // sets codex for s1, while "groups connect g1 codex" sets it for the whole group.
  const auto& w = line.words;
  const std::optional<std::string> skill =
      w.size() == 5 ? std::optional<std::string>(w[3]) : std::nullopt;
  KESTROM_TRY_ASSIGN(HostClient client, follow_connect(line, ProfileFolderUse::Changes));
  return run_groups_connect(client, w[2], skill, w.back());
}

}  // namespace kestrom::cli
