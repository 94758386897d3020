// Keeping the current state of an interrupted file journal at the path its undo refused.
#include "keep_journal.hpp"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/state/engine_state.hpp"

namespace kestrom::core::install_detail {
namespace {

namespace fs = std::filesystem;

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

Result<std::string, std::string> read_whole(const fs::path& path) {
  std::error_code ec;
  if (fs::is_symlink(path, ec) || !fs::is_regular_file(path, ec)) {
    return unexpected(std::string(path.string() + " is not a regular file"));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return unexpected(std::string(std::strerror(errno)));
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return unexpected(std::string("read failed"));
  return bytes;
}

// The backup of a changed file must still hold the bytes the journal recorded.
Result<void, LibraryError> prove_backup(const fs::path& folder, const std::string& backup,
                                        const std::string& old_sha, const fs::path& path) {
  auto bytes = read_whole(folder / backup);
  if (!bytes) return unexpected(LibraryError::internal("journal backup: " + bytes.error()));
  if (contracts::sha256_hex(*bytes) != old_sha) {
    return unexpected(LibraryError::recovery_required(
        "the journal backup of " + path.string() +
        " is damaged; nothing was changed. Backups: " + folder.string()));
  }
  return {};
}

std::vector<KeptItem> items_of(const std::vector<Kept>& kept) {
  std::vector<KeptItem> out;
  for (const auto& k : kept) out.push_back({k.from.string(), k.to.string(), k.done});
  return out;
}

}  // namespace

Result<std::optional<std::vector<KeptItem>>, LibraryError> journal_keep_current_at(
    EngineState& engine, const std::string& id, const std::string& path) {
  auto journals = journals_list(engine);
  if (!journals) return unexpected(std::move(journals).error());
  JournalRecord* found = nullptr;
  for (auto& j : *journals) {
    if (j.id == id) found = &j;
  }
  if (!found) return std::optional<std::vector<KeptItem>>{};
  JournalRecord& journal = *found;
  const fs::path wanted(path);

  if (journal.resolving) {
    if (*journal.resolving != wanted) {
      return unexpected(LibraryError::input("a resolution of another path is in progress; keep " +
                                            journal.resolving->string() + " to finish it"));
    }
    if (auto r = journal_resolution_finish(engine, journal); !r) return unexpected(r.error());
    return std::optional<std::vector<KeptItem>>(items_of(journal.kept));
  }
  if (!journal.refused || *journal.refused != wanted) {
    return unexpected(LibraryError::input("recovery did not stop at " + path +
                                          "; run recovery first and keep the path it names"));
  }
  const fs::path folder = journal_folder_path(engine, journal.id);
  if (journal.steps.empty()) return unexpected(LibraryError::internal("refused step"));
  {
    std::error_code ec;
    const fs::path kept = folder / "kept";
    fs::create_directories(kept, ec);
    const fs::path probe = kept / (".probe-" + contracts::new_random_id(engine.store().random()));
    if (!ec) {
      std::ofstream out(probe, std::ios::binary);
      if (!out) ec = std::error_code(errno, std::generic_category());
    }
    if (!ec) fs::remove(probe, ec);
    if (ec) {
      return unexpected(LibraryError::unsupported("the journal's kept folder cannot take files: " +
                                                  ec.message()));
    }
  }

  std::optional<fs::path> aside;
  const Step& last = journal.steps.back();
  if (const auto* rename = std::get_if<step::Rename>(&last)) {
    if (entry_exists(rename->from) && entry_exists(rename->to)) aside = rename->from;
  } else if (const auto* write = std::get_if<step::WriteFile>(&last)) {
    if (write->backup && write->old_sha) {
      if (auto r = prove_backup(folder, *write->backup, *write->old_sha, write->path); !r) {
        return unexpected(r.error());
      }
    }
    if (entry_exists(write->path)) {
      auto bytes = read_whole(write->path);
      if (!bytes && entry_exists(write->path) && !std::filesystem::is_regular_file(write->path)) {
        if (write->old_sha) aside = write->path;
      } else if (!bytes) {
        return unexpected(LibraryError::internal("keep: " + bytes.error()));
      } else if (!write->old_sha || contracts::sha256_hex(*bytes) != *write->old_sha) {
        aside = write->path;
      }
    }
  } else if (const auto* remove = std::get_if<step::RemoveFile>(&last)) {
    if (auto r = prove_backup(folder, remove->backup, remove->old_sha, remove->path); !r) {
      return unexpected(r.error());
    }
    if (entry_exists(remove->path)) aside = remove->path;
  }
  if (aside) {
    journal.kept.push_back(
        {*aside, folder / "kept" / contracts::new_random_id(engine.store().random()), false});
  }
  journal.resolving = wanted;
  if (auto r = journal_store_document(engine, journal); !r) return unexpected(r.error());
  if (auto r = journal_resolution_finish(engine, journal); !r) return unexpected(r.error());
  return std::optional<std::vector<KeptItem>>(items_of(journal.kept));
}

}  // namespace kestrom::core::install_detail
