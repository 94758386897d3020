// The export command.
//
// Order, so that the chosen folder shows the whole export or none of it, even when the process
// is killed:
// 1. The refusals that need no write: unsettled installs, an interrupted sync apply, an
//    unsuitable target (whose check creates a missing target folder, empty).
// 2. Everything is written into a staging folder beside the target, ".kestrom-export-" and a
//    random suffix, with the git repository when asked for; the index last, then the history.
// 3. The file system is flushed once, so that nothing of the staging folder is still in memory
//    when it takes the target's name.
// 4. The staging folder and the (empty) target swap names in one exchange; the empty folder now
//    at the staging name is removed, and the parent folder flushed.
// A failure in 2 to 4 removes the staging folder, and the target when step 1 created it.
#include <fmt/format.h>

#include <filesystem>

#include "export/texts.hpp"
#include "export/writer.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/core/install.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/sync/export_reads.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/file_flush.hpp"
#include "kestrom/platform/path_entry.hpp"

namespace kestrom::core {

namespace texts = export_texts;

namespace {

constexpr std::string_view kStagingPrefix = ".kestrom-export-";

std::string staging_name(contracts::RandomSource& random) {
  std::array<std::uint8_t, 8> bytes{};
  random.fill(bytes);
  std::string name(kStagingPrefix);
  for (const std::uint8_t byte : bytes) name += fmt::format("{:02x}", byte);
  return name;
}

// The folder being written and where it goes.
struct ExportPlace {
  platform::RootHandle parent;
  std::string target_name;
  std::string staging;
  TargetFolder target = TargetFolder::Existed;
  std::string shown;  // the target as the person named it, for messages
};

Result<ExportPlace, LibraryError> export_place_open(std::string_view target, TargetFolder made,
                                                    contracts::RandomSource& random) {
  std::filesystem::path path(target);
  while (!path.has_filename() && path.has_parent_path() && path != path.root_path()) {
    path = path.parent_path();
  }
  auto parent = platform::root_open(path.parent_path().native());
  if (!parent) return unexpected(export_platform_error(parent.error(), target));
  ExportPlace place{std::move(*parent), path.filename().native(), staging_name(random), made,
                    std::string(target)};
  if (auto created = platform::create_dir(place.parent, place.staging); !created) {
    return unexpected(export_platform_error(created.error(), place.shown));
  }
  return place;
}

// Removes what the export wrote; errors are ignored, the failure that stopped it is returned.
void export_place_remove(const ExportPlace& place) {
  (void)platform::remove_tree(place.parent, place.staging);
  if (place.target == TargetFolder::Created) {
    (void)platform::remove_dir(place.parent, place.target_name);
  }
}

// (3) and (4)
Result<void, LibraryError> export_place_finish(const ExportPlace& place,
                                               const ExportWriter& writer) {
  if (auto flushed = platform::file_system_flush(writer.root); !flushed) {
    return unexpected(export_platform_error(flushed.error(), place.shown));
  }
  auto swapped =
      platform::exchange_entries(place.parent, place.staging, place.parent, place.target_name);
  if (!swapped) {
    if (swapped.error().kind() != platform::PlatformErrorKind::Unsupported) {
      return unexpected(export_platform_error(swapped.error(), place.shown));
    }
    // Without an exchange: the empty target goes, then the export takes its name (never
    // replacing anything that appeared there in between).
    if (auto removed = platform::remove_dir(place.parent, place.target_name); !removed) {
      return unexpected(export_platform_error(removed.error(), place.shown));
    }
    if (auto moved =
            platform::move_entry(place.parent, place.staging, place.parent, place.target_name);
        !moved) {
      return unexpected(export_platform_error(moved.error(), place.shown));
    }
  } else {
    // The target was empty when checked; anything that appeared in it since stays where it is.
    (void)platform::remove_dir(place.parent, place.staging);
  }
  // The new name must outlive a crash now that the export is reported.
  if (auto flushed = platform::flush_dir(place.parent, ""); !flushed) {
    return unexpected(export_platform_error(flushed.error(), place.shown));
  }
  return {};
}

struct WrittenExport {
  contracts::ExportIndex index;
  std::optional<std::uint64_t> commits;
};

// (2) Everything of the export, into the writer's folder.
Result<WrittenExport, SyncError> export_contents_write(SyncContext& context, ExportWriter& writer,
                                                       const std::vector<ExportCandidate>& skills,
                                                       std::int64_t exported_at) {
  const ExportSignIn sign_in = context.identity ? ExportSignIn::SignedIn : ExportSignIn::SignedOut;
  WrittenExport out;
  out.index = contracts::export_index_new(
      exported_at, sign_in == ExportSignIn::SignedIn ? contracts::export_history_account()
                                                     : contracts::export_history_signed_out());
  std::set<std::string> used_folders;
  std::vector<ExportCommitEntry> commits;
  for (const ExportCandidate& candidate : skills) {
    KESTROM_TRY_ASSIGN(CollectedSkill collected,
                       export_skill_collect(context, writer, candidate, sign_in, used_folders));
    out.index.skills.push_back(std::move(collected.skill));
    for (ExportCommitEntry& entry : collected.commits) commits.push_back(std::move(entry));
  }
  KESTROM_TRY(export_write_file(writer, contracts::kExportIndexFileName,
                                contracts::export_index_to_json(out.index), false));
  // Every file on disk before the repository's index is made from them.
  KESTROM_TRY(export_writes_finish(writer));
  if (writer.repository) {
    KESTROM_TRY_ASSIGN(out.commits,
                       export_git_history(*writer.repository, std::move(commits),
                                          writer.written_files, exported_at, *writer.workers));
  }
  return out;
}

}  // namespace

Result<contracts::ExportReport, SyncError> export_library(SyncContext& context,
                                                          std::string_view target, ExportGit git) {
  EngineState& engine = context.engine;
  // (1)
  if (auto settled = operations_require_settled(engine.store()); !settled) {
    return unexpected(SyncError::local(std::move(settled.error())));
  }
  KESTROM_TRY_ASSIGN(const std::vector<contracts::Partition> partitions,
                     partitions_for_export(context));
  for (const contracts::Partition& partition : partitions) {
    for (const auto& [id, mapping] : partition.mappings) {
      if (mapping.pending_apply) {
        return unexpected(SyncError::recovery_required(std::string(texts::kInterruptedApply)));
      }
    }
  }
  const std::vector<ExportCandidate> skills = synced_skills_for_export(partitions);
  std::vector<std::string> synced_folders;
  for (const ExportCandidate& candidate : skills) {
    if (candidate.mapping && candidate.mapping->local) {
      const contracts::LocalBinding& local = *candidate.mapping->local;
      synced_folders.push_back((std::filesystem::path(local.root) / local.name).string());
    }
  }
  std::optional<std::string> home;
  if (context.home) home = context.home->string();
  auto checked = export_target_check(engine, target, synced_folders, home);
  if (!checked) return unexpected(SyncError::local(std::move(checked.error())));

  // (2) From here on a failure removes what was written.
  const std::int64_t exported_at = context.clock.now_millis() / 1000;
  auto place = export_place_open(target, *checked, context.random);
  if (!place) {
    if (*checked == TargetFolder::Created) (void)platform::path_remove_dir(std::string(target));
    return unexpected(SyncError::local(std::move(place.error())));
  }
  const auto written = [&]() -> Result<WrittenExport, SyncError> {
    const std::string staging =
        (std::filesystem::path(place->parent.path()) / place->staging).string();
    KESTROM_TRY_ASSIGN(ExportWriter writer, export_writer_open(staging, place->shown, git));
    KESTROM_TRY_ASSIGN(WrittenExport contents,
                       export_contents_write(context, writer, skills, exported_at));
    KESTROM_TRY(export_place_finish(*place, writer));
    return contents;
  }();
  if (!written) {
    export_place_remove(*place);
    return unexpected(written.error());
  }

  contracts::ExportReport report = contracts::export_report_new(written->index, written->commits);
  // The export-wide notes, then each skill's under its name; the index keeps them apart.
  for (const contracts::ExportSkill& skill : report.index.skills) {
    for (const std::string& note : skill.notes) {
      report.notes.push_back(texts::summary_note(skill.display_name, note));
    }
  }
  return report;
}

}  // namespace kestrom::core
