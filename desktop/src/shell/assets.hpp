// The page and everything it loads, compiled in as brotli streams (the build compresses the web
// build's output file by file) and answered per request of the page's own scheme: decoded afresh
// into the response, typed, and the page given its Content-Security-Policy with the bundled
// script's hash.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrom::desktop::shell {

struct EmbeddedAsset {
  std::string_view key;
  const unsigned char* stored = nullptr;
  std::size_t stored_size = 0;
};

enum class CspHashKind { Script, Style };
struct CspHash {
  CspHashKind kind = CspHashKind::Script;
  // "'sha256-<Base64>'", over the bytes the page receives (decoded, not the stored stream).
  std::string_view source;
};
struct PageHashes {
  std::string_view page_key;
  std::span<const CspHash> hashes;
};

struct EmbeddedAssetTable {
  std::span<const EmbeddedAsset> assets;
  std::span<const CspHash> global_hashes;
  std::span<const PageHashes> page_hashes;
};

// The table the build generated from the web build's output.
const EmbeddedAssetTable& embedded_asset_table();

// The decoded bytes of the key's entry; none for a key that is not there (or a stream that does
// not decode).
std::optional<std::string> asset_lookup(const EmbeddedAssetTable& table, std::string_view key);
// The global list, then the page's own.
std::vector<CspHash> page_hashes(const EmbeddedAssetTable& table, std::string_view page_key);

// The path part of a request to our origin, decoded: "" for the bare origin.
std::string request_path_of(std::string_view uri, std::string_view origin);
// "/" and the path's non-empty segments.
std::string asset_key_of_path(std::string_view path);
std::string asset_content_type(std::string_view bytes, std::string_view served_path);
// The configured policy with the hashes added to their directives.
std::string content_security_policy_build(std::string_view policy,
                                          const std::vector<CspHash>& hashes);

struct AssetResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The header's value, or empty.
  std::string header(std::string_view name) const;
};
AssetResponse asset_response(const EmbeddedAssetTable& table, std::string_view uri,
                             std::string_view origin, std::optional<std::string_view> policy);

}  // namespace kestrom::desktop::shell
