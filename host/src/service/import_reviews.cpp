// review.importFolder, and operation.apply of the kinds that bring skills into the person's
// library or change one from upstream. Every review re-runs its checks at apply: the folder, the
// destination and the library may have changed in between.
#include "service/import_reviews.hpp"

#include <fmt/format.h>

#include <set>

#include "kestrom/contracts/base64.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/install.hpp"
#include "kestrom/core/scan.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/skills/operations.hpp"
#include "kestrom/host/params.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/tree.hpp"
#include "service/import_texts.hpp"
#include "service/records.hpp"
#include "service/sync_methods.hpp"
#include "service/texts.hpp"

namespace kestrom::host {
namespace texts = import_texts;
namespace fs = std::filesystem;
using contracts::json::Value;

namespace {

// Compared whole with each manifest path, so "docs/SKILL.md" does not count: the file must sit at
// the top of the bundle.
constexpr std::string_view kSkillMdPath = "SKILL.md";

// Carries the code "name_taken" instead of going through refused(), so a client can ask for
// another name without reading the text.
HostError name_taken(std::string_view install_name) {
  return host_error_owned_message(
      std::string(texts::kNameTakenCode),
      fmt::format(fmt::runtime(texts::kNameTaken), fmt::arg("name", install_name)));
}

// Anything at the destination, a dangling link included, takes the name; a failure to look
// counts as nothing there.
bool destination_taken(const fs::path& destination) {
  // Two layers: the outer result tells whether the look worked, the inner one whether an entry was
  // found. The answer is a snapshot taken at review; nothing holds the name until the apply.
  auto seen = platform::path_entry_details(destination.native());
  return seen && seen->has_value();
}

// The scan's record, present only when it found something.
void sensitive_set(Value& result, const core::SensitiveScan& scan) {
  // Files that were left unscanned count as something to show, even when the rest gave no finding.
  if (scan.findings.empty() && scan.not_scanned.empty()) return;
  if (auto record = contracts::json::value_from_json(core::sensitive_scan_to_json(scan))) {
    result.set("sensitive", std::move(*record));
  }
}

// The agent switches of a new personal skill.
core::AgentChoices agent_choices(bool claude, bool codex) {
  // Both keys are written even when a switch is off, so "off" is an explicit false and not a
  // missing entry.
  core::AgentChoices choices;
  choices["claude"] = claude;
  choices["codex"] = codex;
  return choices;
}

// The requested name: "name" when it is a non-empty string, else the last component of the
// folder's canonical path.
Result<std::string, HostError> requested_name_of(const Value& params, const fs::path& path) {
  // A "name" that is empty or not a string is not refused; it falls through to the folder's own
  // name.
  if (const Value* name = params.find("name");
      name != nullptr && name->is_string() && !name->as_string().empty()) {
    return std::string(name->as_string());
  }
  // Made canonical first so that links and trailing dots do not end up in the name: for
  // "/work/link" pointing to "/work/pdf-tools" the name is "pdf-tools", and "/work/notes/." gives
  // "notes". The root "/" has no last component, so it needs an explicit name.
  std::error_code failed;
  const fs::path canonical = fs::canonical(path, failed);
  if (failed || canonical.filename().empty()) {
    return unexpected(refused(texts::kNameRequired));
  }
  // A file name may hold bytes that are not UTF-8, while the name goes on into SKILL.md and the
  // review as text.
  return contracts::utf8_lossy(canonical.filename().string());
}

Result<std::string, HostError> install_name_of(std::string_view requested_name) {
  std::string install_name = core::slugify_name(requested_name);
  // An empty slug must stop here: joined to the shared library's path it would name the library
  // folder itself as the destination.
  if (install_name.empty()) return unexpected(refused(texts::kNameNeedsLetters));
  return install_name;
}

// The checks of a new personal skill's name and text, made at review and again at apply: the
// install name and the SKILL.md that the new folder gets (none keeps the bundle's own).
struct NewSkillText {
  // The slug of the requested name. The folder review builds the destination from it;
  // personal_skill_add hands core the requested name instead.
  std::string install_name;
  std::optional<std::string> skill_md;
};
Result<NewSkillText, HostError> new_skill_text(const contracts::Bundle& bundle,
                                               std::string_view requested_name) {
  // The name is settled before SKILL.md is looked at, so a name without a usable slug gets its own
  // refusal and the rename below never works with an empty one.
  KESTROM_TRY_ASSIGN(auto install_name, install_name_of(requested_name));
  KESTROM_TRY_ASSIGN(auto skill_md, import_skill_md_name_fix(bundle, requested_name));
  // Only a failure of this parse matters; its value is dropped. It proves that the rewritten text
  // still reads as a SKILL.md. With no rewrite there is nothing to test, since
  // import_skill_md_name_fix gives none only after it has parsed the bundle's own file.
  if (skill_md) KESTROM_TRY(from_library(core::skill_md_parse(*skill_md)));
  return NewSkillText{std::move(install_name), std::move(skill_md)};
}

// The new personal skill, added from the reviewed bundle as the journal of skill_add.
ArmResult personal_skill_add(ArmContext& context, const contracts::Bundle& bundle,
                             std::string_view requested_name, NewSkillText text, Value provenance,
                             bool claude, bool codex) {
  // The source is the bundle kept in the review, not a new read of the folder or repository, so
  // what the person was shown is what gets added. An empty skill_md leaves the bundle's own
  // SKILL.md in place.
  core::NewSkillRequest request{core::new_skill_source::FromBundle{bundle},
                                std::string(requested_name),
                                std::move(text.skill_md),
                                std::nullopt,
                                std::move(provenance),
                                agent_choices(claude, codex)};
  KESTROM_TRY_ASSIGN(auto added,
                     from_library(core::skill_add(context.engine, context.home, request)));
  KESTROM_TRY_ASSIGN(auto installed, path_to_json_string(added.folder));
  Value out = Value::object();
  out.set("id", Value::string(std::move(added.local_id)));
  out.set("installed", std::move(installed));
  return out;
}

// The whole-string members of a release record that the provenance copies.
Value release_member(const Value& release, std::string_view key) {
  // A missing member gives a default Value and not an error, because the hosted apply calls this
  // once the skill is already installed, when an incomplete release record must not turn success
  // into failure.
  const Value* value = release.find(key);
  return value != nullptr ? *value : Value();
}

// The publisher's display name and profile address, wherever the record keeps them.
Value publisher_member(const Value& release, std::string_view key) {
  // A publisher that is missing, or is not an object, is treated like a missing member: the caller
  // gets a default Value.
  const Value* publisher = release.find("publisher");
  if (publisher != nullptr && publisher->is_object()) return release_member(*publisher, key);
  return Value();
}

// The set of "useUpstream" paths: strings only, other elements ignored.
std::set<std::string> upstream_paths(const Value& params) {
  // No "useUpstream", or one that is not an array, means that no path was chosen. Duplicates
  // collapse in the set: ["a.md", 3, "a.md"] gives just "a.md".
  std::set<std::string> out;
  const Value* given = params.find("useUpstream");
  if (given == nullptr || !given->is_array()) return out;
  for (const Value& element : given->as_array()) {
    if (element.is_string()) out.emplace(element.as_string());
  }
  return out;
}

// The hand-merged contents, every entry checked before anything changes: "text" wins over
// "base64" when both are there.
Result<core::FileMap, HostError> merged_contents(const Value& params) {
  // Stricter inside than outside: a missing "merged" means no merged files, but one bad entry
  // refuses the whole call. For example {"a.md": {"text": "hi"}, "b.bin": {"base64": "AAE="}}
  // gives "hi" for a.md and the two bytes 0 and 1 for b.bin.
  core::FileMap out;
  const Value* given = params.find("merged");
  if (given == nullptr || !given->is_object()) return out;
  for (const auto& member : given->as_object()) {
    const Value& entry = member.value;
    // An entry that is not an object leaves both pointers null and so ends in the refusal at the
    // bottom of the loop. A "text" of the wrong type does not block a valid "base64" beside it.
    const Value* text = entry.is_object() ? entry.find("text") : nullptr;
    const Value* base64 = entry.is_object() ? entry.find("base64") : nullptr;
    if (text != nullptr && text->is_string()) {
      out[member.name] = std::string(text->as_string());
    } else if (base64 != nullptr && base64->is_string()) {
      auto bytes = contracts::base64_decode_padded(base64->as_string());
      if (!bytes) return unexpected(refused(texts::kMergedBase64));
      out[member.name] = std::move(*bytes);
    } else {
      return unexpected(refused(texts::kMergedForm));
    }
  }
  return out;
}

}  // namespace

Result<std::optional<std::string>, HostError> import_skill_md_name_fix(
    const contracts::Bundle& bundle, std::string_view requested_name) {
  const auto& entries = bundle.manifest().files();
  const auto& bytes = bundle.file_bytes();
  const std::string* skill_md = nullptr;
  // Entry i of the manifest describes element i of the bytes, so both are walked with one index,
  // and the loop ends at the shorter of the two.
  for (std::size_t i = 0; i < entries.size() && i < bytes.size(); ++i) {
    if (entries[i].path == kSkillMdPath) {
      skill_md = &bytes[i];
      break;
    }
  }
  if (skill_md == nullptr) return unexpected(refused(texts::kNoSkillMd));
  // Tested before the parse and the rename, which both take the bytes as text.
  if (!contracts::is_valid_utf8(*skill_md)) return unexpected(refused(texts::kSkillMdNotUtf8));
  const std::string install_name = core::slugify_name(requested_name);
  // The comparison is with the slug, not with the name as typed. A SKILL.md that does not parse is
  // not refused at this point: it goes on to skill_md_set_name, and new_skill_text then parses
  // what comes out.
  if (auto parsed = core::skill_md_parse(*skill_md); parsed && parsed->name == install_name) {
    return std::optional<std::string>();
  }
  KESTROM_TRY_ASSIGN(auto renamed, from_library(core::skill_md_set_name(*skill_md, install_name)));
  return std::optional<std::string>(std::move(renamed));
}

Result<void, HostError> group_collection_folder_guard(core::EngineState& engine,
                                                      const fs::path& path) {
  // A lookup that fails is returned as an error; it is not read as "not managed".
  KESTROM_TRY_ASSIGN(const bool managed,
                     from_library(core::in_active_placement(engine.store(), path)));
  if (managed) return unexpected(refused(texts::kGroupCollectionFolder));
  return {};
}

Result<void, HostError> review_confirmation_check(const PendingReview* pending,
                                                  const Value& params) {
  // Without a pending review there is nothing to confirm. This check does not judge the token, so
  // it lets the call pass.
  if (pending == nullptr) return {};
  // Folder imports are the one kind tested here; the others pass. The scan is the one kept at
  // review time, so the person confirms the findings that were shown, not those of a new scan.
  const auto* folder = std::get_if<ImportFolderReview>(&pending->review);
  if (folder == nullptr || core::sensitive_scan_is_clean(folder->sensitive)) return {};
  const Value* confirmed = params.find(texts::kConfirmSensitiveKey);
  // Only the JSON value true confirms; the string "true" or the number 1 does not.
  if (confirmed != nullptr && confirmed->is_bool() && confirmed->as_bool()) return {};
  return unexpected(host_error(service_texts::kConfirmationRequiredCode, texts::kSensitiveConfirm));
}

// ---- review.importFolder ------------------------------------------------------------------

ArmResult arm_review_import_folder(ArmContext& context, const Value& params) {
  // Nothing is written to the library here. The steps check the request, describe the import in
  // the result, and put the bundle into a pending review, from which the ImportFolderReview apply
  // later takes it.
  KESTROM_TRY_ASSIGN(const fs::path path, param_required_absolute_path(params, "path"));
  KESTROM_TRY(group_collection_folder_guard(context.engine, path));
  // A skill already in the shared library is the library's own: importing it would copy the
  // folder beside itself, or into itself for a folder inside a skill.
  if (core::in_shared_library(context.home, core::canonicalize_lenient(path))) {
    return unexpected(refused_owned(
        fmt::format(fmt::runtime(texts::kInSharedLibrary), fmt::arg("path", path.string()))));
  }
  // Read before the name is worked out, so a folder that is missing or unreadable is reported as
  // such. In the other order, a call without "name" would fail to resolve the path and answer that
  // a name is required.
  auto read = platform::read_bundle_at(path.native());
  if (!read) {
    return unexpected(refused_owned(fmt::format(fmt::runtime(texts::kFolderUnreadable),
                                                fmt::arg("path", path.string()),
                                                fmt::arg("error", read.error().message()))));
  }
  KESTROM_TRY_ASSIGN(auto requested_name, requested_name_of(params, path));
  KESTROM_TRY_ASSIGN(auto text, new_skill_text(read->bundle, requested_name));
  KESTROM_TRY_ASSIGN(const auto chosen, agents_param_parse(params));
  // Built from the slug, so the review shows the folder that will really be made, which can differ
  // from the name the person typed.
  const fs::path destination = core::shared_library_folder(context.home) / text.install_name;
  if (destination_taken(destination)) return unexpected(name_taken(text.install_name));
  KESTROM_TRY_ASSIGN(auto destination_text, path_to_json_string(destination));

  // One scan serves two uses: the result shows it to the person, and the pending review keeps it
  // for review_confirmation_check.
  core::SensitiveScan scan = core::sensitive_scan_text(read->bundle, core::kShownFindingLimit);
  // A reference into the bundle, which is moved into the pending review below. Everything taken
  // from the manifest has to be in the result before that move, and the same holds for the scan.
  const auto& manifest = read->bundle.manifest();
  Value result = Value::object();
  // find gives null for a missing member, so this line must stay after agents_param_parse, which
  // has looked at the parameter by then.
  result.set("agents", *params.find("agents"));
  result.set("bundleHash", Value::string(contracts::manifest_digest(manifest)));
  result.set("destination", std::move(destination_text));
  result.set("files", manifest_files_json(manifest));
  Value::Array ignored;
  for (auto& skipped : read->skipped) ignored.push_back(Value::string(std::move(skipped)));
  result.set("ignored", Value::array(std::move(ignored)));
  result.set("kind", Value::string("importFolder"));
  sensitive_set(result, scan);
  auto issued = context.handlers.reviews().review_issue(
      context.host, context.handlers.bound_identity(), context.handlers.wall_clock(),
      ImportFolderReview{path, std::move(requested_name), std::move(read->bundle), chosen.claude_on,
                         chosen.codex_on, std::move(scan)});
  return review_result_with_token(std::move(result), issued);
}

// ---- review.hostedImport ------------------------------------------------------------------

ArmResult arm_review_hosted_import(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(const auto inspection_id, param_required_str(params, "inspectionId"));
  PublicInspections* inspections = context.handlers.public_inspections();
  if (inspections == nullptr) {
    return unexpected(host_error(texts::kUnsupportedCode, texts::kCatalogueUnavailable));
  }
  // Three outcomes: an error is passed on, an empty value means that the inspection is not
  // finished, and otherwise the value carries the bundle and its release record.
  KESTROM_TRY_ASSIGN(auto confirmed, inspections->public_inspection_confirm(inspection_id));
  if (!confirmed) return unexpected(refused(texts::kFinishInspection));
  KESTROM_TRY_ASSIGN(const fs::path root, param_required_absolute_path(params, "root"));
  // The caller chooses the root here, whereas a folder import always lands in the shared library.
  // That is why both the root and the name below are checked.
  KESTROM_TRY(library_home_path_check(context.home, root));
  KESTROM_TRY_ASSIGN(const auto name, param_required_str(params, "name"));
  // The name must add exactly one component to the root. "." would mean the root itself, ".." its
  // parent, and with the root "/work" the name "../x" would lead to "/x". The backslash is refused
  // as well, though POSIX allows it in a file name.
  if (name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || !core::validate_destination_name(name)) {
    return unexpected(refused(texts::kPlainFolderName));
  }
  const fs::path destination = root / std::string(name);
  if (destination_taken(destination)) return unexpected(name_taken(name));
  KESTROM_TRY_ASSIGN(auto destination_text, path_to_json_string(destination));
  // As in the folder review, this refers into a bundle that is about to be moved, so the hash and
  // the file list are taken first.
  const auto& manifest = confirmed->bundle.manifest();
  Value result = Value::object();
  result.set("bundleHash", Value::string(contracts::manifest_digest(manifest)));
  result.set("destination", std::move(destination_text));
  result.set("files", manifest_files_json(manifest));
  result.set("kind", Value::string("hostedImport"));
  result.set("release", confirmed->release);
  // Comes after the checks above, so a refused request leaves no review behind in core. Core takes
  // over the bundle, and the host's own review keeps what core returned, whose review_id the apply
  // needs.
  KESTROM_TRY_ASSIGN(
      auto install, from_library(core::review_create(
                        context.engine, core::ReviewSource::in_memory(std::move(confirmed->bundle)),
                        root.string(), std::string(name))));
  auto issued = context.handlers.reviews().review_issue(
      context.host, context.handlers.bound_identity(), context.handlers.wall_clock(),
      HostedImportReview{std::move(install), std::move(confirmed->release)});
  return review_result_with_token(std::move(result), issued);
}

// ---- operation.apply ----------------------------------------------------------------------

ArmResult import_review_apply(ArmContext& context, const Value&, ImportFolderReview& review) {
  // The folder may have become part of a group collection since the review, so its path is tested
  // again. Its contents are not read again: edits made after the review are not imported.
  KESTROM_TRY(group_collection_folder_guard(context.engine, review.source));
  // The name and SKILL.md are worked out anew from the kept bundle; the review stores only the
  // requested name.
  KESTROM_TRY_ASSIGN(auto text, new_skill_text(review.bundle, review.name));
  // The kind makes the new skill's source one that an update can track.
  Value provenance = Value::object();
  provenance.set("kind", Value::string(std::string(texts::kSourceKindFolder)));
  provenance.set("source", Value::string(review.source.string()));
  return personal_skill_add(context, review.bundle, review.name, std::move(text),
                            std::move(provenance), review.claude, review.codex);
}

ArmResult import_review_apply(ArmContext& context, const Value&, GitHubImportReview& review) {
  // The review's install name takes the place of the requested name, so it passes through the same
  // slug and SKILL.md checks. The provenance is the one already in the review.
  KESTROM_TRY_ASSIGN(auto text, new_skill_text(review.bundle, review.install_name));
  return personal_skill_add(context, review.bundle, review.install_name, std::move(text),
                            review.source, review.claude, review.codex);
}

ArmResult import_review_apply(ArmContext& context, const Value&, HostedImportReview& review) {
  // The bundle and the destination are not passed, because core finds them through its own review.
  // On failure the function ends here, before any provenance is recorded.
  KESTROM_TRY_ASSIGN(auto outcome,
                     from_library(core::review_apply(context.engine, review.install.review_id)));
  Value out = Value::object();
  // The hash and the folder come from core's outcome, so the answer tells what was installed, not
  // what the review had planned.
  out.set("bundleHash", Value::string(outcome.bundle_hash));
  out.set("installed", Value::string(outcome.destination));
  out.set("publicationId", release_member(review.release, "publicationId"));
  out.set("releaseId", release_member(review.release, "releaseId"));
  // The skill is installed whatever follows; a provenance that could not be written is told,
  // not hidden, so the person knows the skill will not show where it came from.
  Value provenance = Value::object();
  provenance.set("importedAt", Value::integer(context.engine.store().now_seconds()));
  provenance.set("publicationId", release_member(review.release, "publicationId"));
  provenance.set("publisher", publisher_member(review.release, "displayName"));
  provenance.set("publisherProfile", publisher_member(review.release, "profileUrl"));
  provenance.set("releaseId", release_member(review.release, "releaseId"));
  provenance.set("source", Value::string(std::string(texts::kPublicSkillSource)));
  // Two steps chained: find the skill's record for the installed folder, then write the provenance
  // to it. When the first fails the second does not run, and either error ends up in `recorded`.
  auto recorded =
      core::skill_record_for_folder(context.engine, fs::path(outcome.destination))
          .and_then([&](const std::string& local_id) {
            return core::skill_meta_upsert(context.engine, local_id, std::move(provenance));
          });
  // The call still succeeds. "warnings" is present only in this case, and the log gets the same
  // error text.
  if (!recorded) {
    const std::string error = recorded.error().display();
    context.handlers.log(
        fmt::format(fmt::runtime(texts::kProvenanceLog), fmt::arg("error", error)));
    Value::Array warnings;
    warnings.push_back(Value::string(
        fmt::format(fmt::runtime(texts::kProvenanceNotRecorded), fmt::arg("error", error))));
    out.set("warnings", Value::array(std::move(warnings)));
  }
  return out;
}

ArmResult import_review_apply(ArmContext& context, const Value&, GroupPersonalCopyReview& review) {
  GroupPersonalCopies* copies = context.handlers.group_personal_copies();
  if (copies == nullptr) {
    return unexpected(host_error(texts::kUnsupportedCode, texts::kGroupCopiesUnavailable));
  }
  // The request kept in the review decides what is copied; the call's params have no part in it.
  KESTROM_TRY_ASSIGN(
      auto copy, copies->group_personal_copy_apply(context.engine, context.home, review.request));
  KESTROM_TRY_ASSIGN(auto installed, path_to_json_string(copy.folder));
  Value out = Value::object();
  out.set("id", Value::string(std::move(copy.local_id)));
  out.set("installed", std::move(installed));
  return out;
}

ArmResult import_review_apply(ArmContext& context, const Value& params, UpdateReview& review) {
  std::set<std::string> use_upstream = upstream_paths(params);
  KESTROM_TRY_ASSIGN(auto merged, merged_contents(params));
  // The params bring only the person's choices; the file versions they refer to are those of the
  // preview that was reviewed. The change to the tracked source goes in the same call as the
  // files.
  KESTROM_TRY_ASSIGN(auto applied, from_library(core::skill_update_from_upstream(
                                       context.engine, review.preview, std::move(use_upstream),
                                       std::move(merged), review.tracking_patch)));
  Value::Array paths;
  // These are the paths that core reports as applied, not the ones the caller asked for.
  for (auto& path : applied) paths.push_back(Value::string(std::move(path)));
  Value out = Value::object();
  out.set("applied", Value::array(std::move(paths)));
  out.set("id", Value::string(review.preview.skill));
  return out;
}

Result<Value, HostError> update_review_file_read(const UpdateReview& review, std::string_view path,
                                                 const Value& params) {
  // Only the first slash separates the side from the file: "local/docs/a.md" means the file
  // "docs/a.md" of the local side.
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return unexpected(refused(texts::kUpdateSides));
  const std::string_view side = path.substr(0, slash);
  const std::string inner(path.substr(slash + 1));
  const core::FileMap* files = nullptr;
  if (side == "local") {
    files = &review.preview.local;
  } else if (side == "upstream") {
    files = &review.preview.upstream;
  } else if (side == "base" && review.preview.baseline) {
    // When the review has no baseline, `files` stays null for "base", which then gets the same
    // answer as an unknown side or a file that is not there.
    files = &*review.preview.baseline;
  }
  const auto found = files != nullptr ? files->find(inner) : core::FileMap::const_iterator();
  // The null test has to come first: without a side, `found` is a default iterator that must not
  // be compared with any map's end.
  if (files == nullptr || found == files->end()) {
    return unexpected(refused_owned(
        fmt::format(fmt::runtime(service_texts::kNoFileInReview), fmt::arg("path", path))));
  }
  // The hash covers the whole file, not just the window returned, so it is the same for each
  // window of one file.
  return file_window_json(found->second, path, params, contracts::sha256_hex(found->second));
}

}  // namespace kestrom::host
