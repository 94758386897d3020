// The fixed texts of manifests and bundles: one message per kind of BundleError, and the
// details that manifest_parse gives a NotStrictJson refusal.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrom::contracts::bundle_texts {

inline std::string not_strict_json(std::string_view detail) {
  return fmt::format("manifest is not strict v1 JSON: {detail}", fmt::arg("detail", detail));
}
inline std::string wrong_format(std::string_view format) {
  return fmt::format("manifest format must be {format}", fmt::arg("format", format));
}
inline std::string file_count(std::size_t max_files) {
  return fmt::format("a bundle has 1 to {max_files} files", fmt::arg("max_files", max_files));
}
inline std::string path_order(std::string_view path) {
  return fmt::format("paths must be unique and sorted by ASCII bytes at {path}",
                     fmt::arg("path", path));
}
inline std::string unsupported_path(std::string_view path, std::string_view reason) {
  return fmt::format("unsupported path {path} ({reason})", fmt::arg("path", path),
                     fmt::arg("reason", reason));
}
inline std::string collision(std::string_view path) {
  return fmt::format("case or file/directory collision at {path}", fmt::arg("path", path));
}
inline std::string invalid_sha256(std::string_view path) {
  return fmt::format("invalid sha256 for {path}", fmt::arg("path", path));
}
inline std::string file_too_large(std::string_view path) {
  return fmt::format("{path} exceeds the per-file limit", fmt::arg("path", path));
}
inline constexpr std::string_view kSkillMdSize =
    "SKILL.md must be nonempty and within its byte limit";
inline constexpr std::string_view kMissingSkillMd = "a bundle must contain a root SKILL.md";
inline constexpr std::string_view kTotalTooLarge = "bundle exceeds the total byte limit";
inline constexpr std::string_view kManifestTooLarge = "canonical manifest exceeds its byte limit";
inline std::string bytes_mismatch(std::string_view path) {
  return fmt::format("bytes for {path} do not match", fmt::arg("path", path));
}
inline constexpr std::string_view kSkillMdNotUtf8 = "SKILL.md must be UTF-8";
// For a kind outside the enumeration, which no constructor makes.
inline constexpr std::string_view kInvalidBundle = "invalid bundle";

// The NotStrictJson detail of an entry whose size is not written as a canonical integer.
inline std::string size_not_canonical(std::string_view path) {
  return fmt::format("size for {path} is not a canonical integer", fmt::arg("path", path));
}

}  // namespace kestrom::contracts::bundle_texts
