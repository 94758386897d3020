// Every text the snapshot store shows, each one whole sentence, kept in one place.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace kestrom::core::snapshot_texts {

// The arguments are named, so each placeholder is filled by name and not by position. fmt inserts
// the values as they are: braces inside a hash or a cause are not read as placeholders.
inline std::string snapshot_missing(std::string_view hash) {
  return fmt::format("snapshot {hash} is missing", fmt::arg("hash", hash));
}
inline std::string snapshot_manifest(std::string_view bundle_error) {
  return fmt::format("snapshot manifest: {error}", fmt::arg("error", bundle_error));
}
// The cause follows the colon unchanged: hash "ab12" with cause "no access" gives "snapshot ab12:
// no access".
inline std::string snapshot_read(std::string_view hash, std::string_view cause) {
  return fmt::format("snapshot {hash}: {cause}", fmt::arg("hash", hash), fmt::arg("cause", cause));
}
inline std::string snapshot_damaged(std::string_view hash, std::string_view bundle_error) {
  return fmt::format("snapshot {hash} is damaged: {error}", fmt::arg("hash", hash),
                     fmt::arg("error", bundle_error));
}
// For damage found without a bundle error to quote; the other overload appends that error after a
// colon.
inline std::string snapshot_damaged(std::string_view hash) {
  return fmt::format("snapshot {hash} is damaged", fmt::arg("hash", hash));
}

}  // namespace kestrom::core::snapshot_texts
