// Profiles on disk: profile.json and the profile folder, the profile's file writers and its
// configuration lock, the folder claims that keep two engine processes off overlapping folders,
// and the engine runtimes a profile can select (selection, recorded formats, installed copies,
// the probe and the compatibility rules).
//
// Every failure is a ProfileError (profile_error.hpp), except the claim conflict and the
// generation mismatch, which callers tell apart.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrom/contracts/clock.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/host/profile_error.hpp"
#include "kestrom/platform/lock.hpp"
#include "kestrom/platform/paths.hpp"

namespace kestrom::host {

// ---- profiles --------------------------------------------------------------------------------

struct ProfileLocation {
  std::string name;
  std::string folder;
};

// The record in profile.json.
struct ProfileConfig {
  std::string issuer;
  std::uint32_t format = 1;
  std::optional<std::string> vault;
  std::optional<std::string> library_home;
  friend bool operator==(const ProfileConfig&, const ProfileConfig&) = default;
};

// Where a profile's operations learn the environment (LOCALAPPDATA, HOME, the loopback switch).
struct ProfileContext {
  platform::FolderEnvironment environment = platform::process_folder_environment();
  // How long profile.json is re-read while it does not parse (a writer may be replacing it).
  std::chrono::milliseconds reread_window{2000};
  // How long config.lock is waited for.
  std::chrono::milliseconds config_lock_wait{10000};
};

bool profile_name_valid(std::string_view name);
Result<std::string, ProfileError> profile_dir_for_name(const ProfileContext& context,
                                                       std::string_view name);
ProfileLocation profile_location_new(std::string name, std::string folder);

// Whether a loopback issuer may be used: only when KESTROM_ALLOW_LOOPBACK_ISSUER=1.
bool loopback_issuer_allowed(const ProfileContext& context);
enum class LoopbackOrigin { Refused, Accepted };
// Trailing slashes removed; an https origin, or a loopback origin where accepted.
Result<std::string, ProfileError> service_origin_normalize(std::string_view url,
                                                           LoopbackOrigin loopback);
// Whether the text is a loopback origin: http://localhost, 127.0.0.1 or [::1], optional port.
bool service_url_is_loopback(std::string_view url);

// The file form of profile.json (declared key order, two-space indent, no final line feed).
std::string profile_config_to_text(const ProfileConfig& config);
Result<ProfileConfig, ProfileError> profile_config_from_text(std::string_view text);

// The record, or none when profile.json does not exist.
Result<std::optional<ProfileConfig>, ProfileError> profile_file_read(const ProfileContext& context,
                                                                     const ProfileLocation& at);
// The profile's issuer; creates profile.json (folder 0700) the first time.
Result<std::string, ProfileError> profile_config_load_or_create(
    const ProfileContext& context, const ProfileLocation& at,
    const std::optional<std::string>& issuer);
// As profile_config_load_or_create, giving the whole record read or created.
Result<ProfileConfig, ProfileError> profile_record_load_or_create(
    const ProfileContext& context, const ProfileLocation& at,
    const std::optional<std::string>& issuer);
// The library home in effect; never writes.
Result<std::string, ProfileError> profile_config_read(
    const ProfileContext& context, const ProfileLocation& at,
    const std::optional<std::string>& library_home_option);
// As profile_config_read, of a record already read.
Result<std::string, ProfileError> profile_library_home_of(
    const ProfileContext& context, const ProfileLocation& at, const ProfileConfig& record,
    const std::optional<std::string>& library_home_option);
// As profile_config_read, pinning the option as the library home on first use. The caller holds
// config.lock.
Result<std::string, ProfileError> profile_library_home_resolve(
    const ProfileContext& context, const ProfileLocation& at,
    const std::optional<std::string>& library_home_option);
// Sets (or with none removes) the pinned library home under config.lock.
Result<std::string, ProfileError> profile_library_home_set(
    const ProfileContext& context, const ProfileLocation& at,
    const std::optional<std::string>& new_home);
Result<void, ProfileError> profile_config_set_vault(const ProfileContext& context,
                                                    const ProfileLocation& at,
                                                    const std::optional<std::string>& vault);
Result<std::string, ProfileError> home_dir_resolve(const ProfileContext& context);
// The name in the default folder, else name + "." + the folder's hash.
std::string profile_credential_scope(const ProfileContext& context, std::string_view name,
                                     std::string_view folder);
// The `format` of profile.json, none when it is absent.
Result<std::optional<std::uint32_t>, ProfileError> profile_format_read(std::string_view folder);

// ---- profile files and config.lock -----------------------------------------------------------

// Replaces the file with a complete, flushed temporary sibling (mode 0600).
Result<void, ProfileError> json_file_replace(std::string_view target, std::string_view bytes);
enum class FileCreated { Created, AlreadyThere };
// Creates the file unless it exists; an existing file is left untouched.
Result<FileCreated, ProfileError> json_file_create(std::string_view target, std::string_view bytes);

// The held lock on a profile's config.lock; closing it releases the lock.
class ConfigLock {
 public:
  explicit ConfigLock(platform::LockFile file) : file_(std::move(file)) {}

 private:
  platform::LockFile file_;
};
Result<ConfigLock, ProfileError> config_lock_acquire(std::string_view profile_folder,
                                                     std::chrono::milliseconds wait);
Result<std::optional<ConfigLock>, ProfileError> config_lock_try_acquire(
    std::string_view profile_folder);

// ---- folder claims ---------------------------------------------------------------------------

// The held claim: one open lock file per claimed folder and per ancestor, and the name each was
// opened under, with the identity it had then.
// Released, it removes the holder texts it wrote (while its locks are still held), so a claim
// leaves the claims folder as it found it but for the lock files, which later claims reuse.
class FolderClaim {
 public:
  struct Held {
    platform::LockFile file;
    std::string lock_name;  // "<key>.lock" inside the claims folder
    platform::FileIdentity identity;
    std::string holder_name = {};  // "<key>.holder" of an exclusive lock, else empty
  };
  FolderClaim(std::string claims_folder, std::vector<Held> held, std::vector<std::string> folders)
      : claims_folder_(std::move(claims_folder)),
        held_(std::move(held)),
        folders_(std::move(folders)) {}
  FolderClaim(FolderClaim&& other) noexcept;
  FolderClaim& operator=(FolderClaim&& other) noexcept;
  FolderClaim(const FolderClaim&) = delete;
  FolderClaim& operator=(const FolderClaim&) = delete;
  ~FolderClaim();
  const std::vector<std::string>& folders() const { return folders_; }
  const std::string& claims_folder() const { return claims_folder_; }
  const std::vector<Held>& held() const { return held_; }

 private:
  std::string claims_folder_;
  std::vector<Held> held_;
  std::vector<std::string> folders_;
};

struct FolderClaimConflict {
  std::string folder;
  std::optional<std::string> holder;
};
struct FolderClaimError {
  std::variant<ProfileError, FolderClaimConflict> error;
  bool is_conflict() const { return std::holds_alternative<FolderClaimConflict>(error); }
  std::string message() const;
};

std::string claim_holder_text_host(std::string_view profile, std::uint32_t pid);
std::string claim_holder_text_command(std::string_view state_folder, std::uint32_t pid);
// 16 hex digits of the FNV-1a-64 of the lower-cased canonical folder.
std::string claim_key(std::string_view canonical_folder);

Result<FolderClaim, FolderClaimError> engine_claim_write(const ProfileContext& context,
                                                         const std::vector<std::string>& folders,
                                                         std::string_view holder);

// Whether every lock file of the claim is still the very file that is locked.
bool engine_claim_intact(const FolderClaim& claim);
// Keeps a claim that is intact; otherwise writes a line to `notices`, releases it and claims the
// folders again.
Result<void, FolderClaimError> engine_claim_refresh(const ProfileContext& context,
                                                    std::optional<FolderClaim>& claim,
                                                    const std::vector<std::string>& folders,
                                                    std::string_view holder, std::string& notices);

// ---- runtimes --------------------------------------------------------------------------------

struct EngineRecord {
  std::string runtime_id;  // "sha256:" + 64 lower-case hex digits
  std::string executable;  // absolute path
  contracts::json::Value build;
  friend bool operator==(const EngineRecord&, const EngineRecord&) = default;
};

struct RuntimeSelection {
  EngineRecord selected;
  std::uint64_t generation = 0;
  std::int64_t selected_at = 0;
  bool follow_installed = false;
  std::optional<EngineRecord> previous;
  friend bool operator==(const RuntimeSelection&, const RuntimeSelection&) = default;
};

struct GenerationMismatch {
  std::uint64_t current = 0;
};
using SelectionWriteError = std::variant<GenerationMismatch, ProfileError>;
enum class FollowInstalled { No, Yes };

Result<std::string, ProfileError> engine_file_digest(std::string_view path);
// engine_file_digest, remembered in `cache_folder` under the file's stamp (volume, file number,
// size and both times): a file whose stamp matches what was remembered is not read again. Only a
// file whose last change lies a second or more before `clock`'s now is remembered, so a change
// within the stamp's own tick cannot hide behind it. A cache that cannot be read or written is
// passed over.
Result<std::string, ProfileError> engine_file_digest_remembered(std::string_view path,
                                                                std::string_view cache_folder,
                                                                const contracts::Clock& clock);
std::optional<EngineRecord> engine_record_from_json(const contracts::json::Value& value);
contracts::json::Value engine_record_to_json(const EngineRecord& record);
contracts::json::Value runtime_selection_to_json(const RuntimeSelection& selection);
Result<std::optional<RuntimeSelection>, ProfileError> runtime_selection_load(
    std::string_view profile_folder);
Result<RuntimeSelection, SelectionWriteError> runtime_selection_write(
    std::string_view profile_folder, std::uint64_t expected_generation, const EngineRecord& engine,
    FollowInstalled follow, const contracts::Clock& clock);
std::optional<std::uint64_t> selection_generation(const std::optional<RuntimeSelection>& s);

Result<std::set<std::string>, ProfileError> recorded_formats_read(std::string_view profile_folder);
Result<std::set<std::string>, ProfileError> recorded_formats_load(std::string_view profile_folder);
Result<void, ProfileError> recorded_formats_record(std::string_view profile_folder,
                                                   const std::vector<std::string>& tags);

// Copies the executable to engines/<hex>/kestrom (mode 0555); `build` null.
Result<EngineRecord, ProfileError> engine_install_into_runtime(std::string_view profile_folder,
                                                               std::string_view source_executable,
                                                               contracts::RandomSource& random);
Result<std::string, ProfileError> selected_engine_verify(const EngineRecord& record);
Result<std::string, ProfileError> selected_engine_for_connect(std::string_view profile_folder,
                                                              std::string_view default_executable);

// ---- identity, probe and compatibility -------------------------------------------------------

struct ProbeLimits {
  std::chrono::milliseconds time_limit{15000};
  std::size_t output_cap = 1048576;
};

// This program's build description with its compatibility record.
contracts::json::Value build_info_json();
std::vector<std::string> engine_startup_formats();
// Runs `<path> runtime identity --json` with a minimal environment and returns its identity.
Result<contracts::json::Value, ProfileError> engine_probe(const ProfileContext& context,
                                                          std::string_view executable,
                                                          const ProbeLimits& limits);
// The six variables the probe's child receives, where this process has them.
std::vector<std::string> engine_probe_environment(const ProfileContext& context);

struct StateProbe {
  std::int64_t schema = 0;
  std::int64_t min_writer_schema = 0;
  std::vector<std::int64_t> partition_schemas;  // ascending
};
struct CompatibilityReason {
  std::string code;
  std::string message;
  std::vector<std::string> formats;  // "format_missing" only
  friend bool operator==(const CompatibilityReason&, const CompatibilityReason&) = default;
};
std::vector<CompatibilityReason> engine_compatibility_check(
    const contracts::json::Value& identity, const std::optional<StateProbe>& state,
    const std::set<std::string>& recorded_formats);
enum class KeepMigration { No, Yes };
std::vector<CompatibilityReason> engine_compatibility_reasons(
    const contracts::json::Value& identity, const std::optional<StateProbe>& state,
    const std::set<std::string>& recorded_formats, KeepMigration keep);
contracts::json::Value compatibility_reason_to_json(const CompatibilityReason& reason);
// The way back to a previously selected engine: {"available","compatible","reasons","runtimeId"};
// available when its installed copy still verifies, compatible when it is also without reasons
// against the profile's stored state and recorded formats.
contracts::json::Value runtime_status_build(std::string_view profile_folder,
                                            const EngineRecord& previous);
// A candidate engine's identity against the profile: {"candidate","compatible","reasons",
// "recordedFormats","returnAfterSwitch","state"}; returnAfterSwitch says whether the engine
// selected now could take the profile back once the candidate has served it (null without a
// selection or when the candidate is the selected engine).
Result<contracts::json::Value, ProfileError> engine_compatibility_report(
    std::string_view profile_folder, const contracts::json::Value& candidate);

// ---- runtime checks --------------------------------------------------------------------------

// Why a check refuses: the folder is served by another selected engine, what it holds cannot be
// read or worked on by this engine, another process holds its configuration lock, or the check
// itself could not run (the lock file, own digest, recording the formats).
struct RuntimeRefusal {
  enum class Kind { NotSelected, Incompatible, Busy, Failed };
  Kind kind = Kind::Failed;
  std::string message;
};

// This program's runtime id, computed once per process; later calls return the same text or the
// same failure.
Result<std::string, ProfileError> runtime_id_current();
// The state database probe of `<folder>/state.sqlite3`; none without that file.
Result<std::optional<StateProbe>, ProfileError> state_store_probe(std::string_view profile_folder);

// Run before a standalone command opens the engine state in `folder`: takes the folder's
// config.lock, refuses a folder that another selected engine serves or that this engine cannot
// read, and records this engine's startup formats. The lock comes back held; the caller keeps it
// while it opens the state. No lock is left behind on a refusal.
Result<ConfigLock, RuntimeRefusal> runtime_check_standalone(const ProfileContext& context,
                                                            std::string_view folder);

// runtime_check_standalone in two halves around the command's one open of the state database,
// so that the engine's own connection reads the probe instead of a second one. The first half
// takes config.lock and reads the selection and the recorded formats; the second, asked with the
// probe that connection read before writing anything, holds it against this engine and records
// the startup formats. The lock stays held in the check until the caller drops it.
struct StandaloneCheck {
  ConfigLock lock;
  KeepMigration keep = KeepMigration::No;
  std::set<std::string> recorded_formats;
};
Result<StandaloneCheck, RuntimeRefusal> runtime_check_standalone_begin(
    const ProfileContext& context, std::string_view folder);
Result<void, RuntimeRefusal> runtime_check_standalone_admit(
    const StandaloneCheck& check, std::string_view folder,
    const Result<core::StateProbe, core::LibraryError>& probe);

// What the host is started with after the serve check.
struct ServeCheck {
  std::optional<std::uint64_t> generation;  // the selection's, none without a selection
  std::string library_home;
  std::string runtime_id;
};

// Run by `serve` before it opens anything: under config.lock, resolves (and on first use pins)
// the library home, refuses a profile that another selected engine serves or whose state this
// engine cannot read, and records this engine's startup formats. The lock is released inside.
Result<ServeCheck, RuntimeRefusal> runtime_check_for_serve(
    const ProfileContext& context, const ProfileLocation& location,
    const std::optional<std::string>& library_home_option);

// Run by a client about to start a host: whether the engine it would start (the selected one,
// else this program) can serve the profile's state. No lock, no write.
Result<void, RuntimeRefusal> runtime_check_before_host_start(std::string_view profile_folder);

}  // namespace kestrom::host
