// `kestrom library show <name-or-id>`: everything the command line knows about one skill, from
// up to four replies joined by key.
#include <fmt/format.h>

#include <algorithm>

#include "everyday/library_commands.hpp"
#include "everyday/texts.hpp"
#include "front/envelope_slots.hpp"
#include "host/host_client.hpp"
#include "output/terminal_output.hpp"

namespace kestrom::cli {
namespace {

namespace texts = everyday_texts;
using contracts::json::Value;
using core::LibraryError;

// Caps only the paths printed in the text; the result carries the "files" member of the detail
// reply uncut.
constexpr std::size_t kShownFiles = 8;

// The pointers refer to elements of the array given to show_choose_skill, so the reply that holds
// it must outlive this struct and stay unmodified.
struct ChosenSkill {
  const Value* item = nullptr;
  std::vector<const Value*> others;
};

// Names are compared without regard to ASCII case, and an entry with the chosen skill's own id
// does not count as another copy.
bool show_same_name_other_id(const Value& candidate, const Value& chosen, const std::string& name) {
  const auto other_name = member_text(candidate, "name");
  return other_name && ascii_case_equal(*other_name, name) &&
         json_member(candidate, "id") != json_member(chosen, "id");
}

// Ends in one chosen skill or an error: no match is "not found", and several matches are settled
// by place rank or reported as ambiguous.
Result<ChosenSkill, LibraryError> show_choose_skill(const Value::Array& skills,
                                                    std::string_view text) {
  auto matches = library_skill_matches(skills, text);
  if (matches.empty()) return unexpected(library_skill_not_found(text));
  ChosenSkill chosen;
  if (matches.size() == 1) {
    chosen.item = matches.front();
    // A single match may still share its name with skills the search text did not hit, so the
    // whole library is searched for them. An empty name is skipped, as it would pair up unrelated
    // nameless entries.
    if (const auto name = member_text(*chosen.item, "name"); name && !name->empty()) {
      for (const Value& candidate : skills) {
        if (&candidate != chosen.item && show_same_name_other_id(candidate, *chosen.item, *name)) {
          chosen.others.push_back(&candidate);
        }
      }
    }
    return chosen;
  }
  // The lowest rank wins. Starting at 8 is harmless for the choice, because a best rank above 3 is
  // refused below anyway.
  int best = 8;
  for (const Value* match : matches) best = std::min(best, skill_place_rank(*match));
  const auto with_best = std::count_if(matches.begin(), matches.end(), [&](const Value* match) {
    return skill_place_rank(*match) == best;
  });
  // A choice needs exactly one match at the best rank, and that rank must be 3 or lower. Ranks 2,
  // 5, 5 choose the first; ranks 2, 2, 5 are ambiguous because two share the best, and ranks 4, 5
  // because 4 is over the limit.
  if (best > 3 || with_best != 1) return unexpected(library_skill_ambiguous(matches, text));
  for (const Value* match : matches) {
    if (skill_place_rank(*match) == best) chosen.item = match;
  }
  // The matches that lost on rank become the other copies, except those carrying the chosen
  // skill's id.
  for (const Value* match : matches) {
    if (match != chosen.item && json_member(*match, "id") != json_member(*chosen.item, "id")) {
      chosen.others.push_back(match);
    }
  }
  return chosen;
}

// Folds a missing member and an empty string into nullopt, so callers neither print a blank value
// nor treat two empty hashes as equal.
std::optional<std::string> non_empty_text(const Value& value, std::string_view key) {
  auto text = member_text(value, key);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// Expects at least one entry in others; the caller checks this before asking for the line.
std::string show_other_copies_line(const ChosenSkill& chosen,
                                   const std::optional<std::string>& home) {
  const std::size_t n = chosen.others.size();
  const auto hash = non_empty_text(*chosen.item, "contentHash");
  // Different content is claimed only when both hashes are known and unequal. A copy without a
  // hash does not count, and without a listed hash for the chosen skill nothing is claimed.
  const bool different =
      hash && std::any_of(chosen.others.begin(), chosen.others.end(), [&](const Value* other) {
        const auto other_hash = non_empty_text(*other, "contentHash");
        return other_hash && *other_hash != *hash;
      });
  std::vector<std::string> folders;
  // At most two folders are named and the rest counted: with five copies, two folders are shown
  // and the "more" part gets 5 - 2 = 3.
  for (std::size_t i = 0; i < n && i < 2; ++i) {
    folders.push_back(terminal_safe_text(
        display_folder(member_text(*chosen.others[i], "folder").value_or("?"), home)));
  }
  return fmt::format(
      fmt::runtime(texts::kShowOtherCopies),
      fmt::arg("copies",
               fmt::format("{} {}", n, n == 1 ? texts::kOtherCopy : texts::kOtherCopiesWord)),
      fmt::arg("exist", n == 1 ? texts::kExists : texts::kExist),
      fmt::arg("different", different ? texts::kWithDifferentContent : std::string_view()),
      fmt::arg("folders", fmt::join(folders, ", ")),
      fmt::arg("more", n >= 3 ? fmt::format(fmt::runtime(texts::kAndMore), fmt::arg("count", n - 2))
                              : std::string()));
}

}  // namespace

Result<CommandOutput, LibraryError> run_library_show(HostClient& client, std::string_view name) {
  Value list_params = Value::object();
  list_params.set("duplicateContentHashes", Value::boolean(true));
  list_params.set("watched", Value::boolean(true));
  // The reply is held for the whole function, since chosen, item and possibly link point into data
  // owned by the replies.
  KESTROM_TRY_ASSIGN(const Value reply, host_call(client, "library.list", std::move(list_params)));
  KESTROM_TRY_ASSIGN(const ChosenSkill chosen,
                     show_choose_skill(member_elements(reply, "skills"), name));
  const Value& item = *chosen.item;
  // These three requests come after the choice, so a name that is unknown or ambiguous costs only
  // the list request. They yield a plain Value instead of a Result, so none of them ends the
  // command here.
  const Value snapshot = host_call_tolerated(client, "status.snapshot", Value::object());
  Value read_params = Value::object();
  read_params.set("id", json_member(item, "id"));
  const Value detail = host_call_tolerated(client, "library.read", std::move(read_params));
  const Value follows = host_call_tolerated(client, "groups.follows", Value::object());

  const auto catalog = agent_catalog(reply);
  const GroupNames names = group_names_of(follows);
  const StatusWords words = status_words_of(snapshot);
  const Value* link = skill_link_record(item, snapshot, follows);
  const auto home = member_text(reply, "libraryHome");
  auto safe = [](const std::string& text) { return terminal_safe_text(text); };

  std::vector<std::string> lines;
  lines.push_back(safe(member_text(item, "name").value_or("?")));
  if (const auto summary = non_empty_text(item, "summary")) {
    lines.push_back(
        fmt::format(fmt::runtime(texts::kShowSummary), fmt::arg("summary", safe(*summary))));
  }
  lines.push_back(fmt::format(
      fmt::runtime(texts::kShowFolder),
      fmt::arg("folder", safe(display_folder(member_text(item, "folder").value_or("?"), home)))));
  lines.push_back(fmt::format(fmt::runtime(texts::kShowSettings),
                              fmt::arg("agents", skill_agents_text(item, catalog))));
  std::vector<std::string> observed;
  for (const Value& agent : member_elements(item, "agents")) {
    if (agent.is_string()) observed.push_back(safe(std::string(agent.as_string())));
  }
  // With no agent strings in the entry, the line says that nothing was reported instead of ending
  // blank.
  lines.push_back(fmt::format(
      fmt::runtime(texts::kShowDiscovery),
      fmt::arg("agents", observed.empty() ? std::string(texts::kNotReported)
                                          : fmt::format("{}", fmt::join(observed, ", ")))));
  // Follows catalog order and adds a line only for agents that apply to this skill and have a
  // non-empty detail under their id.
  for (const auto& entry : catalog) {
    if (!agent_applies_to_skill(entry, item)) continue;
    const auto agent_detail =
        non_empty_text(json_member(json_member(item, "agentAvailability"), entry.id), "detail");
    if (!agent_detail) continue;
    lines.push_back(fmt::format(fmt::runtime(texts::kShowAgentDetail),
                                fmt::arg("name", safe(entry.name)),
                                fmt::arg("detail", safe(*agent_detail))));
  }
  lines.push_back(fmt::format(fmt::runtime(texts::kShowWhere),
                              fmt::arg("place", skill_place_label(item, names))));
  const std::string sync = skill_sync_word(item, words);
  lines.push_back(fmt::format(fmt::runtime(texts::kShowSync), fmt::arg("sync", sync)));
  if (link != nullptr) {
    if (auto described = describe_link(*link)) {
      lines.push_back(fmt::format(fmt::runtime(texts::kShowLink), fmt::arg("link", *described)));
    }
  }
  // A known group name takes precedence over the source kind; with neither, no origin line is
  // printed.
  if (const auto group = skill_group_name(item, names)) {
    lines.push_back(fmt::format(fmt::runtime(texts::kShowCameFromGroup), fmt::arg("name", *group)));
  } else if (const auto kind = member_text(json_member(item, "source"), "kind")) {
    lines.push_back(fmt::format(fmt::runtime(texts::kShowCameFrom), fmt::arg("kind", safe(*kind))));
  }
  std::vector<std::string> files;
  std::size_t file_count = 0;
  for (const Value& file : member_elements(detail, "files")) {
    const auto path = member_text(file, "path");
    if (!path) continue;
    // The count goes up for each file with a path, while only the first eight paths are kept.
    // Eleven files print eight paths and a remainder of 11 - 8 = 3.
    if (file_count++ < kShownFiles) files.push_back(safe(*path));
  }
  if (file_count > 0) {
    lines.push_back(
        fmt::format(fmt::runtime(texts::kShowFiles), fmt::arg("files", fmt::join(files, ", ")),
                    fmt::arg("more", file_count > kShownFiles
                                         ? fmt::format(fmt::runtime(texts::kShowFilesMore),
                                                       fmt::arg("count", file_count - kShownFiles))
                                         : std::string())));
  }
  if (verbose_requested()) {
    lines.push_back(fmt::format(fmt::runtime(texts::kShowId),
                                fmt::arg("id", safe(member_text(item, "id").value_or("?")))));
    auto hash = non_empty_text(item, "contentHash");
    // The list entry's hash is preferred; the one from the detail reply only fills the gap.
    if (!hash) hash = non_empty_text(detail, "contentHash");
    if (hash) {
      lines.push_back(
          fmt::format(fmt::runtime(texts::kShowContentHash), fmt::arg("hash", safe(*hash))));
    }
  }
  if (sync == texts::kNotSynced) lines.emplace_back(texts::kShowToSync);
  if (!chosen.others.empty()) lines.push_back(show_other_copies_line(chosen, home));
  lines.emplace_back(texts::kOtherAppsLine);

  // A copy, because the reply is const and the JSON skill gains members that the list entry may
  // lack.
  Value skill = item;
  const Value& listed_hash = json_member(skill, "contentHash");
  const Value& detail_hash = json_member(detail, "contentHash");
  // Only a null listed hash is replaced. The object check guards set, which is meant for objects,
  // and the same check precedes the link below.
  if (listed_hash.is_null() && !detail_hash.is_null() && skill.is_object()) {
    skill.set("contentHash", detail_hash);
  }
  // The result always gets a "link" member, holding a default Value when there is no record, while
  // the skill gets one only when a record exists.
  const Value link_value = link != nullptr ? json_member(*link, "link") : Value();
  if (link != nullptr && skill.is_object()) skill.set("link", link_value);
  Value result = Value::object();
  result.set("files", json_member(detail, "files"));
  result.set("link", link_value);
  if (!chosen.others.empty()) {
    // Read from the completed copy instead of item, so a hash filled in from the detail reply also
    // takes part in the comparison.
    const auto skill_hash = non_empty_text(skill, "contentHash");
    Value::Array copies;
    for (const Value* other : chosen.others) {
      Value copy = Value::object();
      for (const std::string_view key : {"id", "folder", "managed", "contentHash"}) {
        copy.set(std::string(key), json_member(*other, key));
      }
      const auto other_hash = non_empty_text(*other, "contentHash");
      // Three outcomes: true for equal hashes, false for unequal ones, and a default Value when
      // either is missing, so unknown is not reported as different.
      copy.set("identical",
               skill_hash && other_hash ? Value::boolean(*skill_hash == *other_hash) : Value());
      copies.push_back(std::move(copy));
    }
    result.set("otherCopies", Value::array(std::move(copies)));
  }
  // Moved in last, because the hash comparison above still reads skill.
  result.set("skill", std::move(skill));
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return CommandOutput{std::move(text), std::move(result)};
}

}  // namespace kestrom::cli
