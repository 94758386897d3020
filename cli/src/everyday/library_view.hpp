// The library reply as the commands read it: by key, leniently (a missing key or a value of
// another type reads as absent), with the derived views of one skill that the list, show,
// switch and duplicate commands print. Nothing here sends a request or prints.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::cli {

struct HostClient;

struct AgentCatalogEntry {
  std::string id;
  std::string name;
  std::string skills_dir;
  bool configured = false;
  std::string reload_hint;
  bool supports_group_toggle = false;
};

using GroupNames = std::map<std::string, std::string>;
using StatusWords = std::map<std::string, std::string>;

// ---- lenient reading -------------------------------------------------------------------------

// The member, or a null value when absent or when `value` is not an object.
const contracts::json::Value& json_member(const contracts::json::Value& value,
                                          std::string_view key);
// The text when the value is a JSON string.
std::optional<std::string> json_text(const contracts::json::Value& value);
std::optional<std::string> member_text(const contracts::json::Value& value, std::string_view key);
// The elements when the member is an array; empty otherwise.
const contracts::json::Value::Array& member_elements(const contracts::json::Value& value,
                                                     std::string_view key);
bool member_is_true(const contracts::json::Value& value, std::string_view key);
// A non-negative whole number, else 0.
std::uint64_t member_count(const contracts::json::Value& value, std::string_view key);
// Byte strings of equal length, A-Z read as a-z.
bool ascii_case_equal(std::string_view a, std::string_view b);
// The number of Unicode scalar values of UTF-8 text.
std::size_t text_width(std::string_view text);
// The text followed by spaces up to `width` characters.
std::string padded_to(std::string_view text, std::size_t width);
// "s" unless the count is 1.
std::string_view plural_s(std::uint64_t count);

// The text without Unicode white space at either end.
std::string_view unicode_space_trimmed(std::string_view text);

// An agent word as typed, made a catalog id: Unicode white space trimmed from both ends, A-Z
// made a-z, every other character kept.
std::string agent_word_key(std::string_view agent);

// ---- catalog and lookup ----------------------------------------------------------------------

std::vector<AgentCatalogEntry> agent_catalog(const contracts::json::Value& reply);
// Steps 1 and 2 of the lookup: the item with that exact id alone, else every name match.
std::vector<const contracts::json::Value*> library_skill_matches(
    const contracts::json::Value::Array& skills, std::string_view text);
core::LibraryError library_skill_not_found(std::string_view text);
core::LibraryError library_skill_ambiguous(
    const std::vector<const contracts::json::Value*>& matches, std::string_view text);
Result<const contracts::json::Value*, core::LibraryError> find_library_skill(
    const contracts::json::Value::Array& skills, std::string_view text);

// ---- views of one skill ----------------------------------------------------------------------

bool is_shared_skills_path(const contracts::json::Value& path);
bool skill_in_shared_location(const contracts::json::Value& item);
bool is_group_skill(const contracts::json::Value& item);
std::string skill_place_label(const contracts::json::Value& item, const GroupNames& names);
int skill_place_rank(const contracts::json::Value& item);
bool agent_applies_to_skill(const AgentCatalogEntry& entry, const contracts::json::Value& item);
std::string skill_agents_text(const contracts::json::Value& item,
                              const std::vector<AgentCatalogEntry>& catalog);
std::optional<std::string> skill_group_name(const contracts::json::Value& item,
                                            const GroupNames& names);
// The linked account-library or followed-group record, when its link names a source.
const contracts::json::Value* skill_link_record(const contracts::json::Value& item,
                                                const contracts::json::Value& snapshot,
                                                const contracts::json::Value& follows);
std::string skill_sync_word(const contracts::json::Value& item, const StatusWords& words);
bool skill_is_synced(const contracts::json::Value& item);
bool skill_has_agent(const contracts::json::Value& item, const std::optional<std::string>& agent);
std::optional<std::pair<std::string, std::string>> status_view_skill_labels(
    const contracts::json::Value& element);
std::optional<std::pair<std::string, std::string>> group_name_pair(
    const contracts::json::Value& element);
bool has_skill_id(const contracts::json::Value& value, std::string_view id);

enum class SyncedFilter : std::uint8_t { Any, SyncedOnly };
contracts::json::Value::Array filter_library_rows(const contracts::json::Value::Array& skills,
                                                  SyncedFilter synced,
                                                  const std::optional<std::string>& agent);

StatusWords status_words_of(const contracts::json::Value& snapshot);
GroupNames group_names_of(const contracts::json::Value& follows);
// Skills grouped by their name in full lower case, the groups in byte order of that key, reply
// order inside a group; items without a non-empty string name take no part.
std::map<std::string, std::vector<const contracts::json::Value*>> skills_by_lower_name(
    const contracts::json::Value::Array& skills);

// A folder inside the library home as "~/" and the rest, compared by whole components.
std::string display_folder(std::string_view folder, const std::optional<std::string>& home);

// An enrichment request: its failure is dropped (the reply counts as null) and the host error it
// left behind is cleared, so it cannot be reported with a later, unrelated failure.
contracts::json::Value host_call_tolerated(HostClient& client, std::string_view method,
                                           contracts::json::Value params);

}  // namespace kestrom::cli
