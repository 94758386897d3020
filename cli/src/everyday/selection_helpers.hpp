// The selection helpers the guided setup and the pull command share: the names of the person's
// other computers, shortened for one line; the rows an answer's numbers name; the rows that start
// out selected; and the entries of an earlier pull that this pull no longer delivers. Each takes
// plain values, returns a new list, prints nothing and sends no request.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "pull/pull.hpp"

namespace kestrom::cli {

struct SelectChoice;

// The trimmed names of the active installation hosts among the devices, this computer left out.
std::set<std::string> collect_other_host_names(const contracts::json::Value::Array& items);
// The first `n` names in the set's order, each cut to 60 characters and "…" when longer.
std::vector<std::string> collect_shortened_names(const std::set<std::string>& names,
                                                 std::uint64_t n);
// The 0-based rows the answer's numbers name, in the answer's order (a number given twice gives
// its row twice); none when any word is not a number from 1 to `count`.
std::optional<std::vector<std::uint64_t>> parse_number_choices(std::string_view answer,
                                                               std::uint64_t count);
// The ascending rows whose value equals one of `values` (JSON equality), at most `limit`.
std::vector<std::uint64_t> collect_preselected_indices(
    const std::vector<SelectChoice>& rows, const std::vector<contracts::json::Value>& values,
    std::uint64_t limit);

// JSON equality: same kind and content; numbers only in the same form (1 is not 1.0), objects
// whatever the order of their members.
bool json_value_eq(const contracts::json::Value& a, const contracts::json::Value& b);

struct StalePullEntry {
  std::string key;
  pull::PullEntry entry;
  friend bool operator==(const StalePullEntry&, const StalePullEntry&) = default;
};
// The entries whose key is not among `current_keys`, ascending by key.
std::vector<StalePullEntry> collect_stale_pull_entries(const pull::PullEntries& entries,
                                                       const std::set<std::string>& current_keys);

}  // namespace kestrom::cli
