// The pull manifest (which skills, at which revision and bundle hash) and the download of one
// bundle, proven before any of it reaches the library: the manifest hashes to the listed bundle
// hash, every file matches its entry, and the assembled bundle hashes the same again.
#include <fmt/format.h>

#include <optional>

#include "kestrom/contracts/base64.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/path_rules.hpp"
#include "kestrom/core/skills.hpp"
#include "pull/pull.hpp"
#include "pull/texts.hpp"

namespace kestrom::cli::pull {

namespace texts = pull_texts;
using contracts::json::Value;

namespace {

bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A missing member and one of the wrong type both give nothing, so callers refuse either with a
// single check.
std::optional<std::string> string_member(const Value& object, std::string_view name) {
  const Value* member = object.find(name);
  return member != nullptr && member->is_string() ? std::optional<std::string>(member->as_string())
                                                  : std::nullopt;
}

// A personal skill has no install name in the manifest, so its folder name comes from the display
// name. When the slug is empty or not allowed as a path component, the first eight letters and
// digits of the id are used: "3f2a9c1e-77b0-..." becomes "skill-3f2a9c1e".
std::string personal_install_name(std::string_view display_name, std::string_view skill_id) {
  std::string slug = core::slugify_name(display_name);
  // path_component_check gives a value when it objects to the name, hence the negation.
  if (!slug.empty() && !contracts::path_component_check(slug)) return slug;
  std::string name = "skill-";
  std::size_t taken = 0;
  for (const char c : skill_id) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) continue;
    name += c;
    if (++taken == 8) break;
  }
  if (taken == 0) name += "item";
  return name;
}

LibraryError internal(std::string_view text) { return LibraryError::internal(std::string(text)); }

}  // namespace

// The ids go unescaped into request paths, so the form is checked strictly: exact length, hex
// digits and dashes only.
bool pull_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    // One comparison covers both mistakes: a dash missing from its place and a dash anywhere else.
    if (dash_place != (text[i] == '-')) return false;
    if (!dash_place && !hex_digit(text[i])) return false;
  }
  // These are the first characters of the third and fourth groups: in
  // 0190a1b2-c3d4-7e5f-8a6b-0123456789ab they are 7 and 8, and both are accepted.
  const char version = text[14];
  const char variant = text[19];
  return version >= '1' && version <= '7' &&
         std::string_view("89abAB").find(variant) != std::string_view::npos;
}

// All or nothing: one malformed skill or group fails the whole manifest, so a pull never works
// from part of a list. A section that is missing or is not an array adds no items. Personal skills
// come first, then the groups, each in the document's order.
Result<std::vector<PullItem>, LibraryError> pull_manifest_parse(const Value& doc) {
  std::vector<PullItem> items;
  if (!doc.is_object()) return items;
  if (const Value* personal = doc.find("personal"); personal && personal->is_array()) {
    for (const Value& skill : personal->as_array()) {
      const auto skill_id = string_member(skill, "skillId");
      const auto display_name = string_member(skill, "displayName");
      const auto revision_id = string_member(skill, "revisionId");
      const auto bundle_hash = string_member(skill, "bundleHash");
      if (!skill_id || !display_name || !revision_id || !bundle_hash) {
        return unexpected(internal(texts::kMalformedPersonal));
      }
      if (!pull_uuid_text(*skill_id) || !pull_uuid_text(*revision_id)) {
        return unexpected(internal(texts::kMalformedPersonalIds));
      }
      // Filled by position, so the values must follow the field order of PullItem. The two empty
      // values are the group id and the group name.
      items.push_back(PullItem{"personal:" + *skill_id, *skill_id,
                               personal_install_name(*display_name, *skill_id), *revision_id,
                               *bundle_hash, std::nullopt, std::nullopt,
                               std::string(texts::kKindPersonal)});
    }
  }
  if (const Value* groups = doc.find("groups"); groups && groups->is_array()) {
    for (const Value& group : groups->as_array()) {
      const auto group_id = string_member(group, "groupId");
      const auto name = string_member(group, "name");
      const Value* skills = group.find("skills");
      if (!group_id || !name || skills == nullptr || !skills->is_array()) {
        return unexpected(internal(texts::kMalformedGroup));
      }
      if (!pull_uuid_text(*group_id)) return unexpected(internal(texts::kMalformedGroupId));
      for (const Value& skill : skills->as_array()) {
        const auto skill_id = string_member(skill, "skillId");
        const auto install_name = string_member(skill, "installName");
        const auto revision_id = string_member(skill, "revisionId");
        const auto bundle_hash = string_member(skill, "bundleHash");
        if (!skill_id || !install_name || !revision_id || !bundle_hash) {
          return unexpected(internal(texts::kMalformedGroupSkill));
        }
        if (!pull_uuid_text(*skill_id) || !pull_uuid_text(*revision_id)) {
          return unexpected(internal(texts::kMalformedGroupSkillIds));
        }
        // A group's install name is refused when it is unfit as a folder name, not rewritten as a
        // personal display name is.
        if (contracts::path_component_check(*install_name)) {
          return unexpected(LibraryError::internal(fmt::format(
              fmt::runtime(texts::kInvalidInstallName), fmt::arg("name", *install_name))));
        }
        // The group id is part of the key, so the same skill listed in two groups gives two
        // separate items.
        items.push_back(PullItem{"group:" + *group_id + ":" + *skill_id, *skill_id, *install_name,
                                 *revision_id, *bundle_hash, *group_id, *name,
                                 std::string(texts::kKindGroup)});
      }
    }
  }
  return items;
}

// Looks one item up in a freshly fetched manifest. An empty result is not an error: it says that
// the key is no longer listed, and the caller decides what that means.
Result<std::optional<PullItem>, LibraryError> pull_manifest_refetch_item(PullClient& client,
                                                                         const Query& query,
                                                                         std::string_view key) {
  auto doc = pull_http_get(client, texts::kManifestPath, query);
  if (!doc) return unexpected(pull_skill_changed_error(std::move(doc).error()));
  KESTROM_TRY_ASSIGN(auto items, pull_manifest_parse(*doc));
  for (PullItem& item : items) {
    if (item.key == key) return std::optional<PullItem>(std::move(item));
  }
  return std::optional<PullItem>();
}

// ---- bundles -------------------------------------------------------------------------------

namespace {

// The ids are put in as they are, which relies on the check in pull_manifest_parse. Both the
// manifest request and the file requests build on this path.
std::string revision_path(const PullItem& item) {
  if (item.kind == texts::kKindGroup && item.group_id) {
    return fmt::format("/pull/groups/{}/skills/{}/revisions/{}", *item.group_id, item.skill_id,
                       item.revision_id);
  }
  return fmt::format("/pull/skills/{}/revisions/{}", item.skill_id, item.revision_id);
}

// One download of the item's current revision: a Gone is handed back for the caller to follow.
Result<contracts::Bundle, PullError> bundle_download(PullClient& client, const PullItem& item) {
  // The manifest is fetched and matched against the listed hash before any file is requested, so
  // the number of files and their paths come from a verified list.
  KESTROM_TRY_ASSIGN(auto manifest, pull_fetch_bundle_manifest(client, item));
  const std::string base = revision_path(item);
  std::vector<std::string> contents;
  contents.reserve(manifest.files().size());
  // Files are requested by their index in the manifest, so the third entry is ".../files/2".
  // `contents` has to keep that same order, because bundle_assemble receives the bytes without
  // their paths.
  for (std::size_t index = 0; index < manifest.files().size(); ++index) {
    const std::string& path = manifest.files()[index].path;
    KESTROM_TRY_ASSIGN(auto answer,
                       pull_http_get(client, fmt::format("{}/files/{}", base, index), {}));
    const auto data = string_member(answer, "dataBase64");
    if (!data) {
      return unexpected(PullError{LibraryError::internal(
          fmt::format(fmt::runtime(texts::kMissingData), fmt::arg("path", path),
                      fmt::arg("name", item.install_name)))});
    }
    auto bytes = contracts::base64_decode_canonical(*data);
    if (!bytes) {
      return unexpected(PullError{LibraryError::internal(
          fmt::format(fmt::runtime(texts::kInvalidBase64), fmt::arg("path", path),
                      fmt::arg("error", texts::kBase64Error)))});
    }
    contents.push_back(std::move(*bytes));
  }
  // `path` above refers into the manifest, so the manifest may be moved only here, after the loop.
  auto bundle = contracts::bundle_assemble(std::move(manifest), std::move(contents));
  if (!bundle) {
    return unexpected(PullError{LibraryError::internal(
        fmt::format(fmt::runtime(texts::kVerificationFailed), fmt::arg("name", item.install_name),
                    fmt::arg("error", contracts::bundle_error_message(bundle.error()))))});
  }
  const std::string digest = contracts::manifest_digest(bundle->manifest());
  if (digest != item.bundle_hash) {
    return unexpected(PullError{LibraryError::internal(
        fmt::format(fmt::runtime(texts::kBundleHashMismatch), fmt::arg("name", item.install_name),
                    fmt::arg("expected", item.bundle_hash), fmt::arg("digest", digest)))});
  }
  return std::move(*bundle);
}

}  // namespace

// Fetches the manifest alone, without the files. PullGone passes through to the caller, since a
// revision replaced meanwhile is not a failure yet.
Result<contracts::ValidatedManifest, PullError> pull_fetch_bundle_manifest(PullClient& client,
                                                                           const PullItem& item) {
  KESTROM_TRY_ASSIGN(auto view, pull_http_get(client, revision_path(item) + "/manifest", {}));
  const Value* manifest_value = view.find("manifest");
  if (manifest_value == nullptr) {
    return unexpected(PullError{internal(texts::kBundleViewMissingManifest)});
  }
  // The member is written back to JSON text because manifest_parse reads text.
  auto manifest = contracts::manifest_parse(contracts::json::to_json(*manifest_value));
  if (!manifest) {
    return unexpected(PullError{LibraryError::internal(
        fmt::format(fmt::runtime(texts::kInvalidBundleManifest),
                    fmt::arg("error", contracts::bundle_error_message(manifest.error()))))});
  }
  // The digest is taken from the parsed manifest, so spacing in the answer has no influence on it.
  const std::string digest = contracts::manifest_digest(*manifest);
  if (digest != item.bundle_hash) {
    return unexpected(PullError{LibraryError::internal(
        fmt::format(fmt::runtime(texts::kManifestHashMismatch), fmt::arg("name", item.install_name),
                    fmt::arg("expected", item.bundle_hash), fmt::arg("digest", digest)))});
  }
  return std::move(*manifest);
}

// Downloads at most twice. `item` is changed as soon as a newer revision is found, so it carries
// that revision even when the second download fails.
Result<contracts::Bundle, LibraryError> pull_fetch_bundle(PullClient& client, const Query& query,
                                                          PullItem& item, std::string_view folder) {
  auto first = bundle_download(client, item);
  if (first) return std::move(*first);
  // Only PullGone leads to a second attempt; any other error, such as a hash mismatch, is returned
  // at once.
  if (!std::holds_alternative<PullGone>(first.error())) {
    return unexpected(std::get<LibraryError>(std::move(first).error()));
  }
  // The revision moved on while it was pulled: follow it once.
  KESTROM_TRY_ASSIGN(auto current, pull_manifest_refetch_item(client, query, item.key));
  if (!current) {
    return unexpected(LibraryError::busy(
        fmt::format(fmt::runtime(texts::kRemovedWhilePulling), fmt::arg("folder", folder))));
  }
  // Both fields have to change together: the first builds the request path, the second is what the
  // download is checked against. The new revision with the old hash would fail as a mismatch. The
  // install name is kept, because the folder has already been assigned.
  item.revision_id = current->revision_id;
  item.bundle_hash = current->bundle_hash;
  auto second = bundle_download(client, item);
  // A second PullGone is not followed again; it becomes the busy error, which keeps a skill that
  // changes constantly from holding the pull in a loop.
  if (!second) return unexpected(pull_skill_changed_error(std::move(second).error()));
  return std::move(*second);
}

}  // namespace kestrom::cli::pull
