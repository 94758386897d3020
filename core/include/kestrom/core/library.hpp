// The library area: roots and skill records.
//
// Library roots are folders the person approved for skill folders, recorded under a local id with
// the identity witness of the folder itself. A root is never trusted by its path alone: each use
// opens the folder and compares its witness, so a replaced folder is noticed and a moved one
// keeps its id.
//
// Skill records are the skill folders directly inside a root, each recorded under a local id that
// survives replacement installs and renames of its folder, with the folder's witness, the bundle
// hash of its content and one row per file.
//
// This header holds what other areas, the host and the command line call; the helpers live in
// core/src/library/.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/state/library_rows.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/root.hpp"
#include "kestrom/platform/tree.hpp"

namespace kestrom::platform {
class WorkerPool;
}  // namespace kestrom::platform

namespace kestrom::core {

class EngineState;

// ---------------------------------------------------------------------------------------------
// Records

inline constexpr std::string_view kRootKindLibrary = "library";
inline constexpr std::string_view kRootKindManaged = "managed";

// How a recorded root looks now.
struct RootStatus {
  enum class Kind { Ok, Missing, Replaced, Unsupported };
  Kind kind = Kind::Ok;
  std::string refusal;  // the location's refusal text, for Unsupported only

  static RootStatus ok() { return {Kind::Ok, {}}; }
  static RootStatus missing() { return {Kind::Missing, {}}; }
  static RootStatus replaced() { return {Kind::Replaced, {}}; }
  static RootStatus unsupported(std::string refusal) {
    return {Kind::Unsupported, std::move(refusal)};
  }
  friend bool operator==(const RootStatus&, const RootStatus&) = default;
};

// "ok", "missing", "replaced" or "unsupported: " and the refusal text, as clients show it.
std::string root_status_text(const RootStatus& status);

struct RootRecord {
  std::string root_id;
  std::string path;  // the recorded path (listing) or the opened folder's path (registration)
  RootStatus status;
  bool managed = false;  // kind "managed", or an active placement holds the path

  friend bool operator==(const RootRecord&, const RootRecord&) = default;
};

// What a person reviews before a replaced folder is accepted for a root. Handing the two
// identity texts back to root_replacement_accept proves nothing changed in between.
struct RootReplacementReview {
  std::string path;
  std::string recorded_identity;
  std::string current_identity;

  friend bool operator==(const RootReplacementReview&, const RootReplacementReview&) = default;
};

// The recorded and current identity texts of a review, handed back on acceptance.
struct RootReviewIdentities {
  std::string recorded_identity;
  std::string current_identity;
};

// Whether a rebind may bind the root to a folder other than the recorded one.
enum class ReplacementAcceptance { SameFolderOnly, AcceptReplacement };

// True when one absolute path is a component-wise prefix of the other (equal paths included):
// "/a/b" overlaps "/a/b/c" but not "/a/bc".
bool paths_overlap(std::string_view a, std::string_view b);

// Where a file's executable flag came from when a skill folder was read.
enum class FlagSource { Disk, Identity, Path, Default };

// "disk", "identity", "path" or "default".
std::string_view flag_source_text(FlagSource source);

struct ResolvedFlag {
  bool executable = false;
  FlagSource source = FlagSource::Default;
  friend bool operator==(const ResolvedFlag&, const ResolvedFlag&) = default;
};

struct SkillFileView {
  std::string path;
  bool executable = false;
  FlagSource source = FlagSource::Default;
  friend bool operator==(const SkillFileView&, const SkillFileView&) = default;
};

struct SkillScanState {
  enum class Kind {
    Present,
    Modified,
    RenamedFrom,
    Renamed,
    Replaced,
    NeedsRebind,
    Missing,
    Unadopted
  };
  Kind kind = Kind::Present;
  std::string old_name;  // for RenamedFrom only

  static SkillScanState of(Kind kind) { return {kind, {}}; }
  static SkillScanState renamed_from(std::string old_name) {
    return {Kind::RenamedFrom, std::move(old_name)};
  }
  friend bool operator==(const SkillScanState&, const SkillScanState&) = default;
};

// "present", "modified", "renamed from {old}", "renamed", "replaced", "needs_rebind",
// "missing" or "unadopted", as clients show it.
std::string skill_scan_state_text(const SkillScanState& state);
// The state's word in machine-read output: "present", "modified", "renamed" (both renamed
// kinds), "replaced", "needs_rebind", "missing" or "unadopted".
std::string_view skill_scan_state_code(SkillScanState::Kind kind);

// One skill folder as a scan, an adoption or a rebind reports it.
struct SkillScanEntry {
  std::string name;
  std::vector<SkillFileView> files;  // in path order; empty when nothing was read
  std::optional<std::string> local_id;
  std::optional<std::string> bundle_hash;           // of the present content, when read
  std::optional<std::string> recorded_bundle_hash;  // the row's
  std::optional<std::string> note;                  // "not portable: ..." when unreadable
  SkillScanState state;

  friend bool operator==(const SkillScanEntry&, const SkillScanEntry&) = default;
};

// The executable flag a file is given.
using platform::ExecutableBit;

struct ExecutableChange {
  std::string bundle_hash_before;
  std::string bundle_hash_after;
  friend bool operator==(const ExecutableChange&, const ExecutableChange&) = default;
};

struct SkillFolderBundle {
  contracts::Bundle bundle;
  std::vector<std::string> skipped;      // paths the read left out by name (.git, .DS_Store, ._*)
  std::vector<std::string> directories;  // the folders below it, "/"-separated, sorted by bytes
  platform::FileIdentity identity;       // the folder's, as the read opened it
};

// ---------------------------------------------------------------------------------------------
// Roots

// Records the opened folder as a root and returns its id. `kind` is "library", "managed" or
// none (a new root is then "library"; a known one keeps its kind). A folder found at a new path
// with a recorded identity is that root, moved. Refuses overlaps with a root of the other kind,
// a second kind for one folder, and a replaced folder at a recorded path. Commits in a
// transaction of its own, or, inside the caller's, binds under a savepoint of it.
Result<std::string, LibraryError> root_bind(EngineState& state, const platform::RootHandle& root,
                                            std::optional<std::string_view> kind);

// Registers a folder as a library root (supported location, apart from the state directory).
Result<RootRecord, LibraryError> library_root_add(EngineState& state, std::string_view path);

// Every root with its present status, ordered by path bytes. Writes nothing.
Result<std::vector<RootRecord>, LibraryError> library_roots_list(EngineState& state);

// Upgrades the stored witness of roots whose folder now reports a more complete identity (a
// birth time where none was recorded); returns how many changed.
Result<std::size_t, LibraryError> root_witness_refresh(EngineState& state);

// What the person reviews before a replaced folder is accepted for the root.
Result<RootReplacementReview, LibraryError> root_replacement_review(EngineState& state,
                                                                    std::string_view root_id);

// Rebinds the root to the folder at `path`: a move of the same folder, or with
// AcceptReplacement a different folder, whose skills are then examined one by one. Returns the
// report: one summary line, then "<skill>: <status>" per skill of an accepted replacement.
Result<std::vector<std::string>, LibraryError> root_replacement_accept(
    EngineState& state, std::string_view root_id, std::string_view path,
    ReplacementAcceptance acceptance, const std::optional<RootReviewIdentities>& review);

// ---------------------------------------------------------------------------------------------
// Skills

// Every skill folder of the root with its state, sorted by folder name bytes: recorded skills
// (following a folder renamed under the root by its identity, refreshing file witnesses) and
// folders holding SKILL.md that no record describes. Names beginning with '.' are never skills.
Result<std::vector<SkillScanEntry>, LibraryError> library_scan(EngineState& state,
                                                               std::string_view root_path);

// Records an existing folder of the root as a skill (binding the root as a library root first).
Result<SkillScanEntry, LibraryError> skill_adopt(EngineState& state, std::string_view root_path,
                                                 std::string_view folder_name);
// skill_adopt of each (root path, folder name), in order, with what each reads from disk read
// beforehand on the pool's threads; the database is written on the calling thread alone.
std::vector<Result<SkillScanEntry, LibraryError>> skills_adopt_each(
    EngineState& state, const std::vector<std::pair<std::string, std::string>>& places,
    platform::WorkerPool& workers);

// Rewrites a skill's record from its folder's present content.
Result<SkillScanEntry, LibraryError> skill_rebind(EngineState& state, std::string_view local_id);

// Sets or clears the executable flag of one file of a recorded skill, on disk and in its record.
Result<ExecutableChange, LibraryError> skill_set_executable(EngineState& state,
                                                            std::string_view root_path,
                                                            std::string_view folder_name,
                                                            std::string_view file_path,
                                                            ExecutableBit bit);

// The folder as a bundle with its flags, and the paths left out by name.
Result<SkillFolderBundle, LibraryError> skill_folder_bundle(EngineState& state,
                                                            std::string_view root_path,
                                                            std::string_view folder_name);
Result<contracts::Bundle, LibraryError> skill_folder_bundle_only(EngineState& state,
                                                                 std::string_view root_path,
                                                                 std::string_view folder_name);

// Writes the folder's bundle as a library export folder (`manifest.json` and `files/0..n-1`) at
// `destination`, which must not exist yet; a trailing '/' names the same new folder.
Result<contracts::Bundle, LibraryError> skill_folder_export(
    EngineState& state, std::string_view root_path, std::string_view folder_name,
    const std::filesystem::path& destination);

// The witnesses of a freshly installed folder; never fails ("-" where a witness is unreadable).
SkillCapture skill_capture_lenient(const platform::RootHandle& root, std::string_view folder_name,
                                   const std::vector<contracts::WireEntry>& entries);
// The same witnesses taken from the digest that proved the folder before it was renamed into
// place (its top folder's identity and each file's, which the rename kept), so nothing is read
// again; an entry without an identity among `files` gets "-".
SkillCapture skill_capture_of_identities(const platform::FileIdentity& folder,
                                         const std::vector<contracts::WireEntry>& entries,
                                         const std::vector<platform::DigestedFileIdentity>& files);

// ---------------------------------------------------------------------------------------------
// Commands that messages tell a person to run must be safe to paste into a POSIX shell.

// The text as one shell word: unchanged when it is not empty and holds only ASCII letters,
// digits and "/._-+@:,~"; otherwise in single quotes, a single quote inside becoming '\'' (close
// the quote, an escaped quote, open again). Nothing inside single quotes is expanded by the
// shell, so a folder name such as $(rm -rf ~) or `id` stays an inert argument.
std::string shell_quote(std::string_view text);

}  // namespace kestrom::core
