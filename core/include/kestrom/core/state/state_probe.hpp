// The read-only state probe: which formats a profile's state folder holds, read without the
// engine lease, without migrating and without writing, also while another process runs the engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::core {

struct StateProbe {
  // The `meta` markers; absent for a database without tables.
  std::optional<std::int64_t> schema_version;
  std::optional<std::int64_t> min_writer_version;
  // The top-level `schema` of every stored partition document, ascending, each once.
  std::vector<std::int64_t> partition_schemas;

  friend bool operator==(const StateProbe&, const StateProbe&) = default;
};

// Probes `<folder>/state.sqlite3`; nothing when the folder holds no such file.
Result<std::optional<StateProbe>, LibraryError> state_store_probe(
    const std::filesystem::path& folder);

// The same for the database file itself.
Result<std::optional<StateProbe>, LibraryError> state_database_probe(
    const std::filesystem::path& database);

}  // namespace kestrom::core
