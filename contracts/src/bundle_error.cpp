#include "kestrom/contracts/bundle_error.hpp"

#include <string>
#include <utility>

#include "kestrom/contracts/bundle_limits.hpp"

namespace kestrom::contracts {

namespace {
BundleError of_kind(BundleErrorKind kind) {
  BundleError error;
  error.kind = kind;
  return error;
}

BundleError with_path(BundleErrorKind kind, std::string path) {
  BundleError error = of_kind(kind);
  error.path = std::move(path);
  return error;
}
}  // namespace

BundleError BundleError::not_strict_json(std::string detail) {
  BundleError error = of_kind(BundleErrorKind::NotStrictJson);
  error.detail = std::move(detail);
  return error;
}
BundleError BundleError::wrong_format() { return of_kind(BundleErrorKind::WrongFormat); }
BundleError BundleError::file_count() { return of_kind(BundleErrorKind::FileCount); }
BundleError BundleError::path_order(std::string path) {
  return with_path(BundleErrorKind::PathOrder, std::move(path));
}
BundleError BundleError::unsupported_path(std::string path, PathRuleReason reason) {
  BundleError error = with_path(BundleErrorKind::UnsupportedPath, std::move(path));
  error.reason = reason;
  return error;
}
BundleError BundleError::collision(std::string path) {
  return with_path(BundleErrorKind::Collision, std::move(path));
}
BundleError BundleError::invalid_sha256(std::string path) {
  return with_path(BundleErrorKind::InvalidSha256, std::move(path));
}
BundleError BundleError::file_too_large(std::string path) {
  return with_path(BundleErrorKind::FileTooLarge, std::move(path));
}
BundleError BundleError::skill_md_size() { return of_kind(BundleErrorKind::SkillMdSize); }
BundleError BundleError::missing_skill_md() { return of_kind(BundleErrorKind::MissingSkillMd); }
BundleError BundleError::total_too_large() { return of_kind(BundleErrorKind::TotalTooLarge); }
BundleError BundleError::manifest_too_large() { return of_kind(BundleErrorKind::ManifestTooLarge); }
BundleError BundleError::bytes_mismatch(std::string path) {
  return with_path(BundleErrorKind::BytesMismatch, std::move(path));
}
BundleError BundleError::skill_md_not_utf8() { return of_kind(BundleErrorKind::SkillMdNotUtf8); }

std::string bundle_error_message(const BundleError& error) {
  using K = BundleErrorKind;
  switch (error.kind) {
    case K::NotStrictJson:
      return "manifest is not strict v1 JSON: " + error.detail;
    case K::WrongFormat:
      return "manifest format must be " + std::string(kManifestFormat);
    case K::FileCount:
      return "a bundle has 1 to " + std::to_string(kMaxBundleFiles) + " files";
    case K::PathOrder:
      return "paths must be unique and sorted by ASCII bytes at " + error.path;
    case K::UnsupportedPath:
      return "unsupported path " + error.path + " (" +
             std::string(path_rule_reason_name(error.reason)) + ")";
    case K::Collision:
      return "case or file/directory collision at " + error.path;
    case K::InvalidSha256:
      return "invalid sha256 for " + error.path;
    case K::FileTooLarge:
      return error.path + " exceeds the per-file limit";
    case K::SkillMdSize:
      return "SKILL.md must be nonempty and within its byte limit";
    case K::MissingSkillMd:
      return "a bundle must contain a root SKILL.md";
    case K::TotalTooLarge:
      return "bundle exceeds the total byte limit";
    case K::ManifestTooLarge:
      return "canonical manifest exceeds its byte limit";
    case K::BytesMismatch:
      return "bytes for " + error.path + " do not match";
    case K::SkillMdNotUtf8:
      return "SKILL.md must be UTF-8";
  }
  return "invalid bundle";  // unreachable for a valid kind
}

std::string_view bundle_error_kind_name(BundleErrorKind kind) {
  using K = BundleErrorKind;
  switch (kind) {
    case K::NotStrictJson:
      return "NotStrictJson";
    case K::WrongFormat:
      return "WrongFormat";
    case K::FileCount:
      return "FileCount";
    case K::PathOrder:
      return "PathOrder";
    case K::UnsupportedPath:
      return "UnsupportedPath";
    case K::Collision:
      return "Collision";
    case K::InvalidSha256:
      return "InvalidSha256";
    case K::FileTooLarge:
      return "FileTooLarge";
    case K::SkillMdSize:
      return "SkillMdSize";
    case K::MissingSkillMd:
      return "MissingSkillMd";
    case K::TotalTooLarge:
      return "TotalTooLarge";
    case K::ManifestTooLarge:
      return "ManifestTooLarge";
    case K::BytesMismatch:
      return "BytesMismatch";
    case K::SkillMdNotUtf8:
      return "SkillMdNotUtf8";
  }
  return "Unknown";
}

}  // namespace kestrom::contracts
