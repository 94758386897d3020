// What the skill operations share: free names, row deletions, roots and the agents' folders.
#include "skills/skill_ops.hpp"

#include <fmt/format.h>

#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/library/rows.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/skills/operations.hpp"
#include "kestrom/core/skills/rows.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "skills/skills_internal.hpp"
#include "skills/texts.hpp"

namespace kestrom::core {

namespace texts = skills_texts;
namespace json = contracts::json;
using Path = std::filesystem::path;

namespace detail {

// Two tests run in turn: the exact path on disk, then the parent's entries by comparison key. The
// second finds a sibling "Notes" when "notes" is asked for, which the first misses where the file
// system tells case apart.
Result<void, LibraryError> path_name_free_check(const Path& path, std::string_view folder_name,
                                                const std::optional<Path>& same_place) {
  // With no `same_place` nothing is exempt. A rename from "notes" to "Notes" needs the exemption,
  // since the entry found may be the very folder being renamed.
  const auto is_same_place = [&](const Path& candidate) {
    return same_place && same_existing_path(candidate, *same_place);
  };
  if (platform::path_exists(path.native()) && !is_same_place(path)) {
    return unexpected(
        LibraryError::name_taken(texts::already_exists_choose_another(path.string())));
  }
  const Path parent = path.parent_path();
  // A bare relative name has an empty parent and a file system root is its own parent, so there
  // are no siblings to compare.
  if (parent.empty() || parent == path) return {};
  if (auto entry = folder_entry_by_name_ci(parent, folder_name); entry && !is_same_place(*entry)) {
    return unexpected(
        LibraryError::name_taken(texts::differs_only_by_case(entry->string(), folder_name)));
  }
  return {};
}

// Nothing runs here: the caller gets the statements in the order they must run and decides when to
// execute them.
std::vector<Sql> skill_rows_delete_sql(std::string_view root_text, std::string_view name) {
  std::vector<Sql> out;
  const json::Value root = json::Value::string(std::string(root_text));
  const json::Value folder = json::Value::string(std::string(name));
  // The metadata and files first: their statements find the skill through its row.
  out.push_back(skills_rows::skill_meta_at_place_delete_sql(root, folder));
  out.push_back(library_rows::skill_files_at_place_delete_sql(root, folder));
  out.push_back(library_rows::skill_at_place_delete_sql(root, folder));
  return out;
}

Result<std::optional<std::string>, LibraryError> root_id_for_path(StateStore& store,
                                                                  std::string_view path_text) {
  KESTROM_TRY_ASSIGN(auto row, library_rows::root_id_at_path_read(store, path_text));
  // An unrecorded path is a success holding no id; errors are left for a failed read or an id that
  // is not text.
  if (!row) return std::optional<std::string>{};
  KESTROM_TRY_ASSIGN(std::string id, row->text(0));
  return std::optional<std::string>(std::move(id));
}

LibraryError stale_error_from_io(std::string_view io_error_text) {
  return LibraryError::conflict(std::string(io_error_text));
}

// Folders are not resolved here; skill_agent_links_keep canonicalizes them when it compares.
std::vector<Path> known_agent_folders(const Path& home) {
  std::vector<Path> out;
  const auto add = [&](const Path& folder) {
    for (const Path& known : out) {
      if (path_components_equal(known, folder)) return;
    }
    out.push_back(folder);
  };
  add(shared_library_folder(home));
  for (const AgentDescriptor* agent : agent_table()) {
    // An agent without a link folder or skills folder gives an empty optional and adds nothing for
    // it.
    if (auto folder = agent->symlink_folder(home)) add(*folder);
    if (auto folder = agent->skills_dir_path(home)) add(*folder);
    for (const Path& folder : agent->own_skill_folders(home)) add(folder);
  }
  return out;
}

}  // namespace detail

// Removal and rename take away the links returned here, so a candidate that fails one test stays
// untouched. Candidate order is kept.
std::vector<Path> skill_agent_links_keep(const Path& home, std::span<const Path> candidates,
                                         const Path& canonical_folder) {
  const std::vector<Path> known = detail::known_agent_folders(home);
  // A link's own place is its parent folder: that folder may itself be reached through a link
  // (Claude's skills folder is often a link to the shared library), so both spellings count.
  const auto in_known_folder = [&](const Path& candidate) {
    // The parent is resolved, not the candidate: resolving the link itself would give the skill's
    // folder instead of the place where the link stands.
    const Path parent = path_normalize_lexical(candidate).parent_path();
    const Path parent_canonical = canonicalize_lenient(parent);
    for (const Path& folder : known) {
      if (path_starts_with(parent, folder) ||
          path_starts_with(parent_canonical, canonicalize_lenient(folder))) {
        return true;
      }
    }
    return false;
  };
  std::vector<Path> kept;
  for (const Path& candidate : candidates) {
    // A real folder is dropped even when it is the skill itself, so it can't reach a link removal
    // step.
    if (!platform::path_is_link(candidate.native()) ||
        !link_resolves_to(candidate, canonical_folder))
      continue;
    if (!in_known_folder(candidate)) continue;
    bool listed = false;
    // A link given twice is kept once; otherwise the journal would be asked to remove it a second
    // time.
    for (const Path& already : kept) listed = listed || path_components_equal(already, candidate);
    if (!listed) kept.push_back(candidate);
  }
  return kept;
}

// The conflict is looked for in the recorded skill names under the parent root, not among the
// entries on disk.
Result<void, LibraryError> personal_owner_conflict_check(StateStore& store, const Path& folder) {
  const Path parent = folder.parent_path();
  if (parent.empty() || parent == folder) {
    return unexpected(LibraryError::input(std::string(texts::kNeedsParent)));
  }
  const std::string name = folder.filename().string();
  // A path ending in a separator, such as "a/b/", has an empty filename and is refused here.
  if (name.empty() || !contracts::is_valid_utf8(name)) {
    return unexpected(LibraryError::input(std::string(texts::kFolderNameNotText)));
  }
  KESTROM_TRY_ASSIGN(std::string parent_text, path_to_text(parent));
  KESTROM_TRY_ASSIGN(auto rows, library_rows::skill_names_under_root_read(store, parent_text));
  // Both sides go through the comparison key, so a recorded "Notes" also blocks "notes".
  const std::string key = name_compare_key(name);
  for (const SqlRow& row : rows) {
    // A recorded name that can't be read as text fails the whole check instead of being passed
    // over as no conflict.
    KESTROM_TRY_ASSIGN(std::string recorded, row.text(0));
    if (name_compare_key(recorded) == key) {
      return unexpected(LibraryError::conflict(texts::personal_owner_conflict(folder.string())));
    }
  }
  return {};
}

}  // namespace kestrom::core
