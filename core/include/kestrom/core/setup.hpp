// Library setup, store links and group folders: the canonical personal store and the record of
// every agent link the system made for one of its skills. Deactivation, rename, recovery and
// materialization only ever remove or re-point links recorded here, never an entry someone else
// put in an agent folder. The operations have headers of their own under setup/: activation and
// materialization, the discovery census, group folders and their links, the link plan, the setup
// health and its repair, and skill moves.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/platform/identity.hpp"

namespace kestrom::contracts {
struct AgentLink;
struct PersonalConnection;
}  // namespace kestrom::contracts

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
// The same for the personal store folder `store`, canonicalized here.
Result<std::optional<std::string>, LibraryError> store_folder_install_name_clash(
    EngineState& engine, const std::filesystem::path& store, std::string_view name,
    std::optional<std::string_view> skip_local_id);
// The install names of the skills of the personal store folder `store`, read once for many
// lookups that no write comes between (a forecast over a thousand received skills), where
// store_folder_install_name_clash would canonicalize the folder and read its rows for each.
class StoreInstallNames {
 public:
  // Whether a store skill's install name compares equal to `name`.
  bool holds(std::string_view name) const;

 private:
  friend Result<StoreInstallNames, LibraryError> store_folder_install_names_read(
      EngineState& engine, const std::filesystem::path& store);
  std::vector<std::string> keys_;  // name_compare_key of each, sorted
};
Result<StoreInstallNames, LibraryError> store_folder_install_names_read(
    EngineState& engine, const std::filesystem::path& store);

// ---- link checks (they read the file system only) ------------------------------------------

// The link's stored target (read, not followed) equals `expected` with a leading "\\?\" removed;
// false when the link cannot be read.
bool link_points_to(const std::filesystem::path& link, const std::filesystem::path& expected);

// The identity of the entry at the path itself (not followed), looked up by its last component in
// its opened parent folder; none without a parent, for a non-Unicode name, or an absent entry.
std::optional<platform::FileIdentity> parent_folder_identity(const std::filesystem::path& path);
// parent_folder_identity of each link's path, in order, each parent folder opened once: the links
// of one connection mostly share a few agents' folders.
std::vector<std::optional<platform::FileIdentity>> link_parent_identities(
    std::span<const contracts::AgentLink> links);

// Still the link this computer made: it points at its target and its recorded identity is the
// entry's own. A link removed and made again has another identity.
bool group_link_intact(const contracts::AgentLink& link);

// Following the chain of links from `link` reaches `folder` within 8 links.
bool link_chain_reaches(const std::filesystem::path& link, const std::filesystem::path& folder);

// The base folder and each folder below it down to the parent of `relative`, in order.
std::vector<std::filesystem::path> link_target_resolve(const std::filesystem::path& base,
                                                       const std::filesystem::path& relative);

// Before a link for the skill whose folder is `target` is made at `link`: Conflict when another
// entry stands there, or an entry whose name folds to the same key leads elsewhere.
Result<void, LibraryError> link_slot_check(std::string_view label,
                                           const std::filesystem::path& link,
                                           const std::filesystem::path& target);
}  // namespace kestrom::core
