// Group agent links: the checks and the plan of one placement's connect, the journal that
// carries it out, the release of inactive placements, recovery and the sweep.
#include "kestrom/core/setup/group_links.hpp"
#include "kestrom/core/agents/names.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/install.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/library/rows.hpp"
#include "kestrom/core/setup.hpp"
#include "kestrom/core/setup/rows.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/skills/journal_steps.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/core/sync_error.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/resolution_memo.hpp"
#include "kestrom/platform/root.hpp"
#include "kestrom/platform/workers.hpp"
#include "setup/group_link_decisions.hpp"
#include "setup/setup_internal.hpp"
#include "setup/texts.hpp"

namespace kestrom::core {

namespace texts = setup_texts;
namespace json = contracts::json;
using Path = std::filesystem::path;
using contracts::AgentLink;

namespace {

PlacementAuthority authority_of(const contracts::Account& account) {
  return {account.account_id, account.device_id};
}
PlacementTarget target_of(const contracts::PlacementKey& key) {
  return {key.group_id, key.collection_id};
}

bool same_link(const AgentLink& a, const AgentLink& b) {
  return path_components_equal(a.link, b.link) && path_components_equal(a.target, b.target);
}

// The file lies directly in the folder.
bool file_in_folder(const Path& file, const Path& folder) {
  if (!file.has_parent_path() || !file.has_filename()) return false;
  return path_components_equal(file.parent_path(), folder);
}

bool destinations_equal(const std::optional<Path>& a, const std::optional<Path>& b) {
  if (!a || !b) return !a && !b;
  return path_components_equal(*a, *b);
}

// The kind of the entry `name` of the opened folder, none when it is absent or cannot be
// examined: from the folder's listing where there is one (sorted by name bytes), else its stat.
std::optional<platform::EntryKind> entry_kind_in(
    const platform::RootHandle& folder,
    const std::optional<std::vector<platform::ListEntry>>& listed, const std::string& name) {
  if (listed) {
    const auto found =
        std::lower_bound(listed->begin(), listed->end(), name,
                         [](const platform::ListEntry& entry, const std::string& wanted) {
                           return entry.name < wanted;
                         });
    if (found == listed->end() || found->name != name) return std::nullopt;
    return found->kind;
  }
  auto kind = platform::entry_stat(folder, name);
  if (!kind) return std::nullopt;
  return *kind;
}

// The entry `name` of the opened folder, at `path`, is there and resolves to `path` itself.
bool entry_resolves_to_itself(const platform::RootHandle& folder,
                              const std::optional<std::vector<platform::ListEntry>>& listed,
                              const std::string& name, const Path& path) {
  const auto kind = entry_kind_in(folder, listed, name);
  if (!kind) return false;
  if (*kind != platform::EntryKind::Special) return true;
  // Special covers links, sockets, fifos and devices alike: the full resolution tells them apart.
  const auto resolved = platform::path_resolve(path.native());
  return resolved && path_components_equal(Path(*resolved), path);
}

Result<void, LibraryError> entries_check(EngineState& engine, const contracts::Account& account,
                                         const contracts::PlacementKey& key,
                                         const std::optional<Path>& destination,
                                         std::span<const GroupLinkEntry> entries) {
  if (!destination) return unexpected(LibraryError::input(std::string(texts::kNoPlacement)));
  if (!managed_placement_active(engine.store(), destination->native(), authority_of(account),
                                target_of(key))) {
    return unexpected(LibraryError::input(std::string(texts::kPlacementInactive)));
  }
  if (auto kind = root_kind_check(engine.store(), destination->native()); !kind) {
    return unexpected(LibraryError::conflict(sync_error_text(kind.error())));
  }
  // The placement folder is resolved once: where it resolves to itself, a skill folder in it
  // resolves to itself exactly when it is there and is not a link, which the folder's one
  // listing tells for all of them (a stat of each through the opened folder where the listing
  // fails). Resolving every skill folder's whole path instead read each of its components again
  // (thousands of calls for an unchanged group), and a stat of each still cost a call a skill.
  auto folder = platform::root_open(destination->native());
  const bool folder_is_itself = folder && path_components_equal(Path(folder->path()), *destination);
  std::optional<std::vector<platform::ListEntry>> listed;
  if (folder_is_itself && entries.size() > 1) {
    if (auto listing = platform::list_dir(*folder, "")) listed = std::move(*listing);
  }
  for (const auto& entry : entries) {
    KESTROM_TRY(validate_destination_name(entry.install_name));
    const std::string last = entry.folder.has_filename() ? entry.folder.filename().native() : "";
    KESTROM_TRY(validate_destination_name(contracts::is_valid_utf8(last) ? last : ""));
    if (!path_components_equal(*destination / last, entry.folder) || !folder_is_itself ||
        !entry_resolves_to_itself(*folder, listed, last, entry.folder)) {
      return unexpected(LibraryError::input(std::string(texts::kEntryOutsidePlacement)));
    }
  }
  return {};
}

struct StoredOwner {
  contracts::OwnedConnection record;
  std::optional<std::string> text;
};

Result<StoredOwner, LibraryError> stored_owner_read(EngineState& engine, const std::string& owner,
                                                    const Path& home,
                                                    const contracts::Account& account,
                                                    const contracts::PlacementKey& key,
                                                    const std::optional<Path>& destination) {
  KESTROM_TRY_ASSIGN(
      auto row, engine.store().query_row(setup_rows::kSelectGroupConnection, {SqlValue(owner)}));
  if (!row) return StoredOwner{{home, destination, account, key, {}}, std::nullopt};
  KESTROM_TRY_ASSIGN(std::string text, row->text(0));
  auto record = contracts::owned_connection_from_json(text);
  if (!record) {
    return unexpected(
        LibraryError::incompatible_state(texts::group_links_unreadable(record.error().display())));
  }
  return StoredOwner{std::move(*record), std::move(text)};
}

}  // namespace

std::string group_link_owner_text(const contracts::Account& account,
                                  const contracts::PlacementKey& key) {
  // The members keep their declared order (groupId before collectionId): the row is found by
  // this exact text.
  return "[" + json::to_json(json::Value::string(account.account_id)) + "," +
         json::to_json(json::Value::string(account.device_id)) + "," + json::to_json(key) + "]";
}

namespace detail {

PreviousLinkVerdict previous_link_verdict(const PreviousLinkFacts& facts) {
  // A link that still leads to the skill but whose folder cannot be identified might not be the
  // one this computer made: nothing is decided about it.
  if (facts.leads_to_target && !facts.parent_identified) return PreviousLinkVerdict::Unverifiable;
  // A link that changed is no longer ours: it leaves the record and stays on disk.
  if (!facts.intact) return PreviousLinkVerdict::Forget;
  return facts.planned ? PreviousLinkVerdict::Keep : PreviousLinkVerdict::Remove;
}

PlannedLinkVerdict planned_link_verdict(const PlannedLinkFacts& facts) {
  if (facts.kept) return PlannedLinkVerdict::AlreadyKept;
  // An entry this run takes away frees its name; any other entry there is someone else's.
  if (facts.entry_present && !facts.removed_here) {
    return facts.reaches_accepted ? PlannedLinkVerdict::ReachedThroughAccepted
                                  : PlannedLinkVerdict::NameTaken;
  }
  if (facts.other_case_clash) return PlannedLinkVerdict::DiffersByCase;
  return PlannedLinkVerdict::Make;
}

CodexOffVerdict codex_off_verdict(const CodexOffFacts& facts) {
  // Only a skill reached through one of the connection's links is this connection's to turn off.
  if (!facts.linked) return CodexOffVerdict::NotLinked;
  if (facts.now == CodexEntryState::Off) return CodexOffVerdict::AlreadyOff;
  return CodexOffVerdict::TurnOff;
}

}  // namespace detail

namespace {

using detail::CodexOffVerdict;
using detail::PlannedLinkVerdict;
using detail::PreviousLinkVerdict;

// Refusals before anything changes: the agent roots, a placement that moved while it still owns
// links or Codex entries, and choices a shared-folder agent cannot take.
Result<void, LibraryError> connect_preconditions_check(const Path& home,
                                                       const std::optional<Path>& destination,
                                                       std::span<const GroupLinkEntry> entries,
                                                       const StoredOwner& stored,
                                                       bool owns_something,
                                                       AgentRootsResolved& roots) {
  const contracts::Connection& previous = stored.record.connection;
  KESTROM_TRY(agent_roots_check(home, entries, previous.links, roots));
  if (owns_something && (!path_components_equal(stored.record.home, home) ||
                         !destinations_equal(stored.record.destination, destination))) {
    return unexpected(LibraryError::conflict(std::string(texts::kDisconnectFirst)));
  }
  // The check asks only about the home's folders, so entries with the same choices as the one
  // before get its answer (a group's skills mostly share theirs).
  const AgentChoices* checked = nullptr;
  for (const auto& entry : entries) {
    if (checked != nullptr && *checked == entry.choices) continue;
    KESTROM_TRY(shared_folder_choice_check(home, entry.choices));
    checked = &entry.choices;
  }
  return {};
}

// The recorded links split into those the plan keeps and those to remove; links that changed
// since are dropped from both.
struct PreviousLinks {
  std::vector<AgentLink> kept;
  std::vector<AgentLink> removal;
};

// The links as their exact texts, so that a connection of hundreds of unchanged links finds each
// of its links without comparing it with every other; a miss still compares component by
// component, so "a/./b" and "a/b" stay the same link.
class LinkTexts {
 public:
  explicit LinkTexts(std::span<const AgentLink> links) : links_(links) {
    for (const AgentLink& link : links) texts_.emplace(link.link.native(), link.target.native());
  }
  bool contains(const AgentLink& wanted) const {
    if (texts_.contains({wanted.link.native(), wanted.target.native()})) return true;
    return std::any_of(links_.begin(), links_.end(),
                       [&](const AgentLink& link) { return same_link(link, wanted); });
  }

 private:
  std::span<const AgentLink> links_;
  std::set<std::pair<std::string, std::string>> texts_;
};

// Whether the link is still the one this computer made: it leads to its skill and its folder is
// the recorded one. The same answer as group_link_intact, from the facts already read.
bool link_intact_given(const AgentLink& link, bool leads_to_target,
                       const std::optional<platform::FileIdentity>& parent) {
  if (!leads_to_target || !link.identity || !parent) return false;
  auto recorded = platform::file_identity_parse(*link.identity);
  return recorded && platform::file_identity_equal(*recorded, *parent);
}

// The links' checks, each through its agent folder opened once: the link is inspected
// and its target read where link_inspect_check and link_points_to walked the folder's whole path
// for each (hundreds of links, two folders), and parent_folder_identity is read there too. Where
// the folder cannot be opened, or a link not read through it, the whole-path checks answer, with
// their own refusals.
class LinkReads {
 public:
  // link_inspect_check, then link_points_to.
  Result<bool, LibraryError> inspected_and_points_to(const Path& link, const Path& expected) {
    if (const Opened opened = folder_of(link); opened.folder != nullptr) {
      // Nothing there, or an entry that is no link, is examined without a refusal and leads
      // nowhere; only a failed read needs the whole path's check to say why.
      if (auto target = platform::entry_link_target(*opened.folder, opened.name)) {
        if (!*target) return false;
        // The link this computer made holds the recorded text itself; a text that starts with
        // "/" has no verbatim prefix to strip, so equal texts are the same target.
        if (**target == expected.native() && expected.native().starts_with('/')) return true;
        return path_components_equal(Path(**target), strip_verbatim_prefix(expected));
      }
    }
    KESTROM_TRY(link_inspect_check(link));
    return link_points_to(link, expected);
  }

  // link_inspected_presence, examined through the link's folder opened once: a placement of
  // hundreds of new links opened each one's folder again to look for it. Where the folder cannot
  // be opened or the entry not examined through it, the whole path's check answers, with its own
  // refusal.
  Result<bool, LibraryError> inspected_presence(const Path& link) {
    if (const Opened opened = folder_of(link); opened.folder != nullptr) {
      if (auto kind = platform::entry_stat(*opened.folder, opened.name)) return kind->has_value();
    }
    return link_inspected_presence(link);
  }

  // parent_folder_identity.
  std::optional<platform::FileIdentity> identity_of(const Path& link) {
    const Opened opened = folder_of(link);
    if (opened.folder == nullptr) return std::nullopt;
    auto identity = platform::entry_identity(*opened.folder, opened.name);
    if (!identity || !*identity) return std::nullopt;
    return **identity;
  }

 private:
  struct Opened {
    const platform::RootHandle* folder = nullptr;
    std::string_view name;  // in the link's own text
  };

  // The folder and name of "<folder>/<name>", taken from the text without building paths (a
  // copy of a path allocates each of its components). Any other form is left to the whole
  // path's checks.
  Opened folder_of(const Path& link) {
    const std::string& text = link.native();
    const std::size_t slash = text.rfind('/');
    if (slash == std::string::npos || slash + 1 == text.size()) return {};
    const std::string_view folder_text(text.data(), slash == 0 ? 1 : slash);  // "/name" is in "/"
    const std::string_view name(text.data() + slash + 1, text.size() - slash - 1);
    if (name == "." || name == ".." || !contracts::is_valid_utf8(name)) return {};
    auto folder = folders_.find(folder_text);
    if (folder == folders_.end()) {
      auto root = platform::root_open(folder_text);
      folder =
          folders_
              .emplace(std::string(folder_text),
                       root ? std::optional<platform::RootHandle>(std::move(*root)) : std::nullopt)
              .first;
    }
    if (!folder->second) return {};
    return {&*folder->second, name};
  }

  std::map<std::string, std::optional<platform::RootHandle>, std::less<>> folders_;
};

// The recorded links are taken, not copied: each copy of a path allocates all its components.
Result<PreviousLinks, LibraryError> previous_links_sort(std::vector<AgentLink> recorded,
                                                        const GroupLinkPlan& plan,
                                                        LinkReads& reads) {
  PreviousLinks out;
  const LinkTexts planned(plan.links);
  for (auto& link : recorded) {
    detail::PreviousLinkFacts facts;
    KESTROM_TRY_ASSIGN(facts.leads_to_target,
                       reads.inspected_and_points_to(link.link, link.target));
    std::optional<platform::FileIdentity> parent;
    if (facts.leads_to_target) parent = reads.identity_of(link.link);
    facts.parent_identified = parent.has_value();
    facts.planned = planned.contains(link);
    const bool unverifiable = facts.leads_to_target && !facts.parent_identified;
    facts.intact = !unverifiable && link_intact_given(link, facts.leads_to_target, parent);
    switch (detail::previous_link_verdict(facts)) {
      case PreviousLinkVerdict::Unverifiable:
        return unexpected(
            LibraryError::unsupported(texts::cannot_verify_ownership(link.link.string())));
      case PreviousLinkVerdict::Forget:
        break;
      case PreviousLinkVerdict::Keep:
        out.kept.push_back(std::move(link));
        break;
      case PreviousLinkVerdict::Remove:
        out.removal.push_back(std::move(link));
        break;
    }
  }
  return out;
}

// The planned links this run makes, and the texts of those it leaves to the person.
struct AcceptedLinks {
  std::vector<AgentLink> accepted;
  std::vector<std::string> not_connected;
};

// The entries of each agent folder by their name_compare_key, the folder listed at its first
// question: a connect of hundreds of links into one folder asked folder_entry_by_name_ci for each
// absent link, a listing and a key of every entry for each. The acceptance only decides; nothing
// is made or removed in the folders while it reads them.
class FolderNamesByKey {
 public:
  // As folder_entry_by_name_ci: the first entry in listing order with the key of `name`.
  std::optional<Path> entry_by_name_ci(const Path& folder, std::string_view name) {
    auto listed = folders_.find(folder);
    if (listed == folders_.end()) listed = folders_.emplace(folder, names_by_key(folder)).first;
    const auto found = listed->second.find(name_compare_key(name));
    if (found == listed->second.end()) return std::nullopt;
    return folder / found->second;
  }

 private:
  static std::map<std::string, std::string> names_by_key(const Path& folder) {
    std::map<std::string, std::string> names;
    // A folder that cannot be listed holds no clash, as for folder_entry_by_name_ci.
    auto entries = platform::path_list_dir(folder.native());
    if (!entries) return names;
    for (auto& entry : *entries) names.try_emplace(name_compare_key(entry.name), entry.name);
    return names;
  }

  std::map<Path, std::map<std::string, std::string>> folders_;
};

Result<AcceptedLinks, LibraryError> planned_links_accept(const GroupLinkPlan& plan,
                                                         const PreviousLinks& previous,
                                                         LinkReads& reads) {
  AcceptedLinks out;
  FolderNamesByKey folder_names;
  const auto removed = [&](const Path& path) {
    return std::any_of(previous.removal.begin(), previous.removal.end(),
                       [&](const AgentLink& r) { return path_components_equal(r.link, path); });
  };
  const LinkTexts kept(previous.kept);
  for (const auto& planned : plan.links) {
    detail::PlannedLinkFacts facts;
    facts.kept = kept.contains(planned);
    std::string name;    // of a link left to the person, for the note
    std::string folder;  // the same
    // A kept link is a recorded one, inspected a moment ago in this same reading.
    if (!facts.kept) {
      KESTROM_TRY_ASSIGN(facts.entry_present, reads.inspected_presence(planned.link));
      name = contracts::utf8_lossy(planned.link.filename().native());
      folder = planned.link.parent_path().string();
      facts.removed_here = removed(planned.link);
      if (facts.entry_present && !facts.removed_here) {
        facts.reaches_accepted = existing_link_reaches(planned, out.accepted);
      } else if (auto clash = folder_names.entry_by_name_ci(planned.link.parent_path(), name)) {
        facts.other_case_clash = !path_components_equal(*clash, planned.link) && !removed(*clash);
      }
    }
    switch (detail::planned_link_verdict(facts)) {
      case PlannedLinkVerdict::AlreadyKept:
      case PlannedLinkVerdict::ReachedThroughAccepted:
        break;
      case PlannedLinkVerdict::NameTaken:
        out.not_connected.push_back(texts::unowned_name_or_link(name, folder));
        break;
      case PlannedLinkVerdict::DiffersByCase:
        out.not_connected.push_back(texts::differs_by_case(name, folder));
        break;
      case PlannedLinkVerdict::Make:
        out.accepted.push_back(planned);
        break;
    }
  }
  return out;
}

// The Codex entries the connection turns off (recorded with their state before) and the edits
// of config.toml that get there: recorded entries the plan drops go back, new ones go off.
struct CodexOffChanges {
  std::vector<contracts::CodexOff> codex_off;
  std::vector<CodexEntryChange> edits;
};

Result<CodexOffChanges, LibraryError> codex_off_changes(
    const Path& home, std::span<const contracts::CodexOff> recorded, const GroupLinkPlan& plan,
    std::span<const AgentLink> links) {
  KESTROM_TRY_ASSIGN(const std::string config, codex_config_bytes_read(home));
  CodexOffChanges out;
  const auto still_off = [&](const Path& file) {
    return std::any_of(plan.codex_off.begin(), plan.codex_off.end(),
                       [&](const Path& p) { return path_components_equal(p, file); });
  };
  for (const auto& entry : recorded) {
    if (still_off(entry.file)) {
      out.codex_off.push_back(entry);
      continue;
    }
    KESTROM_TRY_ASSIGN(auto state, codex_skill_entry_state(config, home, entry.file));
    // Put back only what is still as this computer left it: the recorded state, and no entry at
    // all where the skill had none.
    if (state == CodexEntryState::Off)
      out.edits.push_back({entry.file, codex_entry_state_of(entry.before)});
  }
  for (const auto& file : plan.codex_off) {
    detail::CodexOffFacts facts;
    facts.linked = std::any_of(links.begin(), links.end(),
                               [&](const AgentLink& l) { return file_in_folder(file, l.target); });
    if (facts.linked) {
      KESTROM_TRY_ASSIGN(facts.now, codex_skill_entry_state(config, home, file));
    }
    // Already off is not ours: the person turned it off, and it stays theirs.
    if (detail::codex_off_verdict(facts) != CodexOffVerdict::TurnOff) continue;
    const bool recorded_here =
        std::any_of(out.codex_off.begin(), out.codex_off.end(),
                    [&](const auto& c) { return path_components_equal(c.file, file); });
    if (!recorded_here) out.codex_off.push_back({file, codex_entry_setting(facts.now)});
    KESTROM_TRY(codex_config_switch_check(home, file, CodexEntryState::Off));
    out.edits.push_back({file, CodexEntryState::Off});
  }
  return out;
}

// What a connect keeps, makes, removes and edits, read before anything changes.
struct ConnectDecisions {
  PreviousLinks sorted;
  AcceptedLinks fresh;
  std::vector<AgentLink> links;  // the connection's links afterwards: kept, then made
  CodexOffChanges codex;
};

// The previous connection is taken: its links become the decisions' own.
Result<ConnectDecisions, LibraryError> connect_decisions_read(
    const Path& home, std::span<const GroupLinkEntry> entries, contracts::Connection previous) {
  // Nothing here changes a file or link, so what is examined, resolved and read is remembered:
  // a link the recorded side examined is not examined again as a planned one, and the agent
  // folders of hundreds of links resolve once. The scope closes before the journal changes any.
  const platform::ResolutionMemo resolutions;
  const platform::FileReadMemo reads;
  ConnectDecisions out;
  const GroupLinkPlan plan = group_link_plan(home, entries);
  // The recorded and the planned links mostly share their folders: each is opened once for both.
  LinkReads links;
  KESTROM_TRY_ASSIGN(out.sorted, previous_links_sort(std::move(previous.links), plan, links));
  KESTROM_TRY_ASSIGN(out.fresh, planned_links_accept(plan, out.sorted, links));
  // The kept links are not needed apart from the connection's any more.
  out.links = std::move(out.sorted.kept);
  out.links.insert(out.links.end(), out.fresh.accepted.begin(), out.fresh.accepted.end());
  KESTROM_TRY_ASSIGN(out.codex, codex_off_changes(home, previous.codex_off, plan, out.links));
  return out;
}

}  // namespace

Result<contracts::Connection, LibraryError> group_links_connect(
    EngineState& engine, const Path& home, const contracts::Account& account,
    const contracts::PlacementKey& key, const std::optional<Path>& destination,
    std::span<const GroupLinkEntry> entries) {
  GroupLinksRun alone;
  return group_links_connect(engine, home, account, key, destination, entries, alone);
}

Result<contracts::Connection, LibraryError> group_links_connect(
    EngineState& engine, const Path& home, const contracts::Account& account,
    const contracts::PlacementKey& key, const std::optional<Path>& destination,
    std::span<const GroupLinkEntry> entries, GroupLinksRun& run) {
  const auto sweep_once = [&] {
    if (run.swept) return;
    group_links_sweep(engine, home);
    run.swept = true;
  };
  // Nothing to make, once the run has swept, may still be something to undo: the journals are
  // asked after the row tells, and a connect that changes nothing at all does not ask them.
  const bool unchanged_unless_owned = entries.empty() && run.swept;
  if (!unchanged_unless_owned) KESTROM_TRY(journals_require_settled(engine));
  const std::string owner = group_link_owner_text(account, key);
  if (!entries.empty()) KESTROM_TRY(entries_check(engine, account, key, destination, entries));
  KESTROM_TRY_ASSIGN(auto stored,
                     stored_owner_read(engine, owner, home, account, key, destination));
  const contracts::Connection& previous = stored.record.connection;
  const bool owns_something = !previous.links.empty() || !previous.codex_off.empty();
  if (entries.empty() && !owns_something) {
    // Nothing to undo; a refusal of the roots only skips the sweep.
    if (!run.swept && agent_roots_check(home, {}, {}, run.roots)) sweep_once();
    return contracts::Connection{};
  }
  if (unchanged_unless_owned) KESTROM_TRY(journals_require_settled(engine));
  {
    // Questions only: each agent folder is resolved once for all the entries.
    const platform::ResolutionMemo resolutions;
    KESTROM_TRY(
        connect_preconditions_check(home, destination, entries, stored, owns_something, run.roots));
  }
  // The sweep removes links: it runs outside any remembered answers.
  sweep_once();
  // The stored record's links are not read again: the decisions take them.
  KESTROM_TRY_ASSIGN(ConnectDecisions decided,
                     connect_decisions_read(home, entries, std::move(stored.record.connection)));
  const PreviousLinks& sorted = decided.sorted;
  AcceptedLinks& fresh = decided.fresh;
  std::vector<AgentLink>& links = decided.links;
  CodexOffChanges& codex = decided.codex;

  contracts::OwnedConnection record{
      home, destination, account, key,
      contracts::Connection{std::move(links), std::move(codex.codex_off),
                            std::move(fresh.not_connected)}};
  auto text = contracts::owned_connection_to_json(record);
  if (!text) return unexpected(internal_error_from_json(text.error()));
  // The same document and nothing to make, remove or edit: the journal is not even begun.
  if (stored.text && *stored.text == *text && sorted.removal.empty() && fresh.accepted.empty() &&
      codex.edits.empty()) {
    return std::move(record.connection);
  }

  GroupLinksConnectInput input;
  input.old_links = sorted.removal;
  for (const auto& link : fresh.accepted) input.new_links.push_back({link.link, link.target});
  input.codex_entries = std::move(codex.edits);
  input.home = home;
  input.document = std::move(record);
  input.owner = owner;
  std::vector<Path> quarantined;
  KESTROM_TRY_ASSIGN(contracts::Connection written,
                     group_links_connect_step(engine, input, quarantined));
  // 3. The journal is complete: the quarantined links can go now. A failure leaves the link for
  // the next sweep. Removed at once, on helpers: a link whose target path does not fit in its
  // inode holds a block, and its removal waits for the disk to discard that block on a file
  // system mounted with discards; the 400 links of an unfollowed group of 200 skills took
  // 167 ms one after another, 28 ms together.
  if (!quarantined.empty()) {
    platform::WorkerPool removers(platform::worker_helpers_waiting(), 0);
    removers.run_each(
        quarantined.size(),
        [&](std::size_t i) { (void)platform::path_remove_file(quarantined[i].native()); },
        platform::WorkKind::Waits);
  }
  // The connection as the row now holds it, with the identities of the links as they were made:
  // not read back and parsed again.
  return written;
}

Result<std::set<std::string>, LibraryError> group_links_run_begin(EngineState& engine,
                                                                  const Path& home,
                                                                  GroupLinksRun& run) {
  KESTROM_TRY_ASSIGN(auto rows,
                     engine.store().query_rows(setup_rows::kSelectGroupConnectionOwners));
  std::set<std::string> owners;
  for (const SqlRow& row : rows) {
    KESTROM_TRY_ASSIGN(std::string owner, row.text(0));
    owners.insert(std::move(owner));
  }
  // As group_links_connect goes for no entries and nothing owned, at the run's first connect.
  if (run.swept) return owners;
  KESTROM_TRY(journals_require_settled(engine));
  // A link is quarantined only by a connect, which records its connection: with none recorded
  // there is nothing to sweep, and the run's first connect that runs still sweeps.
  if (!owners.empty() && agent_roots_check(home, {}, {}, run.roots)) {
    group_links_sweep(engine, home);
    run.swept = true;
  }
  return owners;
}

Result<contracts::Connection, LibraryError> group_links_state_load(
    EngineState& engine, const Path& home, const contracts::Account& account,
    const contracts::PlacementKey& key, const std::optional<Path>& destination,
    std::span<const std::pair<std::string, Path>> pairs, const AgentChoices& choices) {
  std::vector<GroupLinkEntry> entries;
  for (const auto& [name, folder] : pairs) entries.push_back({name, folder, choices});
  return group_links_connect(engine, home, account, key, destination, entries);
}

Result<void, LibraryError> group_agent_connections_load(EngineState& engine) {
  KESTROM_TRY_ASSIGN(auto rows, engine.store().query_rows(setup_rows::kSelectGroupConnections));
  AgentChoices all_off;
  for (const AgentDescriptor* agent : agent_table()) {
    if (agent->supports_group_toggle()) all_off[std::string(agent->id())] = false;
  }
  std::optional<LibraryError> first;
  for (const SqlRow& row : rows) {
    auto released = [&]() -> Result<void, LibraryError> {
      KESTROM_TRY_ASSIGN(std::string text, row.text(1));
      auto record = contracts::owned_connection_from_json(text);
      if (!record) return unexpected(LibraryError::incompatible_state(record.error().display()));
      if (record->destination &&
          managed_placement_active(engine.store(), record->destination->native(),
                                   authority_of(record->account), target_of(record->key))) {
        return {};
      }
      KESTROM_TRY(group_links_state_load(engine, record->home, record->account, record->key,
                                         record->destination, {}, all_off));
      return {};
    }();
    if (!released && !first) first = released.error();
  }
  if (first) return unexpected(*first);
  return {};
}

Result<void, LibraryError> group_link_journals_recover(EngineState& engine) {
  KESTROM_TRY_ASSIGN(auto journals, journals_list(engine));
  for (const auto& record : journals) {
    if (record.title != texts::kJournalConnectClaude &&
        record.title != texts::kJournalConnectGroup) {
      continue;  // the library recovery settles the others
    }
    KESTROM_TRY(journal_replay(engine, record));
  }
  return {};
}

void group_links_sweep(EngineState& engine, const Path& home) {
  std::vector<Path> placements;
  if (auto rows = library_rows::placement_paths_read(engine.store())) {
    for (const SqlRow& row : *rows) {
      if (auto path = row.text(0)) placements.emplace_back(*path);
    }
  }
  std::vector<Path> folders{home / agents_texts::kSharedLibrary};
  for (const AgentDescriptor* agent : agent_table()) {
    if (auto folder = agent->symlink_folder(home)) folders.push_back(*folder);
  }
  for (const Path& folder : folders) {
    auto listing = platform::path_list_dir(folder.native());
    if (!listing) continue;
    for (const auto& entry : *listing) {
      if (!contracts::utf8_lossy(entry.name).starts_with(texts::kQuarantinePrefix)) continue;
      const Path link = folder / entry.name;
      if (!platform::path_is_link(link.native())) continue;
      auto target = platform::path_link_target(link.native());
      if (!target) continue;
      const Path parent = Path(*target).parent_path();
      const bool into_placement =
          std::any_of(placements.begin(), placements.end(), [&](const Path& placement) {
            return path_components_equal(parent, placement) ||
                   path_components_equal(parent, strip_verbatim_prefix(placement));
          });
      if (into_placement) (void)platform::path_remove_file(link.native());
    }
  }
}

std::optional<std::string> managed_skill_md_read(EngineState& engine, std::string_view local_id) {
  if (auto meta = skill_meta_read(engine.store(), local_id);
      meta && meta->install_name && !meta->install_name->empty()) {
    return meta->install_name;
  }
  auto folder = skill_folder_path(engine.store(), local_id);
  if (!folder) return std::nullopt;
  auto bytes = platform::path_read_file_limited((*folder / "SKILL.md").native(), kJournalReadLimit);
  if (!bytes) return std::nullopt;
  auto parts = skill_md_parse(bytes->bytes);
  if (!parts || parts->name.empty()) return std::nullopt;
  return parts->name;
}

}  // namespace kestrom::core
