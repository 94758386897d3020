// review.update: a skill of the person's own library compared with the place it was copied from
// (a GitHub repository folder, a local folder, or an installed plugin's copy), answered with the
// offered changes and a review token. Nothing is written; operation.apply updates the skill.
//
// Order of the handler (the router hands it the request; no frame of rpc_dispatch runs):
//   1. under the engine lock: the skill's entry in the inventory, its checks, and its tracked
//      source (a local folder is read here already);
//   2. without the lock: the GitHub fetch, so a download never blocks other requests or the
//      scheduler;
//   3. under the lock again: the upstream check reads the skill afresh by its local id, and the
//      review is issued. Apply re-checks the folder against the preview.
#include <fmt/format.h>

#include <variant>

#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/agents/update_preview.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/skills/inventory.hpp"
#include "kestrom/core/skills/operations.hpp"
#include "kestrom/core/skills/upstream.hpp"
#include "kestrom/host/params.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "service/engine_handlers.hpp"
#include "service/import_reviews.hpp"
#include "service/import_texts.hpp"
#include "service/records.hpp"
#include "service/texts.hpp"

namespace kestrom::host {
namespace texts = import_texts;
namespace fs = std::filesystem;
using contracts::json::Value;

namespace {

// ref_valid compares this with size(), which counts bytes: 128 pass and 129 are refused. Its
// accepted characters are all ASCII, so for a valid ref bytes and characters are the same number.
constexpr std::size_t kRefMaxBytes = 128;

// A GitHub source that is named but not yet downloaded. The strings are unchecked at this point;
// tracked_source_fetch parses and validates them before the download. The last three members
// decide which shape of patch it builds.
struct GitHubTracked {
  std::string repository;
  std::string folder;
  std::string ref;
  // Set just for a duplicate of a GitHub skill. It holds the whole stored "of" object, so the
  // patch can write it back with a new commit and keep its other members.
  std::optional<Value> of;
  bool from_request = false;
  // The stored record named the repository without saying its kind (older imports did): the
  // patch then records the kind, so the record reads as GitHub's from here on.
  bool stored_without_kind = false;
};
// A folder or plugin copy whose files are already in memory, read under the first engine lock. The
// patch is empty when the stored source needs no change.
struct FolderTracked {
  core::FileMap files;
  Value record;
  std::optional<Value> patch;
};
using TrackedSource = std::variant<GitHubTracked, FolderTracked>;

// The common form of both kinds of source after the fetch. A FolderTracked has the same three
// members and is moved over without further reading.
struct Fetched {
  core::FileMap files;
  Value record;
  std::optional<Value> patch;
};

// A member's text, empty when it is missing or not a string.
std::string text_member(const Value* object, std::string_view key) {
  // A null or non-object argument is accepted, so a lookup can be chained: text_member(of, "kind")
  // gives "" when the stored record has no "of". The caller cannot tell a missing member from an
  // empty string.
  if (object == nullptr || !object->is_object()) return {};
  const Value* value = object->find(key);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

// Unlike text_member, this tells an empty string from a missing one. A true answer also proves
// that find(key) is not null, which upstream_commit and update_target_resolve rely on when they
// dereference it.
bool is_string_member(const Value* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return false;
  const Value* value = object->find(key);
  return value != nullptr && value->is_string();
}

HostError with_detail(HostError error, std::string_view key, std::string_view value) {
  // Details that are already an object are kept and extended. Absent details, or ones of another
  // type, are replaced by a new object holding just this key.
  Value details = error.details && error.details->is_object() ? *error.details : Value::object();
  details.set(std::string(key), Value::string(std::string(value)));
  error.details = std::move(details);
  return error;
}

GitHubTracked github_tracked_source_new(std::string repository, std::string_view folder,
                                        std::string ref, std::optional<Value> of,
                                        bool from_request) {
  while (!folder.empty() && folder.front() == '/') folder.remove_prefix(1);
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  // With the slashes stripped, "/skills/pdf/" becomes "skills/pdf" and "///" becomes "". The
  // empty() tests come first because front() and back() on an empty view are undefined. An absent
  // ref turns into "HEAD" here, before ref_valid, which refuses an empty one.
  if (ref.empty()) ref = "HEAD";
  // Filled by position, so the order of the members in GitHubTracked matters. stored_without_kind
  // is not listed and keeps its default of false; tracked_source_resolve sets it afterwards. The
  // folder is copied, since the view may point into a caller's temporary string.
  return GitHubTracked{std::move(repository), std::string(folder), std::move(ref), std::move(of),
                       from_request};
}

Result<core::FileMap, HostError> source_folder_snapshot(const fs::path& path) {
  // A relative path is refused because it would be resolved against the host process's working
  // directory, which has nothing to do with the caller.
  if (!path.is_absolute() || !platform::path_is_folder_following(path.native())) {
    return unexpected(with_detail(
        host_error_owned_message(
            std::string(texts::kNotFoundCode),
            fmt::format(fmt::runtime(texts::kNotAFolder), fmt::arg("path", path.string()))),
        "sourceKind", texts::kSourceKindFolder));
  }
  KESTROM_TRY_ASSIGN(auto read, from_library(core::update_tree_read(path)));
  return std::move(read.first);
}

// A local folder tracked by its path: the record names it, and a request's path is kept as the
// skill's source with its kind, so the next update finds it again.
Result<FolderTracked, HostError> folder_tracked(const std::string& path, bool from_request) {
  KESTROM_TRY_ASSIGN(auto files, source_folder_snapshot(fs::path(path)));
  KESTROM_TRY_ASSIGN(auto path_text, path_to_json_string(fs::path(path)));
  Value record = Value::object();
  record.set("kind", Value::string(std::string(texts::kSourceKindFolder)));
  record.set("path", std::move(path_text));
  std::optional<Value> patch;
  // Only a path from the request yields a patch. For a stored folder the skill's source already
  // names this path, so there is nothing to record.
  if (from_request) {
    Value replace = Value::object();
    replace.set("kind", Value::string(std::string(texts::kSourceKindFolder)));
    // The member must be called "source", not "path" as in the record above:
    // tracked_source_resolve reads a stored folder's location from "source" when the kind is
    // folder.
    replace.set("source", Value::string(path));
    Value out = Value::object();
    out.set("replace", std::move(replace));
    patch = std::move(out);
  }
  return FolderTracked{std::move(files), std::move(record), std::move(patch)};
}

bool plugin_usable(const core::ManagedSkill& entry) {
  return entry.availability == "enabledPlugin" || entry.availability == "configuredPlugin";
}

// Finds the installed copy of the plugin skill this one was duplicated from. An entry matches when
// its plugin id equals the selector and the last component of its folder equals the stored folder
// name, so the plugin may have moved to another parent directory since.
Result<TrackedSource, HostError> plugin_tracked(const core::ManagedSkillInventory& inventory,
                                                const Value& of) {
  const std::string selector = text_member(&of, "selector");
  const std::string folder = text_member(&of, "folder");
  std::vector<const core::ManagedSkill*> candidates;
  for (const auto& entry : inventory.skills) {
    if (!entry.plugin || !entry.plugin->is_object()) continue;
    const Value* id = entry.plugin->find("id");
    if (id == nullptr || !id->is_string() || id->as_string() != selector) continue;
    if (std::filesystem::path(entry.folder).filename().string() != folder) continue;
    // Pointers into inventory.skills, which stay valid because the inventory is const here and
    // outlives the call.
    candidates.push_back(&entry);
  }
  std::vector<const core::ManagedSkill*> usable;
  for (const auto* entry : candidates) {
    if (plugin_usable(*entry)) usable.push_back(entry);
  }
  const core::ManagedSkill* chosen = nullptr;
  // One usable copy wins even beside unusable ones: three matches with one enabled choose the
  // enabled one. Without a usable copy, a single match is still taken, no match is "not found",
  // and several are ambiguous. Two or more usable copies are ambiguous as well, since nothing here
  // ranks them.
  if (usable.size() == 1) {
    chosen = usable.front();
  } else if (usable.empty() && candidates.empty()) {
    return unexpected(with_detail(host_error(texts::kNotFoundCode, texts::kPluginNotInstalled),
                                  "sourceKind", texts::kSourceKindPlugin));
  } else if (usable.empty() && candidates.size() == 1) {
    chosen = candidates.front();
  } else {
    return unexpected(refused(texts::kPluginAmbiguous));
  }
  KESTROM_TRY_ASSIGN(auto files, source_folder_snapshot(chosen->folder));
  KESTROM_TRY_ASSIGN(auto path_text, path_to_json_string(chosen->folder));
  Value record = Value::object();
  record.set("folder", Value::string(folder));
  record.set("kind", Value::string(std::string(texts::kSourceKindPlugin)));
  record.set("path", std::move(path_text));
  record.set("selector", Value::string(selector));
  // No patch: the stored "of" finds the plugin by selector and folder, and both are unchanged. The
  // path in the record tells the client which copy was read.
  return TrackedSource{FolderTracked{std::move(files), std::move(record), std::nullopt}};
}

Result<TrackedSource, HostError> tracked_source_resolve(
    const core::ManagedSkill& entry, const core::ManagedSkillInventory& inventory,
    const Value* source_param) {
  // A source in the request wins over the stored one, and a repository wins over a path when both
  // are given. Passing true makes the resulting patch replace the skill's stored source.
  if (is_string_member(source_param, "repository")) {
    return TrackedSource{github_tracked_source_new(
        text_member(source_param, "repository"), text_member(source_param, "folder"),
        text_member(source_param, "ref"), std::nullopt, true)};
  }
  if (is_string_member(source_param, "path")) {
    KESTROM_TRY_ASSIGN(auto folder, folder_tracked(text_member(source_param, "path"), true));
    return TrackedSource{std::move(folder)};
  }
  const Value* stored = entry.source ? &*entry.source : nullptr;
  const Value* kind = stored != nullptr && stored->is_object() ? stored->find("kind") : nullptr;
  const std::string_view k =
      kind != nullptr && kind->is_string() ? kind->as_string() : std::string_view();
  // A record with a repository and no kind is a GitHub import's, as older imports stored it.
  const bool github_without_kind =
      (kind == nullptr || !kind->is_string()) && is_string_member(stored, "repository");
  if (k == texts::kSourceKindGitHub || github_without_kind) {
    GitHubTracked tracked =
        github_tracked_source_new(text_member(stored, "repository"), text_member(stored, "folder"),
                                  text_member(stored, "ref"), std::nullopt, false);
    tracked.stored_without_kind = github_without_kind;
    return TrackedSource{std::move(tracked)};
  }
  if (k == texts::kSourceKindFolder) {
    const std::string path = text_member(stored, "source");
    // A stored value that is empty or does not start with "/" falls through to the untracked error
    // at the end, so the person is told there is no source instead of that a folder was not found.
    if (!path.empty() && path.front() == '/') {
      KESTROM_TRY_ASSIGN(auto folder, folder_tracked(path, false));
      return TrackedSource{std::move(folder)};
    }
  }
  if (k == "duplicate") {
    // stored is not null here, because k is non-empty only when stored is an object. In the same
    // way a matching of_kind proves that "of" is an object, which makes *of below valid. A
    // duplicate of another kind, such as a local folder, ends as untracked.
    const Value* of = stored->find("of");
    const std::string of_kind = text_member(of, "kind");
    if (of_kind == texts::kSourceKindGitHub) {
      return TrackedSource{github_tracked_source_new(text_member(of, "repository"),
                                                     text_member(of, "folder"),
                                                     text_member(of, "ref"), *of, false)};
    }
    if (of_kind == texts::kSourceKindPlugin) return plugin_tracked(inventory, *of);
  }
  return unexpected(host_error(texts::kUntrackedCode, texts::kUntracked));
}

HostError untracked_to_no_source(HostError error) {
  // Other errors pass unchanged. The untracked code stays inside this file's resolving step: the
  // client gets invalid_input with a reason it can branch on, and the message is kept.
  if (error.code != texts::kUntrackedCode) return error;
  error.code = std::string(service_texts::kInvalidInput);
  return with_detail(std::move(error), "reason", texts::kReasonNoSource);
}

HostError github_not_found_tagged(HostError error) {
  if (error.code != texts::kNotFoundCode) return error;
  return with_detail(std::move(error), "sourceKind", texts::kSourceKindGitHub);
}

bool ascii_alnum(char c) {
  // Plain comparisons, so the locale has no say and a negative char is harmless, whereas
  // std::isalnum is undefined for one. Bytes of multi-byte UTF-8 characters are refused.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// 1 to 128 characters, a letter or digit first, then letters, digits, "-", "." and "_", and no
// "..". No "/": a branch with one cannot be tracked (the product's limit).
bool ref_valid(std::string_view ref) {
  // "v1.2.0" passes. "-x" and ".x" fail on their first character, "feature/x" fails in the loop,
  // and "a..b" gets through the loop but fails the last test. The empty test must precede front().
  if (ref.empty() || ref.size() > kRefMaxBytes || !ascii_alnum(ref.front())) return false;
  for (char c : ref) {
    if (!ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return ref.find("..") == std::string_view::npos;
}

// Runs without the engine lock, so it works only on what it is given and must not reach for engine
// state. The source is taken by value for the same reason: it owns its strings and files.
Result<Fetched, HostError> tracked_source_fetch(GitHubTreeFetch* github, TrackedSource tracked) {
  if (auto* folder = std::get_if<FolderTracked>(&tracked)) {
    return Fetched{std::move(folder->files), std::move(folder->record), std::move(folder->patch)};
  }
  auto& source = std::get<GitHubTracked>(tracked);
  // Tested after the folder case, so a host without a GitHub client can still review updates from
  // local folders and plugins.
  if (github == nullptr) {
    return unexpected(host_error(texts::kUnsupportedCode, texts::kGitHubUnavailable));
  }
  KESTROM_TRY_ASSIGN(auto repository, github->github_repository_url_parse(source.repository));
  // Applies to stored values as well as to the request's, before either reaches the download or
  // the source text built below.
  if (!github->github_folder_path_valid(source.folder) || !ref_valid(source.ref)) {
    return unexpected(refused(texts::kTrackedInvalid));
  }
  auto tree = github->github_skill_tree_fetch(repository, source.folder, source.ref);
  if (!tree) return unexpected(github_not_found_tagged(std::move(tree.error())));

  Value record = Value::object();
  record.set("folder", Value::string(source.folder));
  record.set("kind", Value::string(std::string(texts::kSourceKindGitHub)));
  record.set("ref", Value::string(source.ref));
  // The parsed address is used and not the text as given, so the record and a replacing patch name
  // the repository in one form.
  record.set("repository", Value::string(repository.address));
  Value patch = Value::object();
  // Three shapes of patch. A duplicate gets its "of" object back with the new commit, a request's
  // source gets a whole "replace" object, and an ordinary import gets just "commit". The first two
  // exclude each other, because a source from the request is built without "of".
  if (source.of) {
    Value of = *source.of;
    of.set("commit", Value::string(tree->commit));
    patch.set("of", std::move(of));
  } else if (source.from_request) {
    Value replace = Value::object();
    replace.set("commit", Value::string(tree->commit));
    replace.set("folder", Value::string(source.folder));
    // The kind keeps the new source one the next update tracks.
    replace.set("kind", Value::string(std::string(texts::kSourceKindGitHub)));
    replace.set("ref", Value::string(source.ref));
    replace.set("repository", Value::string(repository.address));
    // For ref "main" and folder "skills/pdf" this is the address followed by
    // "/tree/main/skills/pdf".
    replace.set("source",
                Value::string(repository.address + "/tree/" + source.ref + "/" + source.folder));
    patch.set("replace", std::move(replace));
  } else {
    patch.set("commit", Value::string(tree->commit));
    if (source.stored_without_kind) {
      patch.set("kind", Value::string(std::string(texts::kSourceKindGitHub)));
    }
  }
  return Fetched{std::move(tree->files), std::move(record), std::move(patch)};
}

// The first string among the patch's "commit", "of"."commit" and "replace"."commit".
Value upstream_commit(const std::optional<Value>& patch) {
  // Folders and plugins have no commit. Without a patch the default Value is returned at once; a
  // folder named in the request has a "replace" without "commit" and reaches the same default at
  // the end.
  if (!patch) return Value();
  if (is_string_member(&*patch, "commit")) return *patch->find("commit");
  for (std::string_view key : {"of", "replace"}) {
    const Value* inner = patch->find(key);
    if (is_string_member(inner, "commit")) return *inner->find("commit");
  }
  return Value();
}

// What the first hold of the engine lock works out.
struct UpdateTarget {
  // Copied out of the inventory, which is gone once update_target_resolve returns. The whole
  // struct owns its data, so it can be carried across the stretch where the engine lock is free.
  std::string local_id;
  bool personal_copy = false;
  TrackedSource tracked;
};

Result<UpdateTarget, HostError> update_target_resolve(core::EngineState& engine,
                                                      const fs::path& home, std::string_view id,
                                                      const Value* source_param) {
  // The caller must hold the engine lock, as this lists the skills from the live engine state.
  KESTROM_TRY_ASSIGN(auto inventory, from_library(core::managed_skills_list(engine, home)));
  const core::ManagedSkill* entry = nullptr;
  for (const auto& skill : inventory.skills) {
    if (skill.id == id) {
      entry = &skill;
      break;
    }
  }
  if (entry == nullptr) {
    return unexpected(
        refused_owned(fmt::format(fmt::runtime(texts::kNoSkill), fmt::arg("id", id))));
  }
  // Tested before identity and source, so a managed skill is reported as managed even when it has
  // no source either.
  if (entry->managed != "none") {
    return unexpected(with_detail(refused(texts::kUpdateManaged), "reason", texts::kReasonManaged));
  }
  if (!entry->local_id) return unexpected(refused(texts::kNoIdentity));
  // The && chain guards each dereference: the source must exist, then hold "personalCopy" as a
  // string, and only then is it compared with the marker. A skill without a source is simply not a
  // personal copy.
  const bool personal_copy =
      entry->source && is_string_member(&*entry->source, "personalCopy") &&
      entry->source->find("personalCopy")->as_string() == core::kPersonalCopyMarker;
  auto tracked = tracked_source_resolve(*entry, inventory, source_param);
  if (!tracked) return unexpected(untracked_to_no_source(std::move(tracked.error())));
  if (auto* folder = std::get_if<FolderTracked>(&*tracked)) {
    // A plugin's copy is a FolderTracked too, so the variant alone does not separate them. The
    // record's kind does, and the guard applies to plain folders only.
    if (text_member(&folder->record, "kind") == texts::kSourceKindFolder) {
      KESTROM_TRY(
          group_collection_folder_guard(engine, fs::path(text_member(&folder->record, "path"))));
    }
  }
  return UpdateTarget{*entry->local_id, personal_copy, std::move(*tracked)};
}

}  // namespace

Result<Value, HostError> EngineHandlers::handle_review_update(HostState& state,
                                                              const Value& params) {
  KESTROM_TRY_ASSIGN(const auto id, param_required_str(params, "id"));
  const Value* source = params.find("source");
  // A "source" that is not an object counts as absent, so the stored source is used and no error
  // is raised.
  if (source != nullptr && !source->is_object()) source = nullptr;

  // Declared outside the locked block because the result must outlive it, and optional because it
  // has no value until the skill is resolved.
  std::optional<UpdateTarget> target;
  {
    const std::lock_guard engine(state.engine_lock);
    library_account_check(state);
    if (state.engine.state == nullptr) {
      return unexpected(host_error(service_texts::kInternal, service_texts::kEngineNotOpen));
    }
    KESTROM_TRY_ASSIGN(auto resolved,
                       update_target_resolve(*state.engine.state, state.library_home, id, source));
    target.emplace(std::move(resolved));
  }
  // The download runs with the engine free.
  KESTROM_TRY_ASSIGN(auto fetched,
                     tracked_source_fetch(github_trees(), std::move(target->tracked)));

  const std::lock_guard engine(state.engine_lock);
  // Account check and null test are repeated because other requests may have run during the
  // download. Nothing learned about the engine in the first hold, its pointer included, may be
  // assumed to hold now.
  library_account_check(state);
  if (state.engine.state == nullptr) {
    return unexpected(host_error(service_texts::kInternal, service_texts::kEngineNotOpen));
  }
  KESTROM_TRY_ASSIGN(auto preview,
                     from_library(core::upstream_validate(*state.engine.state, target->local_id,
                                                          std::move(fetched.files), {})));
  Value::Array changes;
  // The changes are turned into JSON before the preview is moved into the UpdateReview below.
  // Reading preview.changes after that move would find a moved-from object.
  for (const auto& change : preview.changes) {
    changes.push_back(core::update_preview_entry_json(core::update_preview_file(change)));
  }
  Value result = Value::object();
  result.set("changes", Value::array(std::move(changes)));
  result.set("hasBaseline", Value::boolean(preview.baseline.has_value()));
  // The local id, which may differ from the id in the request: that one was matched against the
  // inventory's own ids.
  result.set("id", Value::string(target->local_id));
  result.set("kind", Value::string("update"));
  result.set("personalCopy", Value::boolean(target->personal_copy));
  result.set("source", std::move(fetched.record));
  // Must come before review_issue, which takes the patch by move.
  result.set("upstreamCommit", upstream_commit(fetched.patch));
  // Issued while the lock from the second hold is still held, so no other holder of the lock can
  // change the engine between the check and the token. The review keeps both the preview and the
  // patch, while the answer carries only the changes and the commit.
  auto issued = reviews().review_issue(state, bound_identity(), wall_clock(),
                                       UpdateReview{std::move(preview), std::move(fetched.patch)});
  return review_result_with_token(std::move(result), issued);
}

}  // namespace kestrom::host
