// Whether a folder may receive an export: never inside what kestrom manages, never a git
// checkout, never a folder that already holds something.
#include "export/texts.hpp"
#include "export/writer.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/platform/canonical_path.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/os_cause.hpp"
#include "kestrom/platform/path_entry.hpp"

namespace kestrom::core {

namespace texts = export_texts;

// Tries the whole path, then ever shorter leading parts, until one has a canonical form. If /data
// is the longest part that resolves and its canonical form is /mnt/d, /data/a/b is tried as
// /data/a/b, /data/a and /data, and comes out as /mnt/d/a/b.
std::string export_path_normalize(std::string_view path) {
  std::string candidate(path);
  while (!candidate.empty()) {
    if (auto canonical = platform::canonical_path_of(candidate)) {
      // The candidate is always a leading part of path, so its length is the offset at which the
      // unresolved rest starts.
      std::string_view rest = path.substr(candidate.size());
      while (rest.starts_with('/')) rest.remove_prefix(1);
      if (rest.empty()) return *canonical;
      std::string out = std::move(*canonical);
      // A canonical root already ends in a slash; adding another would give //a and defeat the
      // prefix comparison in path_within.
      if (!out.ends_with('/')) out.push_back('/');
      out += rest;
      return out;
    }
    // Drop the last component with the separators before it; a bare root ends the search.
    std::size_t cut = candidate.find_last_of('/');
    // A relative path with one component left has no separator to cut at, so it also ends the
    // search.
    if (cut == std::string::npos || candidate == "/") break;
    while (cut > 0 && candidate[cut - 1] == '/') --cut;
    // A cut at 0 keeps the leading slash, so the root itself is still tried: /a//b shortens to /a,
    // then to /.
    candidate.resize(cut == 0 ? 1 : cut);
  }
  return std::string(path);
}

namespace {

// The path is owned because some sources are temporaries; the label may be a view because it
// points at the constants of texts.hpp.
struct ProtectedFolder {
  std::string path;
  std::string_view label;
};

// Whole components from the first one on: /a/skills2 is not inside /a/skills.
bool path_within(std::string_view inner, std::string_view outer) {
  while (outer.size() > 1 && outer.ends_with('/')) outer.remove_suffix(1);
  if (!inner.starts_with(outer)) return false;
  // Equal paths count as inside. The size test comes before the index, which therefore stays in
  // range, and an outer path of / matches every absolute path.
  return inner.size() == outer.size() || outer.ends_with('/') || inner[outer.size()] == '/';
}

// Folds only A to Z, independent of the locale, so .GIT and .Git match .git as they would on a
// file system that ignores case.
bool ascii_case_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// The checks that only compare paths run first and the folder is created last, so a target refused
// as protected leaves nothing behind on disk.
Result<TargetFolder, LibraryError> export_target_check(
    EngineState& engine, std::string_view target, const std::vector<std::string>& synced_folders,
    const std::optional<std::string>& home) {
  // (1) Absolute only; nothing is resolved against the host's own current folder.
  if (!target.starts_with('/')) {
    return unexpected(LibraryError::input(std::string(texts::kTargetNotAbsolute)));
  }
  // Used for comparison only. The disk is later asked about the path as typed, because the
  // canonical form would hide a link at the target.
  const std::string normalized = export_path_normalize(target);

  std::vector<ProtectedFolder> protected_folders;
  protected_folders.push_back({engine.path().string(), texts::kLabelOwnState});
  // A failure to list the roots ends the check, since the comparison below would otherwise miss
  // folders.
  KESTROM_TRY_ASSIGN(const auto roots, library_roots_list(engine));
  for (const RootRecord& root : roots)
    protected_folders.push_back({root.path, texts::kLabelLibraryRoot});
  if (home) {
    for (const auto& folder : agent_and_library_folders(*home)) {
      protected_folders.push_back({folder.string(), texts::kLabelAgentFolder});
    }
  }
  for (const std::string& folder : synced_folders) {
    protected_folders.push_back({folder, texts::kLabelSyncedSkill});
  }
  for (const ProtectedFolder& folder : protected_folders) {
    // Both sides need the same form; a protected folder reached through a link would otherwise not
    // match a target given by its real path.
    const std::string protected_path = export_path_normalize(folder.path);
    // Only a target within a protected folder is caught here. A target that is the parent of an
    // existing one is not empty and fails further down.
    if (path_within(normalized, protected_path)) {
      return unexpected(LibraryError::refused(
          refusal::kInsideLibrary, texts::target_inside(target, folder.label, protected_path)));
    }
  }

  // (5) The target's own entry, a link at it not followed.
  const std::string typed(target);
  auto details = platform::path_entry_details(typed);
  if (!details) {
    return unexpected(
        LibraryError::input(texts::target_failure(target, details.error().message())));
  }
  // The outer result tells whether the lookup worked, the inner optional whether there is an entry
  // at all.
  if (!*details) {
    if (auto made = platform::path_create_dir(typed); !made) {
      // A full or read-only disk has its own sentence with its own advice, so it is tried before
      // the general message.
      if (auto refused = export_disk_refusal(platform::storage_refusal_of(made.error()), target,
                                             made.error().message())) {
        return unexpected(std::move(*refused));
      }
      // Not found while creating points to a missing parent folder; choosing another folder helps
      // there just as it does for a denied permission.
      const bool writable_hint =
          made.error().is_not_found() || platform::error_is_permission_denied(made.error());
      return unexpected(LibraryError::input(texts::target_create_failed(
          target, made.error().message(), writable_hint ? texts::kChooseWritableSuffix : "")));
    }
    return TargetFolder::Created;
  }
  // Tested before the kind, so a link gets the message about links and not the one about a target
  // that is no folder.
  if ((*details)->symbolic_link) {
    return unexpected(LibraryError::input(texts::target_symbolic_link(target)));
  }
  if ((*details)->kind != platform::EntryKind::Directory) {
    return unexpected(LibraryError::input(texts::target_not_folder(target)));
  }
  auto root = platform::root_open(typed);
  if (!root) {
    return unexpected(LibraryError::input(texts::target_failure(target, root.error().message())));
  }
  auto entries = platform::list_dir(*root, "");
  if (!entries) return unexpected(library_error_from_platform(entries.error()));
  // Before the emptiness check: a folder holding .git among other entries is a checkout.
  for (const platform::ListEntry& entry : *entries) {
    if (ascii_case_equal(entry.name, ".git")) {
      return unexpected(
          LibraryError::refused(refusal::kGitCheckout, texts::target_git_checkout(target)));
    }
  }
  if (!entries->empty()) return unexpected(LibraryError::input(texts::target_not_empty(target)));
  return TargetFolder::Existed;
}

}  // namespace kestrom::core
