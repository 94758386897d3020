// Keeping the current state of an interrupted file journal at the path its undo refused. The
// journal names absolute paths; each is reached through the platform from its opened parent
// folder, so no link is followed and no read is unbounded.
#include "install/keep_journal.hpp"

#include "install/texts.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/root.hpp"

namespace kestrom::core::detail {
namespace {

namespace fs = std::filesystem;
namespace text = install_texts;

// What is at an absolute path, without following it; none when nothing is (or its folder is
// gone).
Result<std::optional<platform::EntryKind>, platform::PlatformError> entry_kind_at(
    const fs::path& path) {
  KESTROM_TRY_ASSIGN(auto details, platform::path_entry_details(path.native()));
  if (!details) return std::optional<platform::EntryKind>();
  return std::optional<platform::EntryKind>(details->kind);
}

// A regular file's bytes, read without following a link and refused above the journals' cap.
Result<std::string, platform::PlatformError> regular_file_read(const fs::path& path) {
  KESTROM_TRY_ASSIGN(auto read, platform::path_read_file_limited(path.native(), kJournalReadLimit));
  return std::move(read.bytes);
}

// The backup of a changed file must still hold the bytes the journal recorded.
Result<void, LibraryError> prove_backup(const fs::path& folder, const std::string& backup,
                                        const std::string& old_sha, const fs::path& path) {
  auto bytes = regular_file_read(folder / backup);
  if (!bytes) {
    return unexpected(
        LibraryError::internal(text::journal_backup_unreadable(bytes.error().message())));
  }
  if (contracts::sha256_hex(*bytes) != old_sha) {
    return unexpected(LibraryError::recovery_required(
        text::journal_backup_damaged(path.string(), folder.string())));
  }
  return {};
}

// The journal's "kept" folder exists and takes a new file, before anything is put aside there.
Result<void, LibraryError> kept_folder_prove_writable(EngineState& engine, const fs::path& folder) {
  auto unusable = [](const platform::PlatformError& e) {
    return LibraryError::unsupported(text::kept_folder_unusable(e.message()));
  };
  KESTROM_TRY_ASSIGN(auto root, platform::root_open(folder.string()).transform_error(unusable));
  KESTROM_TRY_ASSIGN(auto kept, platform::entry_stat(root, "kept").transform_error(unusable));
  if (!kept) KESTROM_TRY(platform::create_dir(root, "kept").transform_error(unusable));
  const std::string probe = "kept/.probe-" + contracts::new_random_id(engine.store().random());
  KESTROM_TRY(platform::write_new_file(root, probe, "").transform_error(unusable));
  KESTROM_TRY(platform::remove_file(root, probe).transform_error(unusable));
  return {};
}

// The entry the refused step left in the way, which keeping the current state puts aside.
Result<std::optional<fs::path>, LibraryError> entry_to_put_aside(const fs::path& folder,
                                                                 const Step& last) {
  if (const auto* rename = std::get_if<step::Rename>(&last)) {
    if (platform::path_exists(rename->from.native()) && platform::path_exists(rename->to.native()))
      return std::optional(rename->from);
    return std::optional<fs::path>();
  }
  if (const auto* write = std::get_if<step::WriteFile>(&last)) {
    if (write->backup && write->old_sha) {
      KESTROM_TRY(prove_backup(folder, *write->backup, *write->old_sha, write->path));
    }
    KESTROM_TRY_ASSIGN(auto kind,
                       entry_kind_at(write->path).transform_error(library_error_from_platform));
    if (!kind) return std::optional<fs::path>();
    if (*kind != platform::EntryKind::File) {
      // Something else took the file's place: it goes aside only when there was a file.
      return write->old_sha ? std::optional(write->path) : std::optional<fs::path>();
    }
    auto bytes = regular_file_read(write->path);
    if (!bytes)
      return unexpected(LibraryError::internal(text::keep_read_failed(bytes.error().message())));
    if (!write->old_sha || contracts::sha256_hex(*bytes) != *write->old_sha) {
      return std::optional(write->path);
    }
    return std::optional<fs::path>();
  }
  if (const auto* remove = std::get_if<step::RemoveFile>(&last)) {
    KESTROM_TRY(prove_backup(folder, remove->backup, remove->old_sha, remove->path));
    if (platform::path_exists(remove->path.native())) return std::optional(remove->path);
  }
  return std::optional<fs::path>();
}

std::vector<KeptItem> items_of(const std::vector<Kept>& kept) {
  std::vector<KeptItem> out;
  for (const auto& k : kept) out.push_back({k.from.string(), k.to.string(), k.done});
  return out;
}

}  // namespace

Result<std::optional<std::vector<KeptItem>>, LibraryError> journal_keep_current_at(
    EngineState& engine, const std::string& id, const std::string& path) {
  KESTROM_TRY_ASSIGN(auto journals, journals_list(engine));
  JournalRecord* found = nullptr;
  for (auto& j : journals) {
    if (j.id == id) found = &j;
  }
  if (!found) return std::optional<std::vector<KeptItem>>{};
  JournalRecord& journal = *found;
  const fs::path wanted(path);

  if (journal.resolving) {
    if (*journal.resolving != wanted) {
      return unexpected(
          LibraryError::input(text::other_resolution_in_progress(journal.resolving->string())));
    }
    KESTROM_TRY(journal_resolution_finish(engine, journal));
    return std::optional<std::vector<KeptItem>>(items_of(journal.kept));
  }
  if (!journal.refused || *journal.refused != wanted) {
    return unexpected(LibraryError::input(text::recovery_did_not_stop_at(path)));
  }
  const fs::path folder = journal_folder_path(engine, journal.id);
  if (journal.steps.empty()) {
    return unexpected(LibraryError::internal(std::string(text::kRefusedStep)));
  }
  KESTROM_TRY(kept_folder_prove_writable(engine, folder));

  KESTROM_TRY_ASSIGN(auto aside, entry_to_put_aside(folder, journal.steps.back()));
  if (aside) {
    journal.kept.push_back(
        {*aside, folder / "kept" / contracts::new_random_id(engine.store().random()), false});
  }
  journal.resolving = wanted;
  // The resolution is stored before it runs, so a kill inside it is finished the same way.
  KESTROM_TRY(journal_store_document(engine, journal));
  KESTROM_TRY(journal_resolution_finish(engine, journal));
  return std::optional<std::vector<KeptItem>>(items_of(journal.kept));
}

}  // namespace kestrom::core::detail
