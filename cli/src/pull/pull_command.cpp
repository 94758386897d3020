// `kestrom pull`: the frame (options, token, home, manifest, lock, folders, report) and the
// decision for every skill of the manifest and every skill that left it.
//
// Order of a pull:
// 1. Nothing on disk changes until the manifest has been read and checked.
// 2. The lock is taken before the state file is read, and held until the command returns.
// 3. Each skill to install or update is downloaded and staged, unflushed, in manifest order;
//    nothing in the skills folder changes yet.
// 4. The staged folders are flushed together (one flush of the file system for a pull of many
//    files), then each takes its place in manifest order, then the skills folder is flushed once
//    (install_links.cpp). A skill whose folder name is an earlier staged skill's old folder
//    (which that skill's placement removes) has the staged ones placed first.
// 5. The state file is written once, flushed, after every folder it names is durable (step 4),
//    so it only ever lags behind the folders, never leads them: a pull stopped before it leaves
//    folders that the next pull finds holding the listed revision and adopts again. A pull that
//    fails part way still places what it staged and writes the state of what it did before it
//    reports the failure.
// 6. Only then do the folders of skills that left the manifest (dropped from that state) go, each
//    by one rename into the staging folder before it is removed there, so a stop never leaves
//    the state naming a folder that is not there, nor a folder half removed; a stop before they
//    go leaves them whole and no longer the pull's.
#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "everyday/selection_helpers.hpp"
#include "kestrom/contracts/product.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/host/account/hosted_http.hpp"
#include "kestrom/host/profile.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/process.hpp"
#include "kestrom/platform/socket.hpp"
#include "kestrom/platform/terminal.hpp"
#include "output/terminal_output.hpp"
#include "pull/pull.hpp"
#include "pull/texts.hpp"
#include "standalone/records.hpp"

namespace kestrom::cli::pull {

namespace texts = pull_texts;
using contracts::json::Value;

namespace {

constexpr std::size_t kTokenSourceLimit = 64 * 1024;

struct Counters {
  std::uint64_t installed = 0, updated = 0, unchanged = 0, skipped = 0, removed = 0, failed = 0;
};

// The next skill's bundle, downloaded on a thread of its own while the current skill is
// installed, so the network and the disk's flushes overlap. Only a download: the decisions,
// installs and state writes stay on the command's thread, in manifest order.
class BundlePrefetch {
 public:
  BundlePrefetch() = default;
  BundlePrefetch(const BundlePrefetch&) = delete;
  BundlePrefetch& operator=(const BundlePrefetch&) = delete;
  ~BundlePrefetch() { join(); }

  void start(PullClient& client, const Query& query, const PullItem& item) {
    join();
    asked_ = item;
    fetched_ = item;
    outcome_.reset();
    thread_ = std::thread([this, &client, &query] {
      outcome_.emplace(pull_fetch_bundle(client, query, fetched_, fetched_.install_name));
    });
  }

  // The download started for exactly this item (same key, revision and hash), with the item as
  // the download left it (a followed revision); none when no such download was started.
  std::optional<std::pair<PullItem, Result<contracts::Bundle, LibraryError>>> take(
      const PullItem& item) {
    if (!thread_.joinable() || asked_.key != item.key || asked_.revision_id != item.revision_id ||
        asked_.bundle_hash != item.bundle_hash) {
      return std::nullopt;
    }
    join();
    auto taken = std::make_pair(std::move(fetched_), std::move(*outcome_));
    outcome_.reset();
    return taken;
  }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  PullItem asked_;
  PullItem fetched_;
  std::optional<Result<contracts::Bundle, LibraryError>> outcome_;
  std::thread thread_;
};

// Everything one pull holds while it runs.
struct Run {
  const CommandLine& line;
  PullClient& client;
  Query query;
  std::string scope;
  std::string home;
  std::string agents_folder;
  std::string skills_folder;
  std::vector<std::string> chosen_agents;
  const platform::RootHandle& skills_root;
  const platform::RootHandle& temporary_root;
  platform::WorkerPool& workers;
  PullState state{};
  PullState state_as_read{};
  PullEntries entries{};
  Counters counts{};
  std::vector<std::string> lines{};
  Value::Array results{};
  std::set<std::string> linked_agents{};
  std::optional<LibraryError> first_failure{};
  // Whether the state file must be written at the end, and the departed skills' folders that go
  // once it is.
  bool state_changed = false;
  std::vector<std::string> departed_folders{};
  // Staged installs waiting for their flush and place (steps 3 and 4), in manifest order.
  struct Staged {
    PullItem item;
    std::optional<PullEntry> previous;
    bool place_was_absent = false;
    std::optional<std::string> guard;
    bool counts_as_update = false;
    PullStaged staged;
    std::size_t result_slot = 0;
    std::size_t line_slot = 0;
  };
  std::vector<Staged> staged{};
  BundlePrefetch prefetch[2]{};

  PullForce force() const { return line.force ? PullForce::Yes : PullForce::No; }
};

Value result_of(std::string_view status, std::string_view key, std::string_view folder,
                std::string_view kind, const std::optional<std::string>& group_id,
                std::string_view revision_id, std::string_view skill_id) {
  Value value = Value::object();
  value.set("folder", Value::string(std::string(folder)));
  value.set("groupId", group_id ? Value::string(*group_id) : Value());
  value.set("key", Value::string(std::string(key)));
  value.set("kind", Value::string(std::string(kind)));
  value.set("revisionId", Value::string(std::string(revision_id)));
  value.set("skillId", Value::string(std::string(skill_id)));
  value.set("status", Value::string(std::string(status)));
  return value;
}

Value item_result(std::string_view status, const PullItem& item) {
  return result_of(status, item.key, item.install_name, item.kind, item.group_id, item.revision_id,
                   item.skill_id);
}

// The digest and listing of what stands at the folder; errors and absence are "none".
std::optional<platform::DestinationReview> digest_of(const platform::RootHandle& root,
                                                     std::string_view folder) {
  auto review = platform::destination_digest(root, folder);
  if (!review || !*review) return std::nullopt;
  return std::move(**review);
}

// Where a skill's report line and result go: at the end, or in the places kept for a staged
// skill, so the report follows the manifest's order.
struct ReportPlace {
  std::optional<std::size_t> line_slot;
  std::optional<std::size_t> result_slot;
};

void line_put(Run& run, const ReportPlace& place, std::string line) {
  if (place.line_slot) {
    run.lines[*place.line_slot] = std::move(line);
  } else {
    run.lines.push_back(std::move(line));
  }
}

void result_put(Run& run, const ReportPlace& place, Value result) {
  if (place.result_slot) {
    run.results[*place.result_slot] = std::move(result);
  } else {
    run.results.push_back(std::move(result));
  }
}

void skip(Run& run, const PullItem& item, std::string_view reason, const ReportPlace& place = {}) {
  ++run.counts.skipped;
  std::string_view line = reason == texts::kReasonGit       ? texts::kSkippedGit
                          : reason == texts::kReasonChanged ? texts::kSkippedChanged
                                                            : texts::kSkippedLocal;
  line_put(run, place, fmt::format(fmt::runtime(line), fmt::arg("folder", item.install_name)));
  Value result = item_result(texts::kStatusSkipped, item);
  result.set("reason", Value::string(std::string(reason)));
  result_put(run, place, std::move(result));
}

PullEntry entry_for(const PullItem& item, std::string tree_digest, std::vector<std::string> links) {
  return PullEntry{item.bundle_hash, item.install_name, item.group_id, item.kind,
                   std::move(links), item.revision_id,  item.skill_id, std::move(tree_digest)};
}

PullLinks links_for(Run& run, const PullItem& item, const PullEntry* previous) {
  PullLinks links =
      pull_link_agents(run.home, run.skills_folder, item.install_name, run.chosen_agents,
                       previous ? previous->links : std::vector<std::string>{});
  run.linked_agents.insert(links.agents.begin(), links.agents.end());
  return links;
}

std::string folder_path(const Run& run, std::string_view folder) {
  return run.skills_folder + "/" + std::string(folder);
}

// Install or update (steps 6 and 7 of the decision): downloaded and staged now, placed with the
// other staged skills by staged_place.
Result<void, LibraryError> install_skill(Run& run, PullItem item, const PullEntry* previous,
                                         bool place_was_absent,
                                         const std::optional<std::string>& guard,
                                         bool counts_as_update) {
  auto prefetched = run.prefetch[0].take(item);
  if (!prefetched) prefetched = run.prefetch[1].take(item);
  auto bundle = prefetched ? std::move(prefetched->second)
                           : pull_fetch_bundle(run.client, run.query, item, item.install_name);
  if (prefetched) item = std::move(prefetched->first);
  if (!bundle) {
    if (bundle.error().kind() == core::LibraryErrorKind::SignIn) {
      return unexpected(std::move(bundle).error());
    }
    ++run.counts.failed;
    run.lines.push_back(fmt::format(fmt::runtime(texts::kFailedLine),
                                    fmt::arg("folder", item.install_name),
                                    fmt::arg("message", bundle.error().message())));
    Value result = item_result(texts::kStatusFailed, item);
    result.set("error", Value::string(bundle.error().message()));
    run.results.push_back(std::move(result));
    if (!run.first_failure) run.first_failure = bundle.error();
    return {};
  }
  KESTROM_TRY_ASSIGN(PullStaged staged, pull_stage_folder(run.temporary_root, item.install_name,
                                                          *bundle, run.workers));
  run.results.emplace_back();
  run.lines.emplace_back();
  run.staged.push_back(Run::Staged{std::move(item),
                                   previous ? std::optional<PullEntry>(*previous) : std::nullopt,
                                   place_was_absent, guard, counts_as_update, std::move(staged),
                                   run.results.size() - 1, run.lines.size() - 1});
  return {};
}

// One staged skill put in its place (its staging folder is gone either way).
Result<void, LibraryError> staged_place_one(Run& run, const Run::Staged& one) {
  const PullItem& item = one.item;
  const PullEntry* previous = one.previous ? &*one.previous : nullptr;
  const ReportPlace place{one.line_slot, one.result_slot};
  KESTROM_TRY_ASSIGN(auto outcome,
                     pull_place_staged(run.temporary_root, run.skills_root, item.install_name,
                                       one.staged, one.guard, run.force()));
  auto* installed = std::get_if<PullInstalled>(&outcome);
  if (installed == nullptr) {
    skip(run, item, texts::kReasonChanged, place);
    return {};
  }
  // The skill moved to another folder name: the old folder goes when it is still untouched.
  if (previous && previous->folder != item.install_name) {
    auto old = digest_of(run.skills_root, previous->folder);
    if (old && !platform::listing_has_git(*old) && old->digest == previous->tree_digest) {
      pull_links_remove(folder_path(run, previous->folder), previous->links);
      (void)platform::remove_tree(run.skills_root, previous->folder);
    }
  }
  PullLinks links = links_for(run, item, previous);
  run.entries[item.key] = entry_for(item, installed->tree_digest, std::move(links.links));
  run.state_changed = true;
  const bool updated = one.counts_as_update || !one.place_was_absent;
  ++(updated ? run.counts.updated : run.counts.installed);
  const std::string_view status = updated ? texts::kStatusUpdated : texts::kStatusInstalled;
  if (run.line.verbose) {
    line_put(run, place,
             fmt::format(fmt::runtime(texts::kVerboseLine), fmt::arg("status", status),
                         fmt::arg("folder", item.install_name),
                         fmt::arg("origin", item.group_name ? std::string_view(*item.group_name)
                                                            : texts::kPersonalOrigin)));
  }
  result_put(run, place, item_result(status, item));
  return {};
}

// Step 4 of the order for every staged skill: one flush of them all, each placed in manifest
// order, one flush of the skills folder. A failure stops the placing there; what was placed is
// still flushed, and the staging folders not placed are removed.
Result<void, LibraryError> staged_place(Run& run) {
  if (run.staged.empty()) return {};
  std::vector<Run::Staged> staged = std::exchange(run.staged, {});
  std::vector<const PullStaged*> sets;
  for (const Run::Staged& one : staged) sets.push_back(&one.staged);
  std::size_t done = 0;
  std::optional<LibraryError> failure;
  if (auto flushed = pull_staged_flush(run.temporary_root, sets, run.workers); !flushed) {
    failure = std::move(flushed).error();
  }
  for (; !failure && done < staged.size(); ++done) {
    if (auto placed = staged_place_one(run, staged[done]); !placed) {
      failure = std::move(placed).error();
    }
  }
  for (std::size_t i = done; i < staged.size(); ++i) {
    (void)platform::remove_tree(run.temporary_root, staged[i].staged.staging);
  }
  // Flushed whenever something may have been placed or removed, the folders left too.
  if (done > 0) {
    auto flushed = pull_placed_flush(run.skills_root);
    if (!flushed && !failure) failure = std::move(flushed).error();
  }
  if (failure) return unexpected(std::move(*failure));
  return {};
}

// An existing folder that already holds the listed revision becomes the pull's own.
Result<void, LibraryError> keep_as_unchanged(Run& run, const PullItem& item,
                                             const PullEntry* previous, std::string tree_digest) {
  PullLinks links = links_for(run, item, previous);
  run.entries[item.key] = entry_for(item, std::move(tree_digest), std::move(links.links));
  run.state_changed = true;
  ++run.counts.unchanged;
  run.results.push_back(item_result(texts::kStatusUnchanged, item));
  return {};
}

Result<void, LibraryError> reconcile_skill(Run& run, PullItem item) {
  // A staged skill's placement removes its old folder: a skill now listed under that folder's
  // name is looked at once that has happened, as in a pull that placed each skill in turn.
  if (std::any_of(run.staged.begin(), run.staged.end(), [&](const Run::Staged& one) {
        return one.previous && one.previous->folder != one.item.install_name &&
               one.previous->folder == item.install_name;
      })) {
    KESTROM_TRY(staged_place(run));
  }
  const PullEntry* previous = pull_state_find_entry(run.state_as_read, item.key, run.scope);
  const std::optional<PullEntry> previous_copy =
      previous ? std::optional<PullEntry>(*previous) : std::nullopt;
  previous = previous_copy ? &*previous_copy : nullptr;
  auto digest = digest_of(run.skills_root, item.install_name);
  auto presence = platform::entry_stat(run.skills_root, item.install_name);
  if (!presence) return unexpected(core::library_error_from_platform(presence.error()));
  const bool absent = !presence->has_value();
  const bool tracked = previous && previous->folder == item.install_name;

  if (!digest) {
    // No digest: a checkout is still never replaced, even with --force.
    if (!absent && run.line.force && **presence == platform::EntryKind::Directory &&
        folder_lists_git(run.skills_root, item.install_name)) {
      skip(run, item, texts::kReasonGit);
      return {};
    }
    if (absent || run.line.force) return install_skill(run, item, previous, absent, {}, false);
    skip(run, item, texts::kReasonLocalFiles);
    return {};
  }
  if (platform::listing_has_git(*digest)) {
    skip(run, item, texts::kReasonGit);
    return {};
  }
  if (tracked && digest->digest == previous->tree_digest) {
    if (previous->revision_id == item.revision_id && previous->bundle_hash == item.bundle_hash) {
      return keep_as_unchanged(run, item, previous, previous->tree_digest);
    }
    return install_skill(run, item, previous, false, previous->tree_digest, true);
  }
  if (run.line.force) return install_skill(run, item, previous, false, {}, false);
  // Adoption: the folder may already hold exactly the listed revision.
  auto manifest = pull_fetch_bundle_manifest(run.client, item);
  if (!manifest && std::holds_alternative<PullGone>(manifest.error())) {
    auto current = pull_manifest_refetch_item(run.client, run.query, item.key);
    if (current && *current) {
      item.revision_id = (*current)->revision_id;
      item.bundle_hash = (*current)->bundle_hash;
      manifest = pull_fetch_bundle_manifest(run.client, item);
    }
  }
  // The folder's digest counts the executable bits on this platform, so the manifest's does too.
  if (manifest && platform::manifest_tree_digest(
                      manifest->files(), platform::ExecutableBits::Counted) == digest->digest) {
    return keep_as_unchanged(run, item, previous, digest->digest);
  }
  skip(run, item, texts::kReasonLocalFiles);
  return {};
}

Result<void, LibraryError> reconcile_departed(Run& run, const std::set<std::string>& listed) {
  auto scope = run.state_as_read.scopes.find(run.scope);
  if (scope == run.state_as_read.scopes.end()) return {};
  for (const StalePullEntry& stale : collect_stale_pull_entries(scope->second, listed)) {
    const std::string& key = stale.key;
    const PullEntry& entry = stale.entry;
    const std::string path = folder_path(run, entry.folder);
    auto digest = digest_of(run.skills_root, entry.folder);
    if (!digest) {
      pull_links_remove(path, entry.links);
      run.entries.erase(key);
      run.state_changed = true;
      continue;
    }
    const bool git = platform::listing_has_git(*digest);
    if (!git && digest->digest == entry.tree_digest) {
      pull_links_remove(path, entry.links);
      // (6) removed once the state no longer names it.
      run.departed_folders.push_back(entry.folder);
      run.entries.erase(key);
      run.state_changed = true;
      ++run.counts.removed;
      if (run.line.verbose) {
        run.lines.push_back(
            fmt::format(fmt::runtime(texts::kRemovedLine), fmt::arg("folder", entry.folder)));
      }
      run.results.push_back(result_of(texts::kStatusRemoved, key, entry.folder, entry.kind,
                                      entry.group_id, entry.revision_id, entry.skill_id));
      continue;
    }
    run.lines.push_back(
        fmt::format(fmt::runtime(texts::kKeptLine), fmt::arg("folder", entry.folder)));
    run.entries.erase(key);
    run.state_changed = true;
    Value result = result_of(texts::kStatusKept, key, entry.folder, entry.kind, entry.group_id,
                             entry.revision_id, entry.skill_id);
    result.set("reason",
               Value::string(std::string(git ? texts::kReasonGit : texts::kReasonLocalChanges)));
    run.results.push_back(std::move(result));
  }
  return {};
}

// ---- the frame -----------------------------------------------------------------------------

// Why a token file could not be read: the system's error where a call failed; a fifo, device or
// folder, or a file above the limit, is refused before any call that could fail, so it is named.
std::string token_file_failure_cause(const platform::PlatformError& error) {
  switch (error.kind()) {
    case platform::PlatformErrorKind::Unsafe:
      return std::string(texts::kTokenFileNotRegularCause);
    case platform::PlatformErrorKind::Unsupported:
      return fmt::format(fmt::runtime(texts::kTokenFileTooLargeCause),
                         fmt::arg("limit", kTokenSourceLimit));
    default:
      return error.cause().text();
  }
}

Result<std::optional<SecretText>, LibraryError> token_find(const CommandLine& line) {
  if (line.token_file) {
    // Secrets mounted into a container are often links (Kubernetes' "..data"): the file the
    // path leads to is read, never a link itself.
    auto read = platform::path_read_file_limited(platform::path_resolved_or_given(*line.token_file),
                                                 kTokenSourceLimit);
    if (!read || !contracts::is_valid_utf8(read->bytes)) {
      const std::string cause =
          read ? std::string(texts::kInvalidUtf8Cause) : token_file_failure_cause(read.error());
      if (read) ::explicit_bzero(read->bytes.data(), read->bytes.size());
      return unexpected(LibraryError::input(fmt::format(fmt::runtime(texts::kTokenFileUnreadable),
                                                        fmt::arg("path", *line.token_file),
                                                        fmt::arg("cause", cause))));
    }
    KESTROM_TRY_ASSIGN(auto token, pull_token_check(SecretText(std::move(read->bytes))));
    return std::optional<SecretText>(std::move(token));
  }
  if (line.token_stdin) {
    auto read = platform::standard_input_read_all(kTokenSourceLimit);
    if (!read || !contracts::is_valid_utf8(*read)) {
      const std::string cause = read ? std::string(texts::kInvalidUtf8Cause) : read.error().text();
      if (read) ::explicit_bzero(read->data(), read->size());
      return unexpected(LibraryError::input(
          fmt::format(fmt::runtime(texts::kTokenStdinUnreadable), fmt::arg("cause", cause))));
    }
    KESTROM_TRY_ASSIGN(auto token, pull_token_check(SecretText(std::move(*read))));
    return std::optional<SecretText>(std::move(token));
  }
  auto variable = platform::environment_variable(texts::kTokenVariable);
  if (!variable) return std::optional<SecretText>();
  SecretText raw(std::move(*variable));
  const bool blank = std::all_of(raw.text().begin(), raw.text().end(),
                                 [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
  if (blank || !contracts::is_valid_utf8(raw.text())) return std::optional<SecretText>();
  KESTROM_TRY_ASSIGN(auto token, pull_token_check(std::move(raw)));
  return std::optional<SecretText>(std::move(token));
}

Result<std::string, LibraryError> library_home_find(const CommandLine& line) {
  if (line.library_home) return absolute_path_arg(*line.library_home);
  auto home = platform::environment_variable("HOME");
  if (!home) home = platform::environment_variable("USERPROFILE");
  if (!home || home->empty()) return unexpected(LibraryError::input(std::string(texts::kNoHome)));
  return *home;
}

std::string summary_text(const Run& run) {
  const Counters& c = run.counts;
  std::vector<std::string> parts;
  const std::pair<std::uint64_t, std::string_view> kParts[] = {{c.installed, texts::kPartInstalled},
                                                               {c.updated, texts::kPartUpdated},
                                                               {c.unchanged, texts::kPartUnchanged},
                                                               {c.skipped, texts::kPartSkipped},
                                                               {c.removed, texts::kPartRemoved}};
  for (const auto& [n, part] : kParts) {
    if (n != 0) parts.push_back(fmt::format(fmt::runtime(part), fmt::arg("n", n)));
  }
  const std::uint64_t pulled = c.installed + c.updated + c.unchanged;
  std::string text;
  const std::string joined = fmt::format("{}", fmt::join(parts, ", "));
  if (parts.empty()) {
    text = fmt::format(fmt::runtime(texts::kNothingToPull), fmt::arg("folder", run.skills_folder));
  } else if (pulled > 0) {
    text = fmt::format(fmt::runtime(texts::kPulled),
                       fmt::arg("count", count_noun(pulled, texts::kSkillNoun, texts::kSkillsNoun)),
                       fmt::arg("parts", joined), fmt::arg("folder", run.skills_folder));
    std::vector<std::string> names;
    for (const std::string& id : run.linked_agents) {
      if (const core::AgentDescriptor* agent = core::agent_by_id(id)) {
        names.emplace_back(agent->display_name());
      }
    }
    if (!names.empty()) {
      text +=
          fmt::format(fmt::runtime(texts::kLinkedFor), fmt::arg("names", fmt::join(names, ", ")));
    }
  } else {
    text = fmt::format(fmt::runtime(texts::kPullComplete), fmt::arg("parts", joined),
                       fmt::arg("folder", run.skills_folder));
  }
  // A place kept for a staged skill that had nothing to say stays empty.
  for (const std::string& line : run.lines) {
    if (!line.empty()) text += line + "\n";
  }
  return text;
}

Result<Value, LibraryError> summary_value(const Run& run) {
  KESTROM_TRY_ASSIGN(auto home, cli_path_to_json_string(run.home));
  KESTROM_TRY_ASSIGN(auto skills_dir, cli_path_to_json_string(run.skills_folder));
  Value agents = Value::array();
  for (const std::string& id : run.linked_agents) agents.as_array().push_back(Value::string(id));
  Value skills = Value::array(run.results);
  Value value = Value::object();
  value.set("failed", Value::unsigned_integer(0));
  value.set("installed", Value::unsigned_integer(run.counts.installed));
  value.set("issuer", Value::string(run.client.agent.base()));
  value.set("libraryHome", std::move(home));
  value.set("linkedAgents", std::move(agents));
  value.set("removed", Value::unsigned_integer(run.counts.removed));
  value.set("scope", Value::string(run.scope));
  value.set("skills", std::move(skills));
  value.set("skillsDir", std::move(skills_dir));
  value.set("skipped", Value::unsigned_integer(run.counts.skipped));
  value.set("unchanged", Value::unsigned_integer(run.counts.unchanged));
  value.set("updated", Value::unsigned_integer(run.counts.updated));
  return value;
}

Result<platform::RootHandle, LibraryError> folder_open(const std::string& path) {
  auto root = platform::root_open(path);
  if (!root) return unexpected(core::library_error_from_platform(root.error()));
  return std::move(*root);
}

Result<CommandOutput, LibraryError> pull_run(const CommandLine& line, PullClock& clock) {
  // Options first: none of these needs the network or the disk.
  if (line.personal && line.group) {
    return unexpected(LibraryError::input(std::string(texts::kPersonalWithGroup)));
  }
  if (line.group && !pull_uuid_text(*line.group)) {
    return unexpected(LibraryError::input(std::string(texts::kGroupNotUuid)));
  }
  if (line.token_file && line.token_stdin) {
    return unexpected(LibraryError::input(std::string(texts::kTokenFileWithStdin)));
  }
  KESTROM_TRY_ASSIGN(std::optional<SecretText> token, token_find(line));
  if (!token && !line.group) return unexpected(LibraryError::sign_in(std::string(texts::kNoToken)));

  const auto loopback = platform::environment_variable(texts::kLoopbackVariable) == "1"
                            ? host::LoopbackOrigin::Accepted
                            : host::LoopbackOrigin::Refused;
  auto agent = host::http_agent_new(
      line.issuer.value_or(std::string(product::kProductionServiceOrigin)), loopback);
  if (!agent) return unexpected(LibraryError::input(agent.error().message));
  PullClient client{**agent, token ? &*token : nullptr, clock};

  KESTROM_TRY_ASSIGN(std::string home, library_home_find(line));
  KESTROM_TRY_ASSIGN(auto chosen_agents,
                     pull_agents_parse(home, line.agents, platform::environment_variable("PATH")));

  Query query;
  std::string scope = (*agent)->base();
  if (line.group) {
    query.emplace("group", *line.group);
    scope += "#group:" + *line.group;
  } else if (line.personal) {
    query.emplace("personal", "1");
    scope += "#personal";
  } else {
    scope += "#all";
  }

  // (1) the manifest, before anything on disk.
  auto manifest = pull_http_get(client, texts::kManifestPath, query);
  if (!manifest) return unexpected(pull_skill_changed_error(std::move(manifest).error()));
  KESTROM_TRY_ASSIGN(auto items, pull_manifest_parse(*manifest));

  // (2) the lock, held to the end.
  const std::string agents_folder = home + "/" + std::string(texts::kAgentsFolder);
  KESTROM_TRY_ASSIGN(platform::LockFile lock, pull_lock_acquire(agents_folder, clock));
  // A state temporary that a killed pull left goes first, under the lock (a running pull's own is
  // never touched) and before any refusal below could end this pull and leave it again.
  pull_state_leftovers_clear(agents_folder);
  const std::string skills_folder = agents_folder + "/" + std::string(texts::kSkillsFolder);
  // The staging folder sits inside the skills folder, under a hidden name no listing shows: on the
  // skills folder's own file system, so a staged skill takes its place by a rename even when that
  // folder is a mount of its own.
  const std::string temporary_folder = skills_folder + "/" + std::string(texts::kTemporaryFolder);
  // Emptying the staging folder through a link would empty the link's target instead.
  if (platform::path_is_link(temporary_folder)) {
    return unexpected(LibraryError::input(fmt::format(fmt::runtime(texts::kTemporaryFolderIsLink),
                                                      fmt::arg("path", temporary_folder))));
  }
  for (const std::string& folder : {skills_folder, temporary_folder}) {
    if (auto created = platform::path_create_dirs(folder); !created) {
      return unexpected(pull_disk_error(skills_folder, pull_create_error(folder, created.error())));
    }
  }
  KESTROM_TRY_ASSIGN(auto skills_root, folder_open(skills_folder));
  if (platform::inside_git_repository(skills_root)) {
    return unexpected(LibraryError::refused(
        texts::kGitWorkTreeReason,
        fmt::format(fmt::runtime(texts::kInsideGit), fmt::arg("folder", skills_folder))));
  }
  KESTROM_TRY_ASSIGN(auto temporary_root, folder_open(temporary_folder));
  pull_tmp_clear(temporary_root);

  // Helpers that mostly wait for the disk's flushes of the staged files.
  platform::WorkerPool workers(4, 1);
  PullStateRead read = pull_state_read(agents_folder + "/" + std::string(texts::kStateFile));
  Run run{.line = line,
          .client = client,
          .query = std::move(query),
          .scope = std::move(scope),
          .home = home,
          .agents_folder = agents_folder,
          .skills_folder = skills_folder,
          .chosen_agents = chosen_agents,
          .skills_root = skills_root,
          .temporary_root = temporary_root,
          .workers = workers};
  run.state = read.state;
  run.state_as_read = std::move(read.state);
  if (read.warning) run.lines.push_back(std::move(*read.warning));
  pull_folders_assign(items, run.state_as_read, run.scope);
  if (auto own = run.state_as_read.scopes.find(run.scope); own != run.state_as_read.scopes.end()) {
    run.entries = own->second;
  }

  // (3) each skill, the state written after each change.
  std::set<std::string> listed;
  for (const PullItem& item : items) listed.insert(item.key);
  // Item k's download runs in slot k % 2, so the next one runs while the current one is used.
  auto prefetch_if_new = [&](std::size_t k) {
    const PullItem& item = items[k];
    const PullEntry* known = pull_state_find_entry(run.state_as_read, item.key, run.scope);
    // Only a skill that looks like it needs a new revision is downloaded ahead.
    if (!known || known->revision_id != item.revision_id ||
        known->bundle_hash != item.bundle_hash) {
      run.prefetch[k % 2].start(run.client, run.query, item);
    }
  };
  const auto walk = [&]() -> Result<void, LibraryError> {
    if (!items.empty()) prefetch_if_new(0);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i + 1 < items.size()) prefetch_if_new(i + 1);
      KESTROM_TRY(reconcile_skill(run, items[i]));
    }
    // (4) every staged skill at once.
    KESTROM_TRY(staged_place(run));
    // The departed skills, dropped from the state; their folders go in step 6.
    return reconcile_departed(run, listed);
  };
  auto walked = walk();
  // (4) what a failure left staged, then (5) and (6), whether the walk failed or not.
  auto finished = [&]() -> Result<void, LibraryError> {
    KESTROM_TRY(staged_place(run));
    if (run.state_changed) {
      KESTROM_TRY(pull_state_write(run.state, run.scope, run.agents_folder, run.entries,
                                   StateDurability::Flushed));
    }
    // (6) each folder leaves in one rename into the staging folder (emptied at every pull's
    // start), then is removed there: a stop never leaves one half removed in the skills folder.
    for (const std::string& folder : run.departed_folders) {
      const std::string aside =
          fmt::format(fmt::runtime(texts::kRemovingName),
                      fmt::arg("pid", platform::current_process_id()), fmt::arg("folder", folder));
      (void)platform::remove_tree(run.temporary_root, aside);
      if (auto moved = platform::move_entry(run.skills_root, folder, run.temporary_root, aside);
          !moved) {
        return unexpected(core::library_error_from_platform(moved.error()));
      }
      if (auto removed = platform::remove_tree(run.temporary_root, aside); !removed) {
        return unexpected(core::library_error_from_platform(removed.error()));
      }
    }
    return {};
  }();
  if (!walked) return unexpected(pull_disk_error(skills_folder, std::move(walked).error()));
  if (!finished) return unexpected(pull_disk_error(skills_folder, std::move(finished).error()));

  if (run.first_failure) {
    const Counters& c = run.counts;
    return unexpected(LibraryError::busy(fmt::format(
        fmt::runtime(texts::kPullFinishedWithFailures), fmt::arg("failed", c.failed),
        fmt::arg("noun", c.failed == 1 ? texts::kSkillNoun : texts::kSkillsNoun),
        fmt::arg("installed", c.installed), fmt::arg("updated", c.updated),
        fmt::arg("unchanged", c.unchanged), fmt::arg("first", run.first_failure->message()))));
  }
  KESTROM_TRY_ASSIGN(auto value, summary_value(run));
  return CommandOutput{summary_text(run), std::move(value)};
}

}  // namespace

Result<CommandOutput, LibraryError> run_pull(const CommandLine& line) {
  std::unique_ptr<PullClock> clock = pull_clock_from_environment();
  auto outcome = pull_run(line, *clock);
  wait_log_flush(*clock);
  return outcome;
}

}  // namespace kestrom::cli::pull
