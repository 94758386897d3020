// The rows of `skills`, `skill_file_records` and `identity_events` that the library operations
// write inside their transactions, and the helpers they share (witness capture, bundles, exports).
#include "kestrom/core/state/library_rows.hpp"

#include <algorithm>

#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/core/state/shared_texts.hpp"
#include "kestrom/core/state/sql_rows.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/entry.hpp"
#include "library/texts.hpp"

namespace kestrom::core {

namespace {

// Stands in a witness column where no identity is vouched for. It does not parse as an identity,
// so a row holding it matches no folder on disk.
constexpr std::string_view kUnknownIdentity = "-";
constexpr std::string_view kManagedKind = "managed";
constexpr std::string_view kManifestFile = "manifest.json";
constexpr std::string_view kFilesFolder = "files";

struct SkillOrdinalRow {
  std::int64_t ordinal = 0;
};
inline constexpr auto kSkillOrdinalRow =
    sql_row_shape<SkillOrdinalRow>(sql_column("ordinal", &SkillOrdinalRow::ordinal));

struct SkillKeysRow {
  std::string local_id;
  std::int64_t ordinal = 0;
};
inline constexpr auto kSkillKeysRow = sql_row_shape<SkillKeysRow>(
    sql_column("local_id", &SkillKeysRow::local_id), sql_column("ordinal", &SkillKeysRow::ordinal));

// The skill's file rows, keyed by its ordinal, in place of those it had.
Result<void, LibraryError> skill_files_replace_at_ordinal(
    StateStore& store, std::int64_t ordinal, const std::vector<SkillFileRecord>& files) {
  // Deleting first drops the rows of files that are no longer listed. An empty list therefore
  // leaves the skill with no file rows at all.
  KESTROM_TRY(store.execute("DELETE FROM skill_file_records WHERE skill_ordinal = ?1", {ordinal}));
  // The store's cached statement: a listing that adopts many folders prepares it once.
  for (const SkillFileRecord& file : files) {
    KESTROM_TRY(
        store.execute("INSERT INTO skill_file_records (skill_ordinal, path, identity, executable) "
                      "VALUES (?1, ?2, ?3, ?4)",
                      {ordinal, file.path, file.identity, file.executable}));
  }
  return {};
}

// "<path>: <system text>" for a failure while writing the export folder.
std::string export_failure(const std::filesystem::path& path,
                           const platform::PlatformError& error) {
  return library_texts::export_write_failed(path.string(), state_texts::platform_cause_text(error));
}

// Writes one new file of the export; a failure to create it is Input, to write or flush it
// Internal.
Result<void, LibraryError> export_file(const platform::RootHandle& root, std::string_view relative,
                                       const std::filesystem::path& shown, std::string_view bytes) {
  auto written = platform::write_new_file(root, relative, bytes);
  if (written) return {};
  const platform::PlatformError& error = written.error();
  // Unsafe counts as Input whichever operation reported it; for other kinds the operation that
  // failed decides, so a failed write after a successful create is Internal.
  if (error.op() == platform::op::kCreate || error.kind() == platform::PlatformErrorKind::Unsafe) {
    return unexpected(LibraryError::input(export_failure(shown, error)));
  }
  return unexpected(LibraryError::internal(export_failure(shown, error)));
}

}  // namespace

std::string_view unknown_identity_text() { return kUnknownIdentity; }

// Writes the skill's row and its file rows and returns the row's local_id. It runs several
// statements without opening a transaction, so the caller's transaction must hold them together;
// otherwise a failure after the upsert would pair the new identity with the old files.
Result<std::string, LibraryError> skill_record_upsert(StateStore& store, std::string_view root_id,
                                                      std::string_view name,
                                                      const SkillCapture& capture,
                                                      const std::optional<std::string>& bundle_hash,
                                                      std::string_view origin) {
  const std::int64_t now = store.now_seconds();
  const std::string fresh_id = contracts::new_random_id(store.random());
  // A conflict on root_id and name updates the existing row, whose local_id and created_at stay as
  // they were, and fresh_id is then discarded. Capturing the same skill twice thus returns the
  // same id both times, which is why the id is read back below instead of returning fresh_id.
  KESTROM_TRY(store.execute(
      "INSERT INTO skills (local_id, root_id, name, identity, bundle_hash, origin, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7) "
      "ON CONFLICT (root_id, name) DO UPDATE SET identity = excluded.identity, "
      "bundle_hash = excluded.bundle_hash, origin = excluded.origin, "
      "updated_at = excluded.updated_at",
      {fresh_id, root_id, name, capture.identity, bundle_hash, origin, now}));
  // Both keys of the row written, new or updated, in one look: the id its owner knows it by, and
  // the ordinal that keys its files. (A RETURNING clause on the upsert costs more than this look:
  // SQLite gathers the rows it returns in a table of their own.)
  KESTROM_TRY_ASSIGN(
      auto row,
      sql_row_query(store, kSkillKeysRow,
                    "SELECT local_id, ordinal FROM skills WHERE root_id = ?1 AND name = ?2",
                    {root_id, name}));
  if (!row) return unexpected(internal_error_from_sql(library_texts::kSkillRowVanished));
  KESTROM_TRY(skill_files_replace_at_ordinal(store, row->ordinal, capture.files));
  return std::move(row->local_id);
}

// For callers that know only the skill's local_id, such as root_replacement_accept. An id without
// a row is an Internal error, so file rows are not written for a skill that does not exist.
Result<void, LibraryError> skill_files_replace(StateStore& store, std::string_view local_id,
                                               const std::vector<SkillFileRecord>& files) {
  // The files are keyed by their skill's ordinal, read once here rather than once per row.
  KESTROM_TRY_ASSIGN(auto skill,
                     sql_row_query(store, kSkillOrdinalRow,
                                   "SELECT ordinal FROM skills WHERE local_id = ?1", {local_id}));
  if (!skill) return unexpected(internal_error_from_sql(library_texts::kSkillFilesWithoutSkill));
  return skill_files_replace_at_ordinal(store, skill->ordinal, files);
}

// Either value may be absent, which stores NULL: a moved root records its old and new path, while
// a placement released to the library records only a new value.
Result<void, LibraryError> identity_event_record(StateStore& store, std::string_view subject,
                                                 std::string_view kind,
                                                 const std::optional<std::string>& old_value,
                                                 const std::optional<std::string>& new_value) {
  return store.execute(
      "INSERT INTO identity_events (subject, kind, old_value, new_value, at) "
      "VALUES (?1, ?2, ?3, ?4, ?5)",
      {subject, kind, old_value, new_value, store.now_seconds()});
}

// Builds the record form of a skill from what was read: the folder's identity as text, then one
// entry per file with its path, identity text and flag. The flags must be in the order of the
// files, because they are paired by index.
SkillCapture skill_files_capture(const platform::FileIdentity& folder,
                                 const std::vector<platform::SkillFile>& files,
                                 const std::vector<bool>& executable) {
  SkillCapture capture;
  capture.identity = platform::file_identity_format(folder);
  // The shorter list sets the length, which keeps the indexing in bounds: five files with four
  // flags give four records.
  const std::size_t count = std::min(files.size(), executable.size());
  capture.files.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    capture.files.push_back(
        {files[i].path, platform::file_identity_format(files[i].identity), executable[i]});
  }
  return capture;
}

// Pairs files and flags by index as skill_files_capture does, so that both describe the same set
// when given the same lists. The file bytes are copied, as the caller still needs the files
// afterwards.
Result<contracts::Bundle, LibraryError> bundle_from_entries(
    const std::vector<platform::SkillFile>& files, const std::vector<bool>& executable) {
  const std::size_t count = std::min(files.size(), executable.size());
  std::vector<contracts::BundleFile> entries;
  entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    entries.push_back({files[i].path, files[i].bytes, executable[i]});
  }
  auto bundle = contracts::bundle_from_files(std::move(entries));
  // A set of files that cannot form a bundle is reported as Input, with the bundle's own message.
  if (!bundle)
    return unexpected(LibraryError::input(contracts::bundle_error_message(bundle.error())));
  return std::move(*bundle);
}

Result<bool, LibraryError> folder_has_skill_md(const platform::RootHandle& root,
                                               std::string_view name) {
  // Hidden and empty names are answered without touching the disk. An empty name would otherwise
  // make the path "/SKILL.md".
  if (name.empty() || name.front() == '.') return false;
  const std::string path = std::string(name) + "/SKILL.md";
  KESTROM_TRY_ASSIGN(auto kind,
                     platform::entry_stat(root, path).transform_error(library_error_from_platform));
  // Only a plain file counts, so a directory named SKILL.md gives false. A failed stat is returned
  // as an error and is not read as false.
  return kind == platform::EntryKind::File;
}

LibraryError skill_read_error_from_platform(const platform::PlatformError& error) {
  const contracts::BundleError* bundle = error.bundle_error();
  // One bundle failure, an unsupported path, becomes a refusal that names the offending entry. The
  // pointer is tested before its kind is read, and the other errors take the general conversion.
  if (error.kind() == platform::PlatformErrorKind::Bundle && bundle != nullptr &&
      bundle->kind == contracts::BundleErrorKind::UnsupportedPath) {
    return LibraryError::refused(refusal::kUnsupportedEntry,
                                 library_texts::unsupported_entry(bundle->path));
  }
  return library_error_from_platform(error);
}

// Returns the refusal to report, or nothing when the root may go on. Only managed roots are held
// to their recorded folder; for other kinds the caller decides about a replacement.
std::optional<LibraryError> managed_root_replacement_refusal(std::string_view root_kind,
                                                             const platform::FileIdentity& found,
                                                             std::string_view recorded_identity) {
  if (root_kind != kManagedKind) return std::nullopt;
  const std::optional<platform::FileIdentity> recorded =
      platform::file_identity_parse(recorded_identity);
  // A recorded identity that does not parse cannot prove the folder is the same one, so a managed
  // root holding such a text is refused too.
  if (recorded && platform::file_identity_equal(*recorded, found)) return std::nullopt;
  return LibraryError::conflict(std::string(library_texts::kManagedReplacementRefused));
}

std::optional<std::size_t> skill_md_position(const std::vector<contracts::WireEntry>& entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The match is exact and covers the bundle's top level only: "docs/SKILL.md" and "skill.md"
    // are passed over.
    if (entries[i].path == "SKILL.md") return i;
  }
  return std::nullopt;
}

// Writes the bundle as a new folder holding manifest.json and a files folder with numbered
// entries. The destination itself must not exist, while its parent must. A failure returns at
// once, and what was written before it stays on disk.
Result<void, LibraryError> bundle_write_folder(const contracts::Bundle& bundle,
                                               const std::filesystem::path& destination) {
  // "out/" names the new folder "out": with the empty last component left on, the parent would be
  // "out" itself, which does not exist yet, and the new folder would be refused as existing.
  std::string text = destination.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // A bare name such as "out" has an empty parent path; made absolute, it has the current
  // directory as the parent to open.
  const std::filesystem::path absolute = std::filesystem::absolute(text);
  const std::string name = absolute.filename().string();
  auto parent = platform::root_open(absolute.parent_path().string());
  if (!parent) {
    return unexpected(LibraryError::input(
        library_texts::export_destination_exists(destination.string(), parent.error().message())));
  }
  // Both this failure and an unopenable parent are put down to the destination the caller chose,
  // so they are Input.
  if (auto made = platform::create_dir(*parent, name); !made) {
    return unexpected(LibraryError::input(library_texts::export_destination_exists(
        destination.string(), state_texts::platform_cause_text(made.error()))));
  }
  const std::string files = name + "/" + std::string(kFilesFolder);
  // The folder around this one was created a moment ago, so a failure here is not about the chosen
  // destination and is Internal.
  if (auto made = platform::create_dir(*parent, files); !made) {
    return unexpected(
        LibraryError::internal(export_failure(destination / kFilesFolder, made.error())));
  }
  // The manifest goes out in canonical form, and it is what ties the numbered files below back to
  // their paths.
  KESTROM_TRY(export_file(*parent, name + "/" + std::string(kManifestFile),
                          destination / kManifestFile,
                          contracts::manifest_write_canonical(bundle.manifest())));
  const auto& bytes = bundle.file_bytes();
  // Files are named by their position in the bundle: three files become files/0, files/1 and
  // files/2. No bundle path becomes a path on disk, so no subfolders are needed and the order of
  // file_bytes must be kept.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::string number = std::to_string(i);
    KESTROM_TRY(
        export_file(*parent, files + "/" + number, destination / kFilesFolder / number, bytes[i]));
  }
  return {};
}

}  // namespace kestrom::core
