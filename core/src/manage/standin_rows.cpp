/*
 * Records skills, their files and identity events in the state store, and turns files read from
 * disk into captures and bundles. skill_files_capture prepares what skill_record_upsert stores,
 * and the upsert then hands the file list to skill_files_replace under the id it settled on. The
 * row writers open no transaction of their own, so a caller that needs several writes to succeed
 * or fail together has to provide one. The remaining functions check folders, translate platform
 * errors and write a bundle out to a new folder.
 */
#include "manage/standin_rows.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/entry.hpp"

namespace kestrom::core::standin {

// The view refers to a string literal, so it stays valid for the whole run of the program.
std::string_view unknown_identity_text() { return "-"; }

Result<std::string, LibraryError> skill_record_upsert(StateStore& store, std::string_view root_id,
                                                      std::string_view name,
                                                      const SkillCapture& capture,
                                                      const std::optional<std::string>& bundle_hash,
                                                      std::string_view origin) {
  const std::int64_t now = store.now_seconds();
  // Used only if the row is new. On a conflict the update leaves local_id and created_at alone, so
  // a skill keeps its id across repeated upserts.
  const std::string fresh = contracts::new_random_id(store.random());
  auto inserted = store.execute(
      "INSERT INTO skills (local_id, root_id, name, identity, bundle_hash, origin, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7) ON CONFLICT (root_id, name) DO UPDATE "
      "SET identity = excluded.identity, bundle_hash = excluded.bundle_hash, origin = "
      "excluded.origin, updated_at = excluded.updated_at",
      {SqlValue(fresh), SqlValue(root_id), SqlValue(name), SqlValue(capture.identity),
       SqlValue(bundle_hash), SqlValue(origin), SqlValue(now)});
  if (!inserted) return unexpected(std::move(inserted).error());
  // The id has to be read back, because after a conflict the stored one differs from the fresh
  // one.
  auto row = store.query_row("SELECT local_id FROM skills WHERE root_id = ?1 AND name = ?2",
                             {SqlValue(root_id), SqlValue(name)});
  if (!row) return unexpected(std::move(row).error());
  // The statement before has just written this row, so finding none is reported as an internal
  // error and not as an unknown skill.
  if (!*row) return unexpected(internal_error_from_sql("query returned no rows"));
  auto id = (*row)->text(0);
  if (!id) return unexpected(std::move(id).error());
  if (auto r = skill_files_replace(store, *id, capture.files); !r) {
    return unexpected(std::move(r).error());
  }
  return std::move(*id);
}

// Replaces the whole set: the old rows go first, then the given files are inserted. An empty list
// leaves the skill with no file rows. An error stops the loop at once, with the delete and the
// earlier inserts already executed.
Result<void, LibraryError> skill_files_replace(StateStore& store, std::string_view local_id,
                                               const std::vector<SkillFileRecord>& files) {
  if (auto r = store.execute("DELETE FROM skill_files WHERE local_id = ?1", {SqlValue(local_id)});
      !r) {
    return r;
  }
  auto insert = store.prepare(
      "INSERT INTO skill_files (local_id, path, identity, executable) VALUES (?1, ?2, ?3, ?4)");
  if (!insert) return unexpected(std::move(insert).error());
  for (const auto& file : files) {
    // One prepared statement serves the whole list, so it is reset before the next file's values
    // are bound.
    insert->reset();
    if (auto r = insert->bind({SqlValue(local_id), SqlValue(file.path), SqlValue(file.identity),
                               SqlValue(file.executable)});
        !r) {
      return r;
    }
    if (auto r = insert->step(); !r) return unexpected(std::move(r).error());
  }
  return {};
}

Result<void, LibraryError> identity_event_record(StateStore& store, std::string_view subject,
                                                 std::string_view kind,
                                                 std::optional<std::string_view> old_value,
                                                 std::optional<std::string_view> new_value) {
  return store.execute(
      "INSERT INTO identity_events (subject, kind, old_value, new_value, at) VALUES (?1, ?2, ?3, "
      "?4, ?5)",
      {SqlValue(subject), SqlValue(kind), SqlValue(old_value), SqlValue(new_value),
       SqlValue(store.now_seconds())});
}

// Pairs files and flags by position, so both lists must be in the same order. Identities are
// stored as formatted text, the form that file_identity_parse reads back.
SkillCapture skill_files_capture(const platform::FileIdentity& folder,
                                 const std::vector<platform::SkillFile>& files,
                                 const std::vector<bool>& flags) {
  SkillCapture capture{platform::file_identity_format(folder), {}};
  // The shorter list sets the count, which keeps both indexes in range: three files with two flags
  // give two records.
  const std::size_t n = std::min(files.size(), flags.size());
  capture.files.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    capture.files.push_back(
        {files[i].path, platform::file_identity_format(files[i].identity), flags[i]});
  }
  return capture;
}

// Copies paths and bytes, so the caller's files stay usable afterwards. A set of files that the
// bundle code rejects comes back as an input error with its message.
Result<contracts::Bundle, LibraryError> bundle_from_entries(
    const std::vector<platform::SkillFile>& files, const std::vector<bool>& flags) {
  std::vector<contracts::BundleFile> input;
  const std::size_t n = std::min(files.size(), flags.size());
  input.reserve(n);
  for (std::size_t i = 0; i < n; ++i) input.push_back({files[i].path, files[i].bytes, flags[i]});
  auto bundle = contracts::bundle_from_files(std::move(input));
  if (!bundle) return unexpected(LibraryError::input(contracts::bundle_error_message(bundle.error())));
  return std::move(*bundle);
}

Result<bool, LibraryError> folder_has_skill_md(const platform::RootHandle& root,
                                               std::string_view name) {
  // Empty and dot-prefixed names are answered without touching the disk.
  if (name.empty() || name.front() == '.') return false;
  auto kind = platform::entry_stat(root, std::string(name) + "/SKILL.md");
  if (!kind) return unexpected(library_error_from_platform(kind.error()));
  // The stat result has two layers: an error was returned above, and an empty value means there is
  // no such entry. A SKILL.md of another kind than File also gives false.
  return *kind && **kind == platform::EntryKind::File;
}

// Singles out an unsupported path so that the user sees which entry to remove; other errors take
// the general conversion. The bundle error is tested for presence before its kind is read.
LibraryError skill_read_error_from_platform(const platform::PlatformError& error) {
  if (error.kind() == platform::PlatformErrorKind::Bundle && error.bundle_error() &&
      error.bundle_error()->kind == contracts::BundleErrorKind::UnsupportedPath) {
    return LibraryError::refused(
        refusal::kUnsupportedEntry,
        fmt::format("Can't sync: {} isn't supported. Remove it or move the skill.",
                    error.bundle_error()->path));
  }
  return library_error_from_platform(error);
}

// An empty result means there is no objection. Roots of another kind are never refused here, while
// for a managed root a recorded identity that cannot be parsed is treated like a different folder
// and refused.
std::optional<LibraryError> managed_root_replacement_refusal(std::string_view kind,
                                                             const platform::FileIdentity& found,
                                                             std::string_view recorded) {
  if (kind != "managed") return std::nullopt;
  auto parsed = platform::file_identity_parse(recorded);
  if (parsed && platform::file_identity_equal(*parsed, found)) return std::nullopt;
  return LibraryError::conflict(
      "Kestrom manages this folder for group skills, so a replacement can't be accepted for it. "
      "It was left as it is.");
}

namespace {
// For Io and InUse the bare cause is enough, because the write helper below puts the path in front
// itself; other kinds need their full message.
std::string cause_text(const platform::PlatformError& error) {
  using K = platform::PlatformErrorKind;
  if (error.kind() == K::Io || error.kind() == K::InUse) return error.cause().text();
  return error.message();
}
}  // namespace

Result<void, LibraryError> bundle_write_folder(const contracts::Bundle& bundle,
                                               const std::filesystem::path& destination) {
  const std::string dest = destination.string();
  // mkdir fails if anything already exists at the destination, so an export never mixes with older
  // content. It creates one level only, so the parent must exist. errno is read before any other
  // call can change it.
  if (::mkdir(dest.c_str(), 0755) != 0) {
    return unexpected(LibraryError::input(
        fmt::format("{} (must not exist yet): {}", dest, platform::Cause::os(errno).text())));
  }
  auto root = platform::root_open(dest);
  if (!root) return unexpected(LibraryError::internal(root.error().message()));
  // Has to exist before the first files/<n> entry is written.
  if (auto r = platform::create_dir(*root, "files"); !r) {
    return unexpected(LibraryError::internal(cause_text(r.error())));
  }
  // Sorts failures by the step that failed: not being able to create the file is an input error,
  // while a failure in a later step is internal.
  auto write = [&](const std::string& rel, const std::string& bytes) -> Result<void, LibraryError> {
    auto r = platform::write_new_file_mode(*root, rel, bytes, false);
    if (r) return {};
    std::string message = fmt::format("{}/{}: {}", dest, rel, cause_text(r.error()));
    if (r.error().op() == platform::op::kCreate) return unexpected(LibraryError::input(message));
    return unexpected(LibraryError::internal(message));
  };
  if (auto r = write("manifest.json", contracts::manifest_write_canonical(bundle.manifest())); !r) {
    return r;
  }
  const auto& files = bundle.file_bytes();
  // Files are named by their position in file_bytes, so the third is files/2, and their real paths
  // do not appear in the folder layout. The first failure ends the export and leaves what was
  // written in place, so a retry needs another destination or a removed folder.
  for (std::size_t n = 0; n < files.size(); ++n) {
    if (auto r = write("files/" + std::to_string(n), files[n]); !r) return r;
  }
  return {};
}

}  // namespace kestrom::core::standin
