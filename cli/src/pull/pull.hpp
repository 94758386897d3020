// `kestrom pull`: the read-only copy of an account's (or a group's) skills into
// {home}/.agents/skills, without a host, a device or a profile. The machinery of its parts, in
// the order a pull uses them: the token, the waits, the service client, the manifest, the
// bundles, the state file, the folder names and lock, the install, the agent links.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "front/command_output.hpp"
#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/platform/lock.hpp"
#include "kestrom/platform/root.hpp"
#include "kestrom/platform/tree.hpp"
#include "parse/command_line.hpp"

namespace kestrom::host {
class HostedHttpClient;
}

namespace kestrom::cli::pull {

using core::LibraryError;
using Query = std::map<std::string, std::string>;

// ---- the token -----------------------------------------------------------------------------

// Text that may hold a pull token: its bytes are overwritten with zeros when it is dropped,
// and a move copies and wipes instead of leaving the bytes behind in the old object.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string&& text);
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText();

  const std::string& text() const { return text_; }
  void wipe();

 private:
  std::string text_;
};

// Trims the text read from a token source and accepts the product's token form; the input and
// a rejected copy are wiped either way.
Result<SecretText, LibraryError> pull_token_check(SecretText raw);

// ---- waits ---------------------------------------------------------------------------------

// The monotonic time and the pauses of one pull (the retry pauses and the lock wait).
class PullClock {
 public:
  virtual ~PullClock() = default;
  virtual std::chrono::milliseconds now() = 0;
  virtual void sleep(std::chrono::milliseconds pause) = 0;
};

// The real clock, or, when the test-only wait log is named in the environment, a virtual one
// that records each pause instead of sleeping it (written out by `wait_log_flush`).
std::unique_ptr<PullClock> pull_clock_from_environment();
void wait_log_flush(PullClock& clock);

// ---- the service client --------------------------------------------------------------------

// The service answered 410: the revision is no longer the current one.
struct PullGone {};
using PullError = std::variant<LibraryError, PullGone>;

struct PullClient {
  host::HostedHttpClient& agent;
  const SecretText* token = nullptr;  // none: the request goes out without authorization
  PullClock& clock;
};

Result<contracts::json::Value, PullError> pull_http_get(PullClient& client, std::string_view path,
                                                        const Query& query);
// The pause after a 429 or a 502-504 on `attempt` (0-2), from Retry-After when it is a whole
// number of seconds (at most 10 s), else by the attempt.
std::chrono::milliseconds pull_retry_delay(int attempt, const std::string* retry_after);
// `Gone` as the busy "A skill changed while pulling" failure; a LibraryError unchanged.
LibraryError pull_skill_changed_error(PullError error);

// ---- the manifest --------------------------------------------------------------------------

struct PullItem {
  std::string key;  // "personal:<skill>" or "group:<group>:<skill>"
  std::string skill_id;
  std::string install_name;  // the folder name after pull_folders_assign
  std::string revision_id;
  std::string bundle_hash;
  std::optional<std::string> group_id;
  std::optional<std::string> group_name;
  std::string kind;  // "personal" or "group"
};

// The wider id check of the pull manifest and --group: either case, versions 1-7.
bool pull_uuid_text(std::string_view text);
Result<std::vector<PullItem>, LibraryError> pull_manifest_parse(const contracts::json::Value& doc);
Result<std::optional<PullItem>, LibraryError> pull_manifest_refetch_item(PullClient& client,
                                                                         const Query& query,
                                                                         std::string_view key);

// ---- bundles -------------------------------------------------------------------------------

Result<contracts::ValidatedManifest, PullError> pull_fetch_bundle_manifest(PullClient& client,
                                                                           const PullItem& item);
// The verified bundle of the item's revision, following one change of revision (which the item
// then carries).
Result<contracts::Bundle, LibraryError> pull_fetch_bundle(PullClient& client, const Query& query,
                                                          PullItem& item, std::string_view folder);

// ---- the state file ------------------------------------------------------------------------

struct PullEntry {
  std::string bundle_hash;
  std::string folder;
  std::optional<std::string> group_id;
  std::string kind;
  std::vector<std::string> links;
  std::string revision_id;
  std::string skill_id;
  std::string tree_digest;
  friend bool operator==(const PullEntry&, const PullEntry&) = default;
};
using PullEntries = std::map<std::string, PullEntry>;  // by item key

struct PullState {
  std::map<std::string, PullEntries> scopes;  // by scope key
};

struct PullStateRead {
  PullState state;
  std::optional<std::string> warning;
};

PullStateRead pull_state_read(const std::string& path);
PullStateRead pull_state_from_text(std::string_view text);
// The file form: two-space indentation, members in byte order, no final line feed.
std::string pull_state_text(const PullState& state);
// Whether a write of the state file is flushed. A pull writes it once, flushed, after the folders
// it names are durable; a state lost to a crash only lags behind folders already flushed, and a
// lagging state costs nothing: a folder that holds the listed revision is adopted again.
enum class StateDurability { Written, Flushed };
Result<void, LibraryError> pull_state_write(PullState& state, const std::string& scope,
                                            const std::string& agents_folder,
                                            const PullEntries& entries, StateDurability durability);
// Removes the temporary state files that killed pulls left; only under the pull lock, which
// proves that no other pull is writing one.
void pull_state_leftovers_clear(const std::string& agents_folder);
const PullEntry* pull_state_find_entry(const PullState& state, const std::string& key,
                                       const std::string& scope);

// ---- lock, names and the temporary folder --------------------------------------------------

Result<platform::LockFile, LibraryError> pull_lock_acquire(const std::string& agents_folder,
                                                           PullClock& clock);
void pull_folders_assign(std::vector<PullItem>& items, const PullState& state,
                         const std::string& scope);
void pull_tmp_clear(const platform::RootHandle& temporary_root);
std::string pull_folder_name_with_suffix(std::string_view base, std::string_view suffix);
// Internal "Could not create {path}: {cause}", the disk's refusal beneath it kept.
LibraryError pull_create_error(std::string_view path, const platform::PlatformError& error);
// A failure the disk holding `folder` refused (full, read-only) as the person is told it: Input,
// naming that whole folder and what lets the next pull finish; any other failure unchanged.
LibraryError pull_disk_error(std::string_view folder, LibraryError error);

// ---- the install ---------------------------------------------------------------------------

enum class PullForce { No, Yes };

struct PullInstalled {
  std::string tree_digest;
};
struct PullChangedDuringDownload {};
using PullInstallOutcome = std::variant<PullInstalled, PullChangedDuringDownload>;

// A bundle written whole under `.kestrom-pull-tmp`, unflushed, waiting for its flush and place.
struct PullStaged {
  std::string staging;  // its folder in the temporary folder
  std::vector<std::string> files;
  std::vector<std::string> folders;  // the staging folder and each folder inside it
  std::string manifest_digest;       // the tree digest its manifest gives
};

// Steps of an install that many folders share: stage each, flush them all at once, place each,
// flush the skills folder once.
Result<PullStaged, LibraryError> pull_stage_folder(const platform::RootHandle& temporary_root,
                                                   std::string_view folder,
                                                   const contracts::Bundle& bundle,
                                                   platform::WorkerPool& workers);
Result<void, LibraryError> pull_staged_flush(const platform::RootHandle& temporary_root,
                                             const std::vector<const PullStaged*>& staged,
                                             platform::WorkerPool& workers);
// Exchanges (or moves) the flushed staging folder into the folder's place when the folder is
// absent, holds `expected_digest`, or is forced; the staging folder is gone either way.
Result<PullInstallOutcome, LibraryError> pull_place_staged(
    const platform::RootHandle& temporary_root, const platform::RootHandle& skills_root,
    std::string_view folder, const PullStaged& staged,
    const std::optional<std::string>& expected_digest, PullForce force);
Result<void, LibraryError> pull_placed_flush(const platform::RootHandle& skills_root);

// One folder alone: each step above in turn.
Result<PullInstallOutcome, LibraryError> pull_install_folder(
    const platform::RootHandle& temporary_root, const platform::RootHandle& skills_root,
    std::string_view folder, const contracts::Bundle& bundle,
    const std::optional<std::string>& expected_digest, PullForce force,
    platform::WorkerPool& workers);

// Whether the folder's own listing (one level) holds ".git" in any ASCII case: asked where no
// digest could be taken, so a checkout is never replaced even with --force.
bool folder_lists_git(const platform::RootHandle& root, std::string_view folder);

// ---- agent links ---------------------------------------------------------------------------

// The chosen agent ids in byte order; `path_variable` is PATH (for finding `claude`).
Result<std::vector<std::string>, LibraryError> pull_agents_parse(
    const std::string& home, const std::optional<std::string>& agents,
    const std::optional<std::string>& path_variable);

struct PullLinks {
  std::vector<std::string> links;
  std::vector<std::string> agents;  // one per link
};

PullLinks pull_link_agents(const std::string& home, const std::string& skills_folder,
                           std::string_view folder, const std::vector<std::string>& chosen,
                           const std::vector<std::string>& previous);
void pull_links_remove(const std::string& target, const std::vector<std::string>& links);

// ---- the command ---------------------------------------------------------------------------

Result<CommandOutput, LibraryError> run_pull(const CommandLine& line);

}  // namespace kestrom::cli::pull
