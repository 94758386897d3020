// The journaled rewrite of Codex's config.toml, keeping a copy of the previous file: the one
// writer of that file.
//
// Order of one write:
//   1. the file to write is found (a config.toml that is a link is written where it leads);
//   2. the old text is read and the edit computed; no change writes nothing at all;
//   3. the old text is copied into <state>/library/config-backups before anything changes, so a
//      copy exists even when the undo itself is lost, and the oldest copies beyond 50 go;
//   4. the codexEntry step is stored in the journal before the file changes, so an interrupted
//      write is undone from the step; it says whether the file existed, so that the undo takes
//      away a file it made instead of leaving it empty;
//   5. the file is read again just before it is replaced: a change made meanwhile (Codex itself,
//      an editor) is refused, not overwritten;
//   6. the new text replaces the file through the platform's one replace (a flushed temporary
//      sibling renamed over it, the folder flushed).
// A run of switches of many skills follows the same order with one edit of the text: one backup,
// every skill's codexEntry step stored at once, one replacement.
#include "kestrom/core/agents/codex_config_write.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents/texts.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/os_cause.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/private_files.hpp"
#include "kestrom/platform/replace.hpp"

namespace kestrom::core {

namespace texts = agents_texts;
using Path = std::filesystem::path;

namespace {

// A write below `folder` that failed: the disk's refusal (full, read-only) said of the folder the
// person can free or make writable; any other failure as "{path}: {error}".
LibraryError codex_write_error(const Path& folder, const Path& path,
                               const platform::PlatformError& error) {
  switch (platform::storage_refusal_of(error).value_or(platform::StorageRefusal::NotPermitted)) {
    case platform::StorageRefusal::Full:
      return LibraryError::refused_by_disk(platform::StorageRefusal::Full,
                                           texts::codex_config_disk_full(folder.string()));
    case platform::StorageRefusal::ReadOnly:
      return LibraryError::refused_by_disk(platform::StorageRefusal::ReadOnly,
                                           texts::codex_config_disk_read_only(folder.string()));
    case platform::StorageRefusal::NotPermitted:
      break;
  }
  return LibraryError::internal(texts::codex_config_path_error(path.string(), error.message()));
}

Result<void, LibraryError> backup_write(EngineState& engine, std::string_view old_text) {
  const Path folder = engine.path() / kLibraryFolder / texts::kConfigBackupsFolder;
  const std::string name = texts::config_backup_name(
      engine.store().clock().now_millis(), contracts::new_random_id(engine.store().random()));
  // A copy of a private file stays private: created 0600 under a fresh name, never replaced.
  auto fail = [&](const platform::PlatformError& error) {
    return unexpected(codex_write_error(folder, folder, error));
  };
  if (auto made = platform::private_directories_create(folder.native()); !made) {
    return fail(made.error());
  }
  if (auto written = platform::path_write_new_file((folder / name).native(), old_text, 0600);
      !written) {
    return fail(written.error());
  }
  if (auto flushed = platform::path_flush_dir(folder.native()); !flushed) {
    return fail(flushed.error());
  }
  // Only the newest copies are worth keeping; a failed cleanup costs nothing but space.
  auto listed = platform::path_list_dir(folder.native());
  if (!listed) return {};
  std::vector<std::string> names;
  for (const auto& entry : *listed) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  if (names.size() <= texts::kConfigBackupsKept) return {};
  for (std::size_t i = 0; i + texts::kConfigBackupsKept < names.size(); ++i) {
    (void)platform::path_remove_file((folder / names[i]).native());
  }
  return {};
}

// (6) The file keeps its permission bits: a private config.toml stays private.
Result<void, LibraryError> config_replace(const Path& file, std::string_view text,
                                          contracts::RandomSource& random) {
  const platform::ReplaceOptions options{.tag = platform::kFileReplaceTag,
                                         .mode = 0644,
                                         .random = &random,
                                         .mode_rule = platform::ReplacedMode::KeptFromExisting};
  if (auto replaced = platform::path_replace_file_atomically(file.native(), text, options);
      !replaced) {
    return unexpected(codex_write_error(file.parent_path(), file, replaced.error()));
  }
  return {};
}

}  // namespace

Result<Path, LibraryError> codex_config_file_to_write(EngineState& engine, Journal& journal,
                                                      const Path& home) {
  const Path config = codex_config_file(home);
  auto details = platform::path_entry_details(config.native());
  if (!(details && *details && (*details)->symbolic_link)) {
    KESTROM_TRY(journal_create_dir(engine, journal, config.parent_path()));
    return config;
  }
  auto stored = platform::path_link_target(config.native());
  const Path raw = stored ? Path(*stored) : Path();
  const Path target = canonicalize_lenient(raw.is_absolute() ? raw : config.parent_path() / raw);
  auto unusable = [&] {
    return unexpected(LibraryError::unsupported(
        texts::codex_config_link_unusable(config.string(), target.string())));
  };
  if (!stored) return unusable();
  auto at_target = platform::path_entry_details(target.native());
  if (!at_target) return unusable();
  if (*at_target) {
    if ((*at_target)->kind != platform::EntryKind::File || (*at_target)->symbolic_link) {
      return unusable();
    }
    return target;
  }
  // Not made yet: the write makes it where the link leads, and the step records that it made
  // it, so the undo takes it away again and the link is left as the person set it.
  auto parent = platform::path_entry_details(target.parent_path().native());
  if (!parent || !*parent || (*parent)->kind != platform::EntryKind::Directory) return unusable();
  return target;
}

Result<void, LibraryError> codex_config_unchanged_check(const Path& file,
                                                        std::string_view expected) {
  KESTROM_TRY_ASSIGN(const auto read, codex_config_text_read(file));
  // A missing file reads as the empty text.
  const std::string now = read.value_or(std::string());
  if (now != expected) {
    return unexpected(LibraryError::busy(std::string(texts::kCodexConfigChanged)));
  }
  return {};
}

Result<void, LibraryError> codex_config_write_with_backup(EngineState& engine, Journal& journal,
                                                          const Path& home, const Path& skill,
                                                          CodexEntryState wanted) {
  KESTROM_TRY_ASSIGN(const Path file, codex_config_file_to_write(engine, journal, home));
  KESTROM_TRY_ASSIGN(const auto existing, codex_config_text_read(file));
  const std::string old_text = existing.value_or(std::string());
  KESTROM_TRY_ASSIGN(const CodexEntryState before, codex_skill_entry_state(old_text, home, skill));
  // No entry means on, and leaves nothing to take out.
  if (before == CodexEntryState::Absent && wanted != CodexEntryState::Off) return {};
  KESTROM_TRY_ASSIGN(std::string new_text, codex_config_apply_edit(old_text, home, skill, wanted));
  if (new_text == old_text) return {};
  KESTROM_TRY_ASSIGN(const CodexEntryState after, codex_skill_entry_state(new_text, home, skill));
  if (!old_text.empty()) KESTROM_TRY(backup_write(engine, old_text));
  KESTROM_TRY(
      journal_push_step(engine, journal,
                        step::CodexEntry{file, home, skill, codex_entry_setting(before),
                                         codex_entry_setting(after), !existing.has_value()}));
  KESTROM_TRY(codex_config_unchanged_check(file, old_text));
  return config_replace(file, new_text, engine.store().random());
}

Result<void, LibraryError> codex_config_write_many_with_backup(
    EngineState& engine, Journal& journal, const Path& home,
    std::span<const CodexSkillSwitch> switches) {
  KESTROM_TRY_ASSIGN(const Path file, codex_config_file_to_write(engine, journal, home));
  KESTROM_TRY_ASSIGN(const auto existing, codex_config_text_read(file));
  const std::string old_text = existing.value_or(std::string());
  KESTROM_TRY_ASSIGN(CodexConfigEdit edit, codex_config_apply_switches(old_text, home, switches));
  if (edit.text == old_text) return {};
  if (!old_text.empty()) KESTROM_TRY(backup_write(engine, old_text));
  std::vector<Step> steps;
  steps.reserve(edit.changes.size());
  for (const CodexSkillChange& change : edit.changes) {
    steps.push_back(step::CodexEntry{file, home, change.skill, codex_entry_setting(change.before),
                                     codex_entry_setting(change.after), !existing.has_value()});
  }
  KESTROM_TRY(journal_push_steps(engine, journal, std::move(steps)));
  KESTROM_TRY(codex_config_unchanged_check(file, old_text));
  return config_replace(file, edit.text, engine.store().random());
}

}  // namespace kestrom::core
