// Where a skill came from, normalised from the free "link" value of the service's skill records.
#pragma once

#include <optional>
#include <string>

namespace kestrom::contracts {

namespace json {
class Value;
}

struct SourceLink {
  // 1 to 32 bytes of a-z, 0-9, '_' and '-', or "unknown".
  std::string kind = "unknown";
  // Only for the kind "github" with an address on GitHub's web site.
  std::optional<std::string> url;

  friend bool operator==(const SourceLink&, const SourceLink&) = default;
};

// Never fails: whatever cannot be accepted becomes the kind "unknown" or an absent url.
SourceLink provenance_source_value(const json::Value& value);

}  // namespace kestrom::contracts
