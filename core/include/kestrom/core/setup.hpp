// Library setup, store links and group folders: the canonical personal store and the record of
// every agent link the system made for one of its skills. Deactivation, rename, recovery and
// materialization only ever remove or re-point links recorded here, never an entry someone else
// put in an agent folder.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/management.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::core {

class EngineState;
class Journal;

// `path` (taken as given) lies in the leniently canonical home/.kestrom/skills.
bool in_canonical_store(const std::filesystem::path& home, const std::filesystem::path& path);

// The recorded links of a store skill; none when there is no row or its document does not read.
Result<std::optional<contracts::PersonalConnection>, LibraryError> personal_agent_connection_read(
    EngineState& engine, std::string_view local_id);

// The stored document text itself, or none without a row.
Result<std::optional<std::string>, LibraryError> personal_agent_connection_text(
    EngineState& engine, std::string_view local_id);

// Records the connection (or, for none, the row's removal) as one database step of the journal;
// the undo puts back exactly the previous text, or the absence of a row.
Result<void, LibraryError> personal_agent_connection_write(
    EngineState& engine, Journal& journal, std::string_view local_id,
    const std::optional<contracts::PersonalConnection>& connection);

// Every readable row, by local id.
Result<std::map<std::string, contracts::PersonalConnection>, LibraryError>
personal_agent_connections_list(EngineState& engine);

// Whether the link should now be recorded for the skill.
enum class LinkWanted { No, Yes };

// Brings the record of one link in line with the disk after a journaled step made or removed it:
// the old record of the path goes; with Yes, a link at the path that resolves to the skill folder
// is recorded with its entry's identity. A skill outside the store without a row is left alone.
Result<void, LibraryError> personal_link_set(EngineState& engine, Journal& journal,
                                             const std::filesystem::path& home,
                                             std::string_view local_id,
                                             const std::filesystem::path& skill_folder,
                                             const std::filesystem::path& link, LinkWanted wanted);

// The install name of another store skill whose name compares equal to `name`, or none.
Result<std::optional<std::string>, LibraryError> store_install_name_clash(
    EngineState& engine, const std::filesystem::path& home, std::string_view name,
    std::optional<std::string_view> skip_local_id);

}  // namespace kestrom::core
