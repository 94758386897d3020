/*
 * Builds the refusals of manifests and bundles and turns them into text. Each factory sets the
 * kind and only the fields that kind needs, and bundle_error_message later switches on the kind
 * and reads just those fields. A factory and its case in that switch must therefore agree on what
 * is filled in. The short name of a kind comes from a separate switch, so a new kind needs an
 * entry in both.
 */
#include "kestrom/contracts/bundle_error.hpp"

#include <string>
#include <utility>

#include "bundle/texts.hpp"
#include "kestrom/contracts/bundle_limits.hpp"

namespace kestrom::contracts {

namespace {
// Fields other than the kind keep the defaults BundleError gives them, so a message for a kind
// built by this alone must not depend on path, detail or reason.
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
// Carries no format of its own: the message takes the expected one from kManifestFormat when it is
// written.
BundleError BundleError::wrong_format() { return of_kind(BundleErrorKind::WrongFormat); }
// bundle_assemble and bundle_assemble_proven also return this when the number of byte strings
// differs from the number of manifest entries. Neither count is stored.
BundleError BundleError::file_count() { return of_kind(BundleErrorKind::FileCount); }
BundleError BundleError::path_order(std::string path) {
  return with_path(BundleErrorKind::PathOrder, std::move(path));
}
// The one kind that fills both path and reason; the message prints the path first and the reason's
// name in parentheses after it.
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
// The callers in bundle.cpp walk the entries in manifest order and stop at the first failure, so
// with several bad files the path is that of the earliest.
BundleError BundleError::bytes_mismatch(std::string path) {
  return with_path(BundleErrorKind::BytesMismatch, std::move(path));
}
BundleError BundleError::skill_md_not_utf8() { return of_kind(BundleErrorKind::SkillMdNotUtf8); }

std::string bundle_error_message(const BundleError& error) {
  using K = BundleErrorKind;
  namespace texts = bundle_texts;
  // There is no default label, which lets GCC and Clang warn about an enumerator without a case
  // when that warning is on.
  switch (error.kind) {
    case K::NotStrictJson:
      return texts::not_strict_json(error.detail);
    case K::WrongFormat:
      return texts::wrong_format(kManifestFormat);
    case K::FileCount:
      return texts::file_count(kMaxBundleFiles);
    case K::PathOrder:
      return texts::path_order(error.path);
    case K::UnsupportedPath:
      return texts::unsupported_path(error.path, path_rule_reason_name(error.reason));
    case K::Collision:
      return texts::collision(error.path);
    case K::InvalidSha256:
      return texts::invalid_sha256(error.path);
    case K::FileTooLarge:
      return texts::file_too_large(error.path);
    case K::SkillMdSize:
      // The fixed texts are string views, so they are copied into an owned string to match the
      // formatted ones.
      return std::string(texts::kSkillMdSize);
    case K::MissingSkillMd:
      return std::string(texts::kMissingSkillMd);
    case K::TotalTooLarge:
      return std::string(texts::kTotalTooLarge);
    case K::ManifestTooLarge:
      return std::string(texts::kManifestTooLarge);
    case K::BytesMismatch:
      return texts::bytes_mismatch(error.path);
    case K::SkillMdNotUtf8:
      return std::string(texts::kSkillMdNotUtf8);
  }
  return std::string(texts::kInvalidBundle);  // unreachable for a valid kind
}

// The views point at string literals, so a caller may keep them for as long as the program runs.
// Each name is spelled exactly like its enumerator.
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
  // Reached only by a value that matches no enumerator, such as one cast from an integer.
  return "Unknown";
}

}  // namespace kestrom::contracts
