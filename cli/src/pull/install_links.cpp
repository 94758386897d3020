// Putting verified bundles in place as folders of the skills folder, and the agents' links to
// the pulled folders.
//
// Installing folders (one folder alone, or every folder of a pull together):
// 1. Each new folder is written whole in a staging folder of `.kestrom-pull-tmp`, unflushed.
// 2. The staged files and folders are flushed together (one flush of the file system for a set
//    of many files), before any of them is placed, so agents never see a partly written skill,
//    not even after a power loss.
// 3. Only then does each take its destination's place: by an atomic exchange where the file
//    system has one (the old folder then sits in the staging place and is removed), else by
//    removing the old entry and moving the staging folder in.
// 4. The skills folder is flushed once after the last of them, so the new entries outlive a
//    crash before any state names them.
#include <fmt/format.h>

#include <filesystem>

#include "kestrom/core/agents.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/file_flush.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/socket.hpp"
#include "pull/pull.hpp"
#include "pull/texts.hpp"

namespace kestrom::cli::pull {

namespace texts = pull_texts;

namespace {

LibraryError platform_failed(const platform::PlatformError& error) {
  return core::library_error_from_platform(error);
}

// Removes the staging tree and hands the error on.
Unexpected<LibraryError> staging_abandoned(const platform::RootHandle& temporary_root,
                                           const std::string& staging,
                                           const platform::PlatformError& error) {
  (void)platform::remove_tree(temporary_root, staging);
  // The result of the removal is dropped so that the caller sees the failure that stopped the
  // install, not a later one from the cleanup.
  return unexpected(platform_failed(error));
}

// Fills the staging folder in three passes: the folder itself, the parent folders of every entry,
// then all files in one batch. What it creates is noted in `staged`, because pull_staged_flush
// flushes exactly those lists. On a failure it leaves a partial tree behind, which
// pull_stage_folder removes.
Result<void, platform::PlatformError> staging_write(const platform::RootHandle& temporary_root,
                                                    const std::string& staging,
                                                    const contracts::Bundle& bundle,
                                                    platform::WorkerPool& workers,
                                                    PullStaged& staged) {
  KESTROM_TRY(platform::create_dir(temporary_root, staging));
  staged.folders.push_back(staging);
  // Prefixes already created, relative to the staging folder, so that files sharing a parent do
  // not create it twice.
  std::set<std::string> created;
  const auto& entries = bundle.manifest().files();
  std::vector<std::string> paths;
  paths.reserve(entries.size());
  for (const contracts::WireEntry& entry : entries) {
    // Each parent folder once, before anything inside it.
    for (std::size_t slash = entry.path.find('/'); slash != std::string::npos;
         slash = entry.path.find('/', slash + 1)) {
      // The slashes are taken from left to right, so an outer folder exists before the one inside
      // it: "docs/img/a.png" gives "docs" and then "docs/img". The file name itself is never a
      // prefix.
      std::string prefix = entry.path.substr(0, slash);
      if (created.insert(prefix).second) {
        KESTROM_TRY(platform::create_dir(temporary_root, staging + "/" + prefix));
        staged.folders.push_back(staging + "/" + prefix);
      }
    }
    paths.push_back(staging + "/" + entry.path);
  }
  // Path, bytes and executable bit are matched by index, so `paths`, the bundle's bytes and the
  // manifest's entries must keep the same order. `paths` is complete by now and is moved from only
  // after the write has returned, so the names stay valid throughout.
  std::vector<platform::NewFile> files;
  files.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    files.push_back({paths[i], bundle.file_bytes()[i], entries[i].executable});
  }
  // (1) Written with their write-back started, so the flush of step 2 mostly waits for writes
  // already under way.
  if (auto written = platform::write_new_files(temporary_root, files, workers,
                                               platform::TargetFlush::ByCaller);
      !written) {
    return unexpected(std::move(written.error().error));
  }
  staged.files.insert(staged.files.end(), std::make_move_iterator(paths.begin()),
                      std::make_move_iterator(paths.end()));
  return {};
}

}  // namespace

bool folder_lists_git(const platform::RootHandle& root, std::string_view folder) {
  auto entries = platform::list_dir(root, folder);
  if (!entries) return false;
  for (const platform::ListEntry& entry : *entries) {
    // Only four-character names with a leading dot are worth lowering: ".GIT" goes on to the
    // comparison, ".gitignore" does not.
    if (entry.name.size() != 4 || entry.name[0] != '.') continue;
    std::string lower = entry.name;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == ".git") return true;
  }
  return false;
}

// Nothing in the skills folder is touched here. The result is not yet durable: it has to go
// through pull_staged_flush before pull_place_staged. On a failure the staging tree is removed, so
// the caller has nothing to clean up.
Result<PullStaged, LibraryError> pull_stage_folder(const platform::RootHandle& temporary_root,
                                                   std::string_view folder,
                                                   const contracts::Bundle& bundle,
                                                   platform::WorkerPool& workers) {
  PullStaged staged;
  // The name depends on nothing but the process id and the folder, so staging the same folder
  // again in one process gives the same name. That is why anything already there is removed before
  // the write.
  staged.staging =
      fmt::format(fmt::runtime(texts::kStagingName),
                  fmt::arg("pid", platform::current_process_id()), fmt::arg("folder", folder));
  // Worked out from the manifest alone, with executable bits counted. pull_place_staged reports it
  // when no digest can be taken of the placed folder.
  staged.manifest_digest =
      platform::manifest_tree_digest(bundle.manifest().files(), platform::ExecutableBits::Counted);
  (void)platform::remove_tree(temporary_root, staged.staging);
  if (auto written = staging_write(temporary_root, staged.staging, bundle, workers, staged);
      !written) {
    return staging_abandoned(temporary_root, staged.staging, written.error());
  }
  return staged;
}

// Joins the lists of all staged folders into one flush. The pointers are only read during the
// call, so the PullStaged objects have to live until it returns. On a failure the staging folders
// stay where they are, and the caller removes them, as pull_install_folder does.
Result<void, LibraryError> pull_staged_flush(const platform::RootHandle& temporary_root,
                                             const std::vector<const PullStaged*>& staged,
                                             platform::WorkerPool& workers) {
  std::vector<std::string> files, folders;
  for (const PullStaged* one : staged) {
    files.insert(files.end(), one->files.begin(), one->files.end());
    folders.insert(folders.end(), one->folders.begin(), one->folders.end());
  }
  // With nothing staged there is nothing to make durable, and the call succeeds without reaching
  // the platform.
  if (files.empty() && folders.empty()) return {};
  // (2) every staged file and folder at once; none of them needs another made durable first.
  if (auto flushed = platform::flush_files_and_dirs(temporary_root, files, folders, workers);
      !flushed) {
    return unexpected(platform_failed(flushed.error()));
  }
  return {};
}

// Expects a staging folder that pull_staged_flush has already made durable. The new entry in the
// skills folder is not durable on return: the caller follows with pull_placed_flush, once for all
// the folders it has placed. A destination that may not be replaced is an ordinary outcome, not an
// error.
Result<PullInstallOutcome, LibraryError> pull_place_staged(
    const platform::RootHandle& temporary_root, const platform::RootHandle& skills_root,
    std::string_view folder, const PullStaged& staged,
    const std::optional<std::string>& expected_digest, PullForce force) {
  const std::string& staging = staged.staging;
  // Two levels of result: a failed call is an error, while a successful call with no kind means
  // that the destination is absent. An absent destination skips the checks below and is simply
  // moved into.
  auto kind = platform::entry_stat(skills_root, folder);
  if (!kind) return staging_abandoned(temporary_root, staging, kind.error());
  if (*kind) {
    auto review = platform::destination_digest(skills_root, folder);
    // True only when the call succeeded and also gave a digest. Both other cases fall to the later
    // branches, where the expected digest cannot be compared and only force allows a replacement.
    const bool have_digest = review && review->has_value();
    bool replace = force == PullForce::Yes;
    // This test comes first so that a .git in the listing overrules both force and a matching
    // digest.
    if (have_digest && platform::listing_has_git(**review)) {
      replace = false;
    } else if (have_digest) {
      // Without force the folder has to hold exactly what the caller expects. If the expected
      // digest is D and the folder now gives E, or if no digest was expected at all, the folder is
      // kept.
      replace = replace || (expected_digest && (*review)->digest == *expected_digest);
    } else if (replace && *kind == platform::EntryKind::Directory &&
               folder_lists_git(skills_root, folder)) {
      // No digest (a link or too many entries inside), yet a checkout is never replaced.
      replace = false;
    }
    // The existing entry stays as it was; only the staged copy is dropped.
    if (!replace) {
      (void)platform::remove_tree(temporary_root, staging);
      return PullInstallOutcome{PullChangedDuringDownload{}};
    }
    // (3) in the destination's place.
    bool exchanged = false;
    // The exchange is tried for real folders only; a link or a file goes straight to the removal
    // below.
    if (*kind == platform::EntryKind::Directory) {
      auto exchange = platform::exchange_entries(temporary_root, staging, skills_root, folder);
      if (exchange) {
        // The staging name now holds the old folder, so the removal that follows deletes the old
        // content, not the new. Its result is ignored because the new folder is already in place.
        exchanged = true;
        (void)platform::remove_tree(temporary_root, staging);
      } else if (exchange.error().kind() != platform::PlatformErrorKind::Unsupported) {
        // Only Unsupported falls through to remove-and-move. Any other failure of the exchange
        // ends the install before the old folder is removed.
        return staging_abandoned(temporary_root, staging, exchange.error());
      }
    }
    if (!exchanged) {
      // The kind is read again right before the removal, because the entry may have changed since
      // the first look. The kind found now picks between removing a tree and removing a single
      // entry; if the entry has gone meanwhile, neither runs and only the move is left.
      auto now = platform::entry_stat(skills_root, folder);
      if (!now) return staging_abandoned(temporary_root, staging, now.error());
      if (*now == platform::EntryKind::Directory) {
        if (auto removed = platform::remove_tree(skills_root, folder); !removed) {
          return staging_abandoned(temporary_root, staging, removed.error());
        }
      } else if (*now) {
        // A link is removed as itself (what it points to keeps its content), as is any file.
        if (auto removed = platform::remove_file(skills_root, folder); !removed) {
          (void)platform::remove_tree(temporary_root, staging);
          // This failure gets a message of its own with the full path of the entry in the way,
          // where the other failures pass the platform's error on.
          const std::string path = skills_root.path() + "/" + std::string(folder);
          return unexpected(LibraryError::internal(
              fmt::format(fmt::runtime(texts::kCouldNotRemove), fmt::arg("path", path),
                          fmt::arg("cause", removed.error().message()))));
        }
      }
      // The move comes after the removal so that it finds the name free.
      if (auto moved = platform::move_entry(temporary_root, staging, skills_root, folder); !moved) {
        return staging_abandoned(temporary_root, staging, moved.error());
      }
    }
  } else if (auto moved = platform::move_entry(temporary_root, staging, skills_root, folder);
             !moved) {
    return staging_abandoned(temporary_root, staging, moved.error());
  }
  // The digest handed back is read from the placed folder, so it describes what the disk holds
  // now. Where the folder yields none, the manifest's digest stands in. An error at this point
  // comes after the placement: the new folder stays, although the caller receives a failure.
  auto installed = platform::destination_digest(skills_root, folder);
  if (!installed) return unexpected(platform_failed(installed.error()));
  if (!*installed) return PullInstallOutcome{PullInstalled{staged.manifest_digest}};
  return PullInstallOutcome{PullInstalled{(*installed)->digest}};
}

// The empty path names the skills folder itself. Flushing it covers the entries placed in it; the
// files inside were flushed while still staged.
Result<void, LibraryError> pull_placed_flush(const platform::RootHandle& skills_root) {
  // (4) the new entries made durable, once for every folder placed since the last flush.
  if (auto flushed = platform::flush_dir(skills_root, ""); !flushed) {
    return unexpected(platform_failed(flushed.error()));
  }
  return {};
}

// The order is what matters: stage, flush the content, place, flush the entry. Placing before the
// first flush could expose a folder whose files are lost in a crash.
Result<PullInstallOutcome, LibraryError> pull_install_folder(
    const platform::RootHandle& temporary_root, const platform::RootHandle& skills_root,
    std::string_view folder, const contracts::Bundle& bundle,
    const std::optional<std::string>& expected_digest, PullForce force,
    platform::WorkerPool& workers) {
  KESTROM_TRY_ASSIGN(const PullStaged staged,
                     pull_stage_folder(temporary_root, folder, bundle, workers));
  // pull_staged_flush does not clean up after itself, so the staging tree is removed here. The
  // steps before and after it remove their own on failure.
  if (auto flushed = pull_staged_flush(temporary_root, {&staged}, workers); !flushed) {
    (void)platform::remove_tree(temporary_root, staged.staging);
    return unexpected(std::move(flushed).error());
  }
  KESTROM_TRY_ASSIGN(auto outcome, pull_place_staged(temporary_root, skills_root, folder, staged,
                                                     expected_digest, force));
  // When the destination was kept, no entry of the skills folder changed, and the flush is
  // skipped.
  if (std::holds_alternative<PullInstalled>(outcome)) KESTROM_TRY(pull_placed_flush(skills_root));
  return outcome;
}

// ---- agent links ---------------------------------------------------------------------------

namespace {

// Lists the ids in table order for the unknown-agent message, so the message follows the table
// when an agent is added.
std::string agent_ids_joined() {
  std::string out;
  for (const core::AgentDescriptor* agent : core::agent_table()) {
    if (!out.empty()) out += ", ";
    out += agent->id();
  }
  return out;
}

// The range from '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return,
// whatever the locale. The result is a view into the input, which has to outlive it.
std::string_view space_trimmed(std::string_view text) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Changes ASCII letters only; all other bytes pass through, so the result does not depend on the
// locale.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Checks whether an entry named "claude" exists in a folder of PATH; it does not check that the
// entry can be run. Empty pieces are skipped: "/usr/bin::/opt/bin" tests two folders. An unset
// PATH finds nothing.
bool claude_on_path(const std::optional<std::string>& path_variable) {
  if (!path_variable) return false;
  std::string_view rest = *path_variable;
  while (true) {
    const auto colon = rest.find(':');
    // In the last piece there is no colon, and substr with npos as its length takes all that
    // remains.
    const std::string_view folder = rest.substr(0, colon);
    if (!folder.empty() && platform::path_exists(std::string(folder) + "/claude")) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

// Compares text only and never asks the disk: "/a/./b" equals "/a/b", but a link and its target
// differ. Callers resolve links first where that matters.
bool same_place(const std::string& a, const std::string& b) {
  return std::filesystem::path(a).lexically_normal() == std::filesystem::path(b).lexically_normal();
}

}  // namespace

// The option has three forms: absent, it detects agents; as "all" or "none", it decides for the
// whole table; otherwise it is a comma-separated list. The set gives byte order and drops
// duplicates, so "Claude, ,claude" yields at most one "claude".
Result<std::vector<std::string>, LibraryError> pull_agents_parse(
    const std::string& home, const std::optional<std::string>& agents,
    const std::optional<std::string>& path_variable) {
  std::set<std::string> chosen;
  const std::filesystem::path home_path(home);
  if (!agents) {
    for (const core::AgentDescriptor* agent : core::agent_table()) {
      // An agent without a link folder has no place for a link, so it is passed over before its
      // presence is looked at.
      if (!agent->symlink_folder(home_path)) continue;
      // For claude, being found on PATH also counts as present, even when it is not configured
      // under this home.
      const bool present = agent->configured(home_path) ||
                           (agent->id() == "claude" && claude_on_path(path_variable));
      if (present) chosen.insert(std::string(agent->id()));
    }
    return std::vector<std::string>(chosen.begin(), chosen.end());
  }
  const std::string_view value = space_trimmed(*agents);
  // Here presence is not asked: agents that are not set up are chosen too. The word counts only as
  // the whole value; in "all,claude" it is looked up as an agent id.
  if (lowered(value) == "all") {
    for (const core::AgentDescriptor* agent : core::agent_table()) {
      if (agent->symlink_folder(home_path)) chosen.insert(std::string(agent->id()));
    }
    return std::vector<std::string>(chosen.begin(), chosen.end());
  }
  if (lowered(value) == "none") return std::vector<std::string>{};
  std::string_view rest = value;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view piece = space_trimmed(rest.substr(0, comma));
    // Empty pieces are ignored, so a value of only spaces and commas chooses no agent. It does not
    // fall back to detection.
    if (!piece.empty()) {
      const std::string id = lowered(piece);
      const core::AgentDescriptor* agent = core::agent_by_id(id);
      // One unknown id refuses the whole list, so a misspelt name is reported and not silently
      // dropped.
      if (agent == nullptr) {
        return unexpected(
            LibraryError::input(fmt::format(fmt::runtime(texts::kUnknownAgent), fmt::arg("id", id),
                                            fmt::arg("ids", agent_ids_joined()))));
      }
      // A known agent that takes no links is accepted but left out of the result.
      if (agent->symlink_folder(home_path)) chosen.insert(id);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return std::vector<std::string>(chosen.begin(), chosen.end());
}

// Removes only symbolic links that lead to `target`. A real file or folder at a listed path, or a
// link that points elsewhere, is left alone. Failures are ignored, so one stubborn link does not
// keep the others.
void pull_links_remove(const std::string& target, const std::vector<std::string>& links) {
  // Resolved once for all links. This fails when the target no longer exists, and then only the
  // stored text can match.
  auto resolved_target = platform::path_resolve(target);
  for (const std::string& link : links) {
    auto details = platform::path_entry_details(link);
    if (!details || !*details || !(*details)->symbolic_link) continue;
    bool matches = false;
    if (resolved_target) {
      auto resolved = platform::path_resolve(link);
      matches = resolved && same_place(*resolved, *resolved_target);
    }
    // A link whose target is gone still matches by the text it stores.
    if (!matches) {
      // The stored text is compared with `target` as given, not resolved, because pull_link_agents
      // writes that same form into the link.
      auto stored = platform::path_link_target(link);
      matches = stored && same_place(*stored, target);
    }
    if (matches) (void)platform::path_remove_file(link);
  }
}

// Makes or keeps one link per chosen agent and then drops the earlier ones that are no longer
// wanted. There is no error result: an agent whose link cannot be made is missing from the
// returned lists. `links` and `agents` grow together, so equal indexes belong to each other.
PullLinks pull_link_agents(const std::string& home, const std::string& skills_folder,
                           std::string_view folder, const std::vector<std::string>& chosen,
                           const std::vector<std::string>& previous) {
  PullLinks made;
  const std::string target = skills_folder + "/" + std::string(folder);
  const std::string resolved_target = platform::path_resolved_or_given(target);
  const std::string resolved_skills = platform::path_resolved_or_given(skills_folder);
  for (const std::string& id : chosen) {
    const core::AgentDescriptor* agent = core::agent_by_id(id);
    if (agent == nullptr) continue;
    auto own = agent->symlink_folder(std::filesystem::path(home));
    if (!own) continue;
    const std::string own_folder = own->string();
    // The folder is created before the comparison so that it can be resolved. If it cannot be
    // created, only this agent is skipped.
    if (!platform::path_create_dirs(own_folder)) continue;
    // A folder is never linked into itself.
    if (same_place(platform::path_resolved_or_given(own_folder), resolved_skills)) continue;
    const std::string link = own_folder + "/" + std::string(folder);
    auto details = platform::path_entry_details(link);
    const bool absent = !details || !*details;
    bool make = absent;
    if (!absent) {
      auto resolved = platform::path_resolve(link);
      // A link that already leads to the folder is kept and reported, even if `previous` does not
      // name it. Reporting it also protects it from the cleanup at the end.
      if (resolved && same_place(*resolved, resolved_target)) {
        made.links.push_back(link);
        made.agents.push_back(id);
        continue;
      }
      // Only a symbolic link recorded by an earlier pull may be pointed anew. A link the person
      // made, or a real folder of the same name, stays and is not reported.
      const bool recorded = std::find(previous.begin(), previous.end(), link) != previous.end();
      if ((*details)->symbolic_link && recorded) {
        (void)platform::path_remove_file(link);
        make = true;
      }
    }
    if (make && platform::path_make_link(target, link)) {
      made.links.push_back(link);
      made.agents.push_back(id);
    }
  }
  // What is left are links of agents no longer chosen and links that could not be kept or made.
  // pull_links_remove checks each again, so a recorded path that now leads elsewhere survives.
  for (const std::string& link : previous) {
    if (std::find(made.links.begin(), made.links.end(), link) == made.links.end()) {
      pull_links_remove(target, {link});
    }
  }
  return made;
}

}  // namespace kestrom::cli::pull
