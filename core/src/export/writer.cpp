// The export writer: every folder and file of an export, the names of the skills' folders and
// the export's two time texts.
#include <charconv>

#include "export/texts.hpp"
#include "export/writer.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/file_flush.hpp"
#include "kestrom/platform/os_cause.hpp"
#include "kestrom/platform/workers.hpp"

namespace kestrom::core {

namespace texts = export_texts;

// The repository pointer stays null without git, and the write functions test it to decide whether
// blobs are stored.
Result<ExportWriter, LibraryError> export_writer_open(const std::string& folder,
                                                      const std::string& target, ExportGit git) {
  std::unique_ptr<ExportRepository> repository;
  if (git == ExportGit::With) {
    KESTROM_TRY_ASSIGN(repository, ExportRepository::create(folder, target));
  }
  auto root = platform::root_open(folder);
  if (!root) return unexpected(export_platform_error(root.error(), target));
  // The fields are set by position, so this list has to follow the order in which ExportWriter
  // declares them.
  return ExportWriter{std::move(*root),
                      target,
                      std::move(repository),
                      {},
                      {},
                      std::make_unique<platform::WorkerPool>(platform::worker_helpers_default()),
                      {},
                      0};
}

namespace {

// A batch is written once it holds this many files or bytes: enough to keep the threads busy,
// little enough that an export of a long history does not hold it all in memory.
constexpr std::size_t kBatchFiles = 1024;
// 32 shifted by 20 bits is 33,554,432 bytes, or 32 MiB.
constexpr std::size_t kBatchBytes = std::size_t{32} << 20;

}  // namespace

// Has to be called once more after the last export_write_file, since a batch below both limits is
// still only in memory. With nothing pending it succeeds without writing.
Result<void, LibraryError> export_writes_finish(ExportWriter& writer) {
  // The batch leaves the writer before anything is written, so a failed batch is not tried again
  // by a later call. A moved-from vector has no promised content, hence the clear.
  std::vector<PendingFileWrite> batch = std::move(writer.pending);
  writer.pending.clear();
  writer.pending_bytes = 0;
  // One slot per file, allocated up front: each thread writes only to its own index, so no lock is
  // needed.
  std::vector<std::optional<platform::PlatformError>> failures(batch.size());
  // Create-only: a path written twice fails here. Unflushed: the export command flushes the
  // whole file system once before the export takes its folder's name.
  writer.workers->run_each(batch.size(), [&](std::size_t i) {
    const PendingFileWrite& file = batch[i];
    if (auto written = platform::write_new_file_mode_unflushed(
            writer.root, file.path, file.bytes, platform::executable_bit_of(file.executable));
        !written) {
      failures[i] = std::move(written.error());
    }
  });
  // Read only once run_each has returned, which must mean that all the writes are over. Going by
  // index reports the same failure whichever thread finished first.
  for (auto& failure : failures) {
    if (failure) return unexpected(export_platform_error(*failure, writer.target));
  }
  return {};
}

// The path is relative to the export folder and separated by slashes. Success means queued, not
// written: a disk failure of this file can surface in a later call or in export_writes_finish.
Result<std::optional<GitObjectId>, LibraryError> export_write_file(ExportWriter& writer,
                                                                   std::string_view path,
                                                                   std::string_view bytes,
                                                                   bool executable) {
  // Each leading folder once per writer, the shortest first.
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    // For skills/notes/a.md this is skills, then skills/notes; the file name itself is never taken
    // for a folder. Parents come first because create_dir makes one level, and the folders must
    // exist before the pool's threads create files in them.
    const std::string folder(path.substr(0, slash));
    if (!writer.created_folders.insert(folder).second) continue;
    auto present = platform::entry_identity(writer.root, folder);
    if (!present) return unexpected(export_platform_error(present.error(), writer.target));
    // The folder may already be on disk without having been made by this writer, which is no
    // error.
    if (*present) continue;
    if (auto made = platform::create_dir(writer.root, folder); !made) {
      return unexpected(export_platform_error(made.error(), writer.target));
    }
  }
  WrittenFile record{std::nullopt, executable};
  if (writer.repository) record.blob = writer.repository->blob_store(bytes);
  writer.written_files.insert_or_assign(std::string(path), record);
  // The bytes are copied because the caller's view may be gone by the time the batch is written.
  writer.pending.push_back(PendingFileWrite{std::string(path), std::string(bytes), executable});
  writer.pending_bytes += bytes.size();
  // Tested after adding, so a batch can pass the byte limit by its last file: 31 MiB waiting plus
  // a file of 10 MiB is written as one batch of 41 MiB.
  if (writer.pending.size() >= kBatchFiles || writer.pending_bytes >= kBatchBytes) {
    KESTROM_TRY(export_writes_finish(writer));
  }
  return record.blob;
}

// Files are stored under numbers, so the real paths and executable flags live only in the manifest
// and in the returned blobs. Without a repository the result is empty.
Result<std::vector<ExportBlob>, LibraryError> export_write_version(
    ExportWriter& writer, std::string_view prefix, const contracts::Bundle& bundle) {
  KESTROM_TRY(export_write_file(writer, texts::manifest_file_path(prefix),
                                contracts::manifest_write_canonical(bundle.manifest()), false));
  const auto& entries = bundle.manifest().files();
  const auto& contents = bundle.file_bytes();
  std::vector<ExportBlob> blobs;
  if (writer.repository) blobs.reserve(std::min(entries.size(), contents.size()));
  for (std::size_t i = 0; i < contents.size(); ++i) {
    KESTROM_TRY_ASSIGN(
        const std::optional<GitObjectId> blob,
        export_write_file(writer, texts::numbered_file_path(prefix, i), contents[i], false));
    // Contents beyond the manifest's entries are still written under their number, but have no
    // path and so give no blob entry.
    if (blob && i < entries.size()) {
      // The flag comes from the manifest although files/{i} was written without it; a commit needs
      // the real one.
      blobs.push_back({entries[i].path, *blob, entries[i].executable});
    }
  }
  return blobs;
}

Result<void, LibraryError> export_write_tree(ExportWriter& writer, std::string_view prefix,
                                             const contracts::Bundle& bundle) {
  const auto& entries = bundle.manifest().files();
  const auto& contents = bundle.file_bytes();
  // Entries and contents are matched by position; the smaller count keeps the index valid in both.
  const std::size_t count = std::min(entries.size(), contents.size());
  for (std::size_t i = 0; i < count; ++i) {
    KESTROM_TRY(export_write_file(writer, texts::joined_path(prefix, entries[i].path), contents[i],
                                  entries[i].executable));
  }
  return {};
}

// With notes already used and the id 0123456789, the next skill becomes notes-01234567, and if
// that is taken too, notes-01234567-2, then notes-01234567-3. The caller has to pass the same set
// for all skills of an export.
std::string export_folder_name(const std::optional<std::string>& folder_name,
                               std::string_view display_name, std::string_view id,
                               std::set<std::string>& used) {
  // The display name counts only when no folder name is given; a given but empty one leads to the
  // id.
  std::string name = folder_name ? *folder_name : slugify_name(display_name);
  // The empty test must come first, since front() needs a character. The dot rule also keeps out
  // the names . and .. and .git.
  if (name.empty() || name.front() == '.') name = std::string(id);
  // A second skill of the same name takes its id's start, so two skills never share a folder;
  // the longer name may itself be taken (by a folder named so), so it is looked up too.
  if (used.contains(name)) {
    std::string longer = texts::folder_name_with_id(name, id);
    std::string candidate = longer;
    for (std::uint64_t n = 2; used.contains(candidate); ++n) {
      candidate = texts::joined_name_with_number(longer, n);
    }
    name = std::move(candidate);
  }
  used.insert(name);
  return name;
}

std::string export_time_text(std::int64_t unix_seconds) {
  return contracts::export_timestamp(unix_seconds);
}

namespace {

// The digits of the text as a number; none unless it is exactly `width` ASCII digits.
std::optional<std::int64_t> fixed_digits(std::string_view text, std::size_t width) {
  // The exact width rules out signs, spaces and short numbers: 07 gives 7 while 7 and +7 give
  // none.
  if (text.size() != width) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Days from 1970-01-01 of a proleptic Gregorian date (eras of 400 years).
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // is the last day of its year.
  year -= month <= 2 ? 1 : 0;
  // Integer division rounds toward zero; taking 399 off a negative year makes it round down, so
  // year -1 falls in era -1 and year_of_era stays within 0 to 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  // Days since 1 March, from 0: 1 March gives 0 and 1 April gives (153 + 2) / 5 = 31.
  const std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // An era has 146097 days, and 719468 is the count from 0000-03-01 to 1970-01-01. For 1970-01-01
  // the year is 1969, the era 4, the day of the era 135080, and 584388 + 135080 - 719468 is 0.
  return era * 146097 + day_of_era - 719468;
}

}  // namespace

std::optional<std::int64_t> export_time_parse(std::string_view text) {
  const std::size_t t = text.find('T');
  if (t == std::string_view::npos || !text.ends_with('Z')) return std::nullopt;
  const std::string_view date = text.substr(0, t);
  // Leaves out the T and the final Z. The T cannot be the last character, as that is a Z, so the
  // length does not go below zero.
  std::string_view time = text.substr(t + 1, text.size() - t - 2);
  if (const std::size_t dot = time.find('.'); dot != std::string_view::npos) {
    // The fraction has to be digits but is then dropped, so 12:00:00.9 counts as 12:00:00.
    for (const char c : time.substr(dot + 1)) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    time = time.substr(0, dot);
  }
  // The size is tested first, which keeps the fixed positions here and in the substr calls below
  // in range.
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
  if (time.size() != 8 || time[2] != ':' || time[5] != ':') return std::nullopt;
  const auto year = fixed_digits(date.substr(0, 4), 4);
  const auto month = fixed_digits(date.substr(5, 2), 2);
  const auto day = fixed_digits(date.substr(8, 2), 2);
  const auto hour = fixed_digits(time.substr(0, 2), 2);
  const auto minute = fixed_digits(time.substr(3, 2), 2);
  const auto second = fixed_digits(time.substr(6, 2), 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Second 60 is allowed for leap seconds and counts on into the next minute: 23:59:60 equals
  // 00:00:00 of the following day.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
      *second > 60) {
    return std::nullopt;
  }
  // A day past the month's end counts on into the next month: 2024-02-31 is 2024-03-02.
  const std::int64_t days = days_from_civil(*year, *month, 1) + (*day - 1);
  // 1970-01-02T00:01:05Z gives 86,400 + 60 + 5 = 86,465. Years have four digits, so the sum stays
  // far within 64 bits.
  return days * 86'400 + *hour * 3'600 + *minute * 60 + *second;
}

std::optional<LibraryError> export_disk_refusal(std::optional<platform::StorageRefusal> refusal,
                                                std::string_view target, std::string_view error) {
  // A missing refusal is treated as NotPermitted and gives none, so the two cases that read
  // *refusal are reached only when it holds a value.
  switch (refusal.value_or(platform::StorageRefusal::NotPermitted)) {
    case platform::StorageRefusal::Full:
      return LibraryError::refused_by_disk(*refusal, texts::write_failed_disk_full(target, error));
    case platform::StorageRefusal::ReadOnly:
      return LibraryError::refused_by_disk(*refusal, texts::write_failed_read_only(target, error));
    case platform::StorageRefusal::NotPermitted:
      return std::nullopt;
  }
  return std::nullopt;
}

LibraryError export_platform_error(const platform::PlatformError& error, std::string_view target) {
  // The disk's refusal is asked about first, so its specific advice wins over the general one
  // below.
  if (auto refused =
          export_disk_refusal(platform::storage_refusal_of(error), target, error.message())) {
    return std::move(*refused);
  }
  if (error.is_not_found() || platform::error_is_permission_denied(error)) {
    return LibraryError::input(texts::write_failed_writable(error.message()));
  }
  return library_error_from_platform(error);
}

}  // namespace kestrom::core
