// The machinery of one export: the target check, the writer through which everything reaches
// the export folder, the git history, and the collection of each skill's versions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "export/git_repository.hpp"
#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/export_index.hpp"
#include "kestrom/contracts/stored/partition.hpp"
#include "kestrom/core/export.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync_error.hpp"
#include "kestrom/platform/error.hpp"
#include "kestrom/platform/os_cause.hpp"
#include "kestrom/platform/root.hpp"
#include "kestrom/platform/workers.hpp"

namespace kestrom::core {

class EngineState;

// ---- target folder ----

// The longest existing leading part of the path in canonical form, with the rest appended as
// given; the path unchanged when no part of it exists.
std::string export_path_normalize(std::string_view path);

// Whether the check created the target folder.
enum class TargetFolder { Existed, Created };

// Refuses a target inside kestrom's state, a library root, an agent's skills folder (under
// `home`, when given) or a synced skill, a git checkout and a folder that holds anything;
// creates a missing target (its parent must exist).
Result<TargetFolder, LibraryError> export_target_check(
    EngineState& engine, std::string_view target, const std::vector<std::string>& synced_folders,
    const std::optional<std::string>& home);

// ---- writer ----

// One written file as the final commit takes it.
struct WrittenFile {
  std::optional<GitObjectId> blob;
  bool executable = false;
};

// A file whose folders exist and whose blob is stored, waiting to be written with its batch.
struct PendingFileWrite {
  std::string path;
  std::string bytes;
  bool executable = false;
};

struct ExportWriter {
  platform::RootHandle root;
  std::string target;  // the folder the person named, which the export's messages name
  std::unique_ptr<ExportRepository> repository;
  std::set<std::string> created_folders;
  std::map<std::string, WrittenFile> written_files;
  // Creating the work tree's files is most of an export's time, and the kernel creates files in
  // different folders at once: they are written in batches, spread over the pool's threads.
  std::unique_ptr<platform::WorkerPool> workers;
  std::vector<PendingFileWrite> pending;
  std::size_t pending_bytes = 0;
};

// Opens `folder` for writing; with git, first makes it a repository's work tree. Failures name
// `target`, the folder the export takes the place of.
Result<ExportWriter, LibraryError> export_writer_open(const std::string& folder,
                                                      const std::string& target, ExportGit git);
// Queues the file for its batch and, with a repository, stores its blob: the blob's id.
Result<std::optional<GitObjectId>, LibraryError> export_write_file(ExportWriter& writer,
                                                                   std::string_view path,
                                                                   std::string_view bytes,
                                                                   bool executable);
// Writes the files still waiting in the writer's batch; the first failure in the order given.
Result<void, LibraryError> export_writes_finish(ExportWriter& writer);
struct ExportBlob {
  std::string path;  // inside the bundle, '/'-separated
  GitObjectId id;
  bool executable = false;
};

// {prefix}/manifest.json and {prefix}/files/{i}, none executable. With a repository, the
// bundle's files as blobs in manifest order, from the blobs of files/{i}: each stored once.
Result<std::vector<ExportBlob>, LibraryError> export_write_version(ExportWriter& writer,
                                                                   std::string_view prefix,
                                                                   const contracts::Bundle& bundle);
// Every file of the bundle at {prefix}/{path}, with its executable flag.
Result<void, LibraryError> export_write_tree(ExportWriter& writer, std::string_view prefix,
                                             const contracts::Bundle& bundle);

// The skill's folder name (else the slug of its display name; the id for an empty name or one
// beginning with "."), with "-" and the id's first eight characters when already given.
std::string export_folder_name(const std::optional<std::string>& folder_name,
                               std::string_view display_name, std::string_view id,
                               std::set<std::string>& used);

// YYYY-MM-DDTHH:MM:SSZ of the Unix time.
std::string export_time_text(std::int64_t unix_seconds);
// Unix seconds of YYYY-MM-DDTHH:MM:SS[.digits]Z; none for any other text.
std::optional<std::int64_t> export_time_parse(std::string_view text);

// Input "{}. Choose a folder you can write to." for a missing entry or a refused access; Input
// naming `target` and what to do for a full or read-only disk; the library's mapping otherwise.
LibraryError export_platform_error(const platform::PlatformError& error, std::string_view target);
// The sentence of a write into the export that the disk holding `target` refused for want of room
// or because it is read-only; none for any other cause.
std::optional<LibraryError> export_disk_refusal(std::optional<platform::StorageRefusal> refusal,
                                                std::string_view target, std::string_view error);

// ---- git history ----

struct ExportCommitEntry {
  std::optional<std::int64_t> time;
  std::string folder;
  std::string skill_id;
  std::string display_name;
  std::string revision_id;
  std::string bundle_hash;
  std::vector<ExportBlob> files;
  std::uint64_t sequence = 0;
};

struct ExportTreeFile {
  std::string path;
  GitObjectId id;
  bool executable = false;
};
Result<GitObjectId, LibraryError> export_tree_build(ExportRepository& repository,
                                                    const std::vector<ExportTreeFile>& files);

// One commit per entry in time order, then the commit of every written file, written as one
// pack compressed on the pool's threads; the count.
Result<std::uint64_t, LibraryError> export_git_history(
    ExportRepository& repository, std::vector<ExportCommitEntry> entries,
    const std::map<std::string, WrittenFile>& written_files, std::int64_t export_time,
    platform::WorkerPool& workers);

// ---- history collection ----

struct ExportCandidate {
  std::optional<contracts::CloudSkill> cloud;
  std::optional<contracts::SkillState> mapping;
  std::string skill_id;
  std::vector<contracts::PendingOperation> pending;
};

std::vector<ExportCandidate> synced_skills_for_export(
    const std::vector<contracts::Partition>& partitions);

enum class ExportSignIn { SignedOut, SignedIn };

struct CollectedSkill {
  contracts::ExportSkill skill;
  std::vector<ExportCommitEntry> commits;
};

Result<CollectedSkill, SyncError> export_skill_collect(SyncContext& context, ExportWriter& writer,
                                                       const ExportCandidate& candidate,
                                                       ExportSignIn sign_in,
                                                       std::set<std::string>& used_folders);

}  // namespace kestrom::core
