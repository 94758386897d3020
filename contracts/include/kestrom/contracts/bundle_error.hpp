// Why a manifest or a bundle is refused. Each kind has one fixed message (bundle_error_message),
// which other layers embed in their own errors, so the texts never change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kestrom/contracts/path_rules.hpp"

namespace kestrom::contracts {

enum class BundleErrorKind : std::uint8_t {
  NotStrictJson,  // detail
  WrongFormat,
  FileCount,
  PathOrder,        // path
  UnsupportedPath,  // path, reason
  Collision,        // path
  InvalidSha256,    // path
  FileTooLarge,     // path
  SkillMdSize,
  MissingSkillMd,
  TotalTooLarge,
  ManifestTooLarge,
  BytesMismatch,  // path
  SkillMdNotUtf8,
};

struct BundleError {
  BundleErrorKind kind = BundleErrorKind::NotStrictJson;
  // The entry's path exactly as the manifest holds it, for the kinds that carry one.
  std::string path;
  // The reader's description of the fault, for NotStrictJson.
  std::string detail;
  // Meaningful for UnsupportedPath only.
  PathRuleReason reason = PathRuleReason::Syntax;

  static BundleError not_strict_json(std::string detail);
  static BundleError wrong_format();
  static BundleError file_count();
  static BundleError path_order(std::string path);
  static BundleError unsupported_path(std::string path, PathRuleReason reason);
  static BundleError collision(std::string path);
  static BundleError invalid_sha256(std::string path);
  static BundleError file_too_large(std::string path);
  static BundleError skill_md_size();
  static BundleError missing_skill_md();
  static BundleError total_too_large();
  static BundleError manifest_too_large();
  static BundleError bytes_mismatch(std::string path);
  static BundleError skill_md_not_utf8();

  friend bool operator==(const BundleError&, const BundleError&) = default;
};

// The kind's message with its placeholders filled, e.g. "unsupported path CON.md (Reserved)".
std::string bundle_error_message(const BundleError& error);

// The enumerator's name ("NotStrictJson", ...), for logs and test output.
std::string_view bundle_error_kind_name(BundleErrorKind kind);

}  // namespace kestrom::contracts
