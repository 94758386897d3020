// The agent links of followed-group skills: connected and disconnected one placement at a time,
// recorded as this computer's own in `group_agent_connections`, undone after an interruption and
// swept when a quarantined link was left behind.
//
// The order of one connect that changes anything:
//   1. every check and the plan run first; a refusal changes nothing on disk or in the database;
//   2. one journal ("Connect group skills to agents") moves each old link to a quarantine name
//      in its folder, makes the new links, switches Codex entries and writes the row;
//   3. only after the journal completed are the quarantined links deleted, so an interruption
//      before that leaves them for the journal's undo or for the sweep.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/management.hpp"
#include "kestrom/contracts/wire/account.hpp"
#include "kestrom/contracts/wire/base.hpp"
#include "kestrom/contracts/wire/local_collection.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/setup/link_plan.hpp"

namespace kestrom::core {

class EngineState;

// The row key of a placement: ["<account id>","<device id>",{"groupId":…,"collectionId":…}].
std::string group_link_owner_text(const contracts::Account& account,
                                  const contracts::PlacementKey& key);

// Connects the entries' links for one placement and returns what is now owned; an empty entry
// list disconnects everything recorded for the placement. A repeat connect writes nothing.
Result<contracts::Connection, LibraryError> group_links_connect(
    EngineState& engine, const std::filesystem::path& home, const contracts::Account& account,
    const contracts::PlacementKey& key, const std::optional<std::filesystem::path>& destination,
    std::span<const GroupLinkEntry> entries);

// What the connects of one run over many placements of one home do once: the first one sweeps
// the quarantined links (a later connect of the run leaves none behind unless it fails, and the
// next run sweeps those) and resolves the agent roots.
struct GroupLinksRun {
  bool swept = false;
  AgentRootsResolved roots;
};
Result<contracts::Connection, LibraryError> group_links_connect(
    EngineState& engine, const std::filesystem::path& home, const contracts::Account& account,
    const contracts::PlacementKey& key, const std::optional<std::filesystem::path>& destination,
    std::span<const GroupLinkEntry> entries, GroupLinksRun& run);

// What the connects of no entries in a run over placements that own nothing do, for the whole
// run, and the owners (group_link_owner_text) of every recorded connection, which tell those
// placements: a placement whose owner has no row owns no link, and its connect of nothing answers
// no connection and changes nothing. Unless the run has swept, the journals must be settled, and
// while some connection is recorded the quarantined links are swept once the agent roots pass.
Result<std::set<std::string>, LibraryError> group_links_run_begin(EngineState& engine,
                                                                  const std::filesystem::path& home,
                                                                  GroupLinksRun& run);

// One entry per (install name, folder) pair, each with the same choices.
Result<contracts::Connection, LibraryError> group_links_state_load(
    EngineState& engine, const std::filesystem::path& home, const contracts::Account& account,
    const contracts::PlacementKey& key, const std::optional<std::filesystem::path>& destination,
    std::span<const std::pair<std::string, std::filesystem::path>> pairs,
    const AgentChoices& choices);

// Disconnects the rows of placements that are no longer active; every row is tried, the first
// failure is returned.
Result<void, LibraryError> group_agent_connections_load(EngineState& engine);

// Undoes the interrupted journals of group and Claude connections (and only those), oldest first.
Result<void, LibraryError> group_link_journals_recover(EngineState& engine);

// Deletes quarantined links (".kestrom-removed-…") that lead into a placement folder; every
// failure skips the entry.
void group_links_sweep(EngineState& engine, const std::filesystem::path& home);

// The skill's recorded install name, else the name of its SKILL.md; none when neither is there.
std::optional<std::string> managed_skill_md_read(EngineState& engine, std::string_view local_id);

}  // namespace kestrom::core
