// Every fixed text of library setup and the store links.
#pragma once

#include <string>
#include <string_view>

namespace kestrom::core::setup_texts {

inline constexpr std::string_view kSelectConnection =
    "SELECT document FROM personal_agent_connections WHERE local_id = ?1";
inline constexpr std::string_view kUpsertConnection =
    "INSERT INTO personal_agent_connections (local_id, document) VALUES (?1, ?2) ON CONFLICT "
    "(local_id) DO UPDATE SET document = excluded.document";
inline constexpr std::string_view kDeleteConnection =
    "DELETE FROM personal_agent_connections WHERE local_id = ?1";
inline constexpr std::string_view kSelectConnections =
    "SELECT local_id, document FROM personal_agent_connections";
inline constexpr std::string_view kSelectStoreMeta =
    "SELECT s.local_id, m.document FROM skills s JOIN roots r USING (root_id) JOIN skill_meta m "
    "ON m.local_id = s.local_id WHERE r.path = ?1";
inline constexpr std::string_view kNonUnicodePathPrefix = "non-Unicode path ";

// Link checks.
std::string cannot_be_inspected(std::string_view path, std::string_view error);
std::string another_skill_here(std::string_view label);
std::string already_has_entry(std::string_view label, std::string_view entry);

}  // namespace kestrom::core::setup_texts
