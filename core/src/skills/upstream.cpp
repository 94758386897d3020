// The first stage of an update from upstream: reading the skill's folder, checking the upstream
// files and comparing local, upstream and baseline copies file by file. Nothing here writes.
#include <algorithm>
#include <limits>

#include "kestrom/contracts/base64.hpp"
#include "kestrom/contracts/bundle_limits.hpp"
#include "kestrom/contracts/path_rules.hpp"
#include "kestrom/contracts/stored/management.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/skills/upstream.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "skills/skills_internal.hpp"
#include "skills/texts.hpp"

namespace kestrom::core {

namespace texts = skills_texts;
namespace json = contracts::json;

namespace {

using Path = std::filesystem::path;

// Judges one slash-free part of a path. Bytes from 0x80 up pass, apart from the C2 pairs tested
// below, so names in other scripts are accepted.
bool component_portable(std::string_view part) {
  // An empty part is how a leading, trailing or doubled slash shows up: "a//b" splits into "a", ""
  // and "b". A ".." would lead out of the skill folder once joined to it.
  if (part.empty() || part == "." || part == "..") return false;
  if (part.size() > kPortableComponentMaxBytes) return false;
  // Windows drops trailing dots and spaces, so "a." and "a" would name one file there. back()
  // needs the empty test above.
  if (part.back() == ' ' || part.back() == '.') return false;
  // Bytes below 0x20 and DEL; U+0080 to U+009F are the two-byte sequences C2 80 to C2 9F.
  for (std::size_t i = 0; i < part.size(); ++i) {
    // Where char is signed, a byte above 0x7F would compare as negative, and the test below 0x20
    // would refuse all non-ASCII names.
    const auto c = static_cast<unsigned char>(part[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < part.size()) {
      const auto next = static_cast<unsigned char>(part[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
    // The slash is missing from this set because portable_path_check has already split on it; the
    // backslash is in it because Windows treats it as a separator.
    if (std::string_view("\"*:<>?\\|").find(char(c)) != std::string_view::npos) return false;
  }
  // Windows reserves device names whatever their case or extension, so only the text before the
  // first dot counts: "NUL.tar.gz" is tested as "nul". With no dot, find returns npos and the
  // whole part is taken.
  std::string stem(part.substr(0, part.find('.')));
  for (char& c : stem) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return false;
  // Exactly four characters: "com1" is refused, while "com10" and "com0" pass.
  if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' &&
      stem[3] <= '9') {
    return false;
  }
  return true;
}

// The key spelled exactly like the name, else the first whose name_compare_key is the name's.
std::optional<std::string> spelling_in_map(const FileMap& map, std::string_view name) {
  // The exact spelling has to be tried first, since the map may hold several spellings with one
  // key and the scan below would return the first in byte order.
  if (auto it = map.find(std::string(name)); it != map.end()) return it->first;
  const std::string key = name_compare_key(name);
  for (const auto& [path, bytes] : map) {
    if (name_compare_key(path) == key) return path;
  }
  return std::nullopt;
}

// "a/b/c.md" gives "a/b" and "c.md" gives an empty view. The result points into the argument, so
// it must not outlive it.
std::string_view parent_text(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// The name a personal copy or a duplicate keeps over the upstream's: its install name, else its
// folder's name.
std::optional<std::string> kept_name(const contracts::SkillMeta& meta, const Path& folder) {
  if (!meta.source || !meta.source->is_object()) return std::nullopt;
  const json::Value* copy = meta.source->find(texts::kPersonalCopyKey);
  const bool personal_copy =
      copy != nullptr && copy->is_string() && copy->as_string() == texts::kPersonalCopyTrue;
  // The duplicate mark counts by its presence alone, whereas the personal-copy mark must hold the
  // exact expected string.
  if (!personal_copy && meta.source->find(texts::kDuplicateOfKey) == nullptr) return std::nullopt;
  if (meta.install_name) return *meta.install_name;
  const std::string last = folder.filename().string();
  if (last.empty() || !contracts::is_valid_utf8(last)) return std::nullopt;
  return last;
}

// An empty optional means no baseline is stored, which upstream_validate treats differently from
// an empty map: without a baseline, each difference it offers is a conflict.
Result<std::optional<FileMap>, LibraryError> baseline_decode(const contracts::SkillMeta& meta) {
  if (!meta.baseline || !meta.baseline->is_object()) return std::optional<FileMap>();
  std::vector<const json::Member*> members;
  for (const json::Member& member : meta.baseline->as_object()) members.push_back(&member);
  // Sorting makes the first unportable path in byte order the one reported. Being stable, it also
  // lets the later of two members with one name win in the assignment below.
  std::stable_sort(members.begin(), members.end(),
                   [](const json::Member* a, const json::Member* b) { return a->name < b->name; });
  FileMap out;
  for (const json::Member* member : members) {
    if (auto issue = portable_path_issue(member->name)) return unexpected(std::move(*issue));
    // A value that is no string, or does not decode, is left out, so its path reads as one the
    // baseline never held. A differing local copy then becomes a conflict instead of being
    // replaced as unedited.
    if (!member->value.is_string()) continue;
    if (auto bytes = contracts::base64_decode_canonical(member->value.as_string())) {
      out[member->name] = std::move(*bytes);
    }
  }
  return std::optional<FileMap>(std::move(out));
}

}  // namespace

UpdatePreviewFile update_preview_file(const UpdateChange& change) {
  return UpdatePreviewFile{change.path,     change.local_path, change.base_path, change.local,
                           change.upstream, change.base,       change.conflict};
}

bool portable_path_check(std::string_view path) {
  if (path.size() > kPortablePathMaxBytes) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    // On the last part slash is npos, and substr cuts the oversized count to what remains. For
    // "a/" the second start equals the size, which substr allows; it yields an empty part and the
    // path is refused, as an empty path is.
    if (!component_portable(path.substr(start, slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::optional<LibraryError> portable_path_issue(std::string_view path) {
  if (portable_path_check(path)) return std::nullopt;
  return refused(refusal::kNonPortableName, texts::path_not_portable(path));
}

// The two maps have different roles, tested and compared against, which is why upstream_validate
// calls this once in each direction.
std::optional<std::string> case_folder_clash(const FileMap& a, const FileMap& b) {
  std::vector<std::string> tested;
  std::vector<std::string> other;
  for (const auto& [path, bytes] : a) tested.push_back(path);
  for (const auto& [path, bytes] : b) other.push_back(path);
  return file_folder_clash(tested, other);
}

// Walks the folder with an explicit stack, keying files by their slash-separated path relative to
// it. One refused entry fails the whole read, so a caller never compares against a partial tree.
// Empty folders leave no trace in the result.
Result<std::pair<FileMap, UpstreamExtra>, LibraryError> update_tree_read(const Path& folder) {
  FileMap files;
  std::uint64_t total = 0;
  std::vector<std::pair<Path, std::string>> stack{{folder, std::string()}};
  const auto too_large = [] {
    return unexpected(refused(texts::kReasonTooLarge, std::string(texts::kTooLargeForPreview)));
  };
  while (!stack.empty()) {
    // Moved out before the pop destroys the element; the pushes further down may also reallocate
    // the stack.
    auto [current, prefix] = std::move(stack.back());
    stack.pop_back();
    auto entries = platform::path_list_dir(current.native());
    if (!entries) return unexpected(LibraryError::internal(entries.error().message()));
    for (const auto& entry : *entries) {
      if (!contracts::is_valid_utf8(entry.name)) {
        return unexpected(refused(refusal::kNonPortableName, std::string(texts::kNotValidText)));
      }
      const std::string relative = prefix.empty() ? entry.name : prefix + "/" + entry.name;
      // Skipped before the portability, link and size checks, so an ignored entry cannot cause
      // those refusals, and an ignored folder is not entered. The UTF-8 check above still applies
      // to it.
      if (contracts::is_ignored_entry_name(entry.name)) continue;
      if (auto issue = portable_path_issue(relative)) return unexpected(std::move(*issue));
      const Path path = current / entry.name;
      auto seen = platform::path_entry_details(path.native());
      if (!seen) return unexpected(LibraryError::internal(seen.error().message()));
      // The entry was listed but has since gone. Passing over it would make the file look removed
      // locally.
      if (!seen->has_value()) {
        return unexpected(LibraryError::internal(texts::path_error(path.string(), "missing")));
      }
      const platform::PathEntryDetails& details = **seen;
      // A fifo, socket or device counts with the links: none is ever opened.
      if (details.symbolic_link || details.kind == platform::EntryKind::Special) {
        return unexpected(refused(texts::kReasonLink, std::string(texts::kUpdateFolderHasLinks)));
      }
      if (details.kind == platform::EntryKind::Directory) {
        stack.emplace_back(path, relative);
        continue;
      }
      // Tested before the file is added: the file that reaches the limit is accepted and the next
      // one is refused.
      if (files.size() >= kUpdateTreeMaxFiles) return too_large();
      // Capped before reading: a file that would pass the total is never read.
      if (total + details.size > kUpdateTreeMaxBytes) return too_large();
      // The file may have grown since its details were taken, so the read gets only the remaining
      // budget as its own cap, and the total below counts the bytes actually read.
      auto read = platform::path_read_file_limited(path.native(), kUpdateTreeMaxBytes - total);
      if (!read) {
        if (read.error().kind() == platform::PlatformErrorKind::Unsupported) return too_large();
        return unexpected(LibraryError::internal(read.error().message()));
      }
      total += read->bytes.size();
      files.emplace(relative, std::move(read->bytes));
    }
  }
  return std::pair{std::move(files), UpstreamExtra{}};
}

Result<FileMap, LibraryError> update_tree_files(const Path& folder) {
  KESTROM_TRY_ASSIGN(auto read, update_tree_read(folder));
  return std::move(read.first);
}

// Also run by skill_update_from_upstream on the tree an update would leave, hence the texts passed
// in: the same failure is worded for either stage.
Result<void, LibraryError> update_tree_skill_check(const FileMap& tree,
                                                   std::string_view no_skill_md_text,
                                                   std::string (*twin_text)(std::string_view)) {
  auto md = tree.find(std::string(contracts::kSkillMdPath));
  if (md == tree.end() || !contracts::is_valid_utf8(md->second)) {
    return unexpected(refused(refusal::kMissingSkillMd, std::string(no_skill_md_text)));
  }
  if (auto parsed = skill_md_parse(md->second); !parsed) {
    // Only an Input error says the front matter itself is bad; other kinds are passed on
    // unchanged.
    if (parsed.error().kind() != LibraryErrorKind::Input) return unexpected(parsed.error());
    return unexpected(refused(texts::kReasonInvalidFrontMatter, parsed.error().message()));
  }
  std::set<std::string> keys;
  for (const auto& [path, bytes] : tree) {
    // Of two paths with one key, the later in byte order is the one named in the refusal.
    if (!keys.insert(name_compare_key(path)).second) {
      return unexpected(refused(refusal::kNonPortableName, twin_text(path)));
    }
  }
  return {};
}

Result<UpdatePreview, LibraryError> upstream_validate(EngineState& engine,
                                                      std::string_view local_id, FileMap upstream,
                                                      UpstreamExtra upstream_extra) {
  KESTROM_TRY(journals_require_settled(engine));
  KESTROM_TRY_ASSIGN(const Path folder, skill_folder_path(engine.store(), local_id));
  KESTROM_TRY_ASSIGN(FileMap local, update_tree_files(folder));
  // Must precede the comparison, which joins these paths to the folder and looks them up on disk.
  for (const auto& [path, bytes] : upstream) {
    if (auto issue = portable_path_issue(path)) return unexpected(std::move(*issue));
  }
  KESTROM_TRY_ASSIGN(const contracts::SkillMeta meta, skill_meta_read(engine.store(), local_id));

  const std::string skill_md(contracts::kSkillMdPath);
  // Done before comparing, so the kept name does not show up as an upstream change. The renamed
  // text also goes into the preview, from which the next baseline is written, so later comparisons
  // see the same name.
  if (auto name = kept_name(meta, folder)) {
    auto it = upstream.find(skill_md);
    if (it != upstream.end() && contracts::is_valid_utf8(it->second)) {
      // A refusal leaves the upstream text as given: the name line is only a courtesy.
      if (auto renamed = skill_md_set_name(it->second, *name)) it->second = std::move(*renamed);
    }
  }
  // Checks the text after renaming. Refusing twins here also means that no two upstream paths
  // below can match the same local file.
  KESTROM_TRY(
      update_tree_skill_check(upstream, texts::kUpstreamNoSkillMd, texts::upstream_case_twins));
  // For example, a local file "docs" against an upstream "docs/a.md": the two trees cannot be
  // mixed path by path.
  auto clash = case_folder_clash(local, upstream);
  if (!clash) clash = case_folder_clash(upstream, local);
  if (clash) {
    return unexpected(refused(texts::kReasonFileFolderSwap, texts::file_folder_sides(*clash)));
  }
  KESTROM_TRY_ASSIGN(std::optional<FileMap> baseline, baseline_decode(meta));

  // The later of two local spellings with one key wins: map order is byte order.
  std::map<std::string, std::string> local_by_key;
  for (const auto& [path, bytes] : local) local_by_key[name_compare_key(path)] = path;

  std::vector<UpdateChange> changes;
  std::set<std::string> matched;
  // For each upstream path u with bytes b, l and lb are the local spelling and bytes, k and bb
  // those of the baseline. An empty optional means that side lacks the file.
  for (const auto& [u, b] : upstream) {
    std::optional<std::string> l;
    std::optional<std::string> lb;
    if (auto found = local_by_key.find(name_compare_key(u)); found != local_by_key.end()) {
      l = found->second;
      lb = local.at(*l);
      matched.insert(*l);
    }
    // On a file system that ignores case, "readme.md" and "README.md" can be one file, which then
    // needs no removal of an old spelling. A difference in the folder part always counts as a
    // respelling.
    const bool same =
        l && parent_text(*l) == parent_text(u) && same_existing_path(folder / *l, folder / u);
    const bool respelled = l && *l != u && !same;
    if (lb == b && !respelled) continue;
    std::optional<std::string> k;
    std::optional<std::string> bb;
    if (baseline) {
      k = spelling_in_map(*baseline, u);
      if (k) bb = baseline->at(*k);
    }
    // Unchanged upstream since the baseline: local edits, or a local removal, stay.
    if (!respelled && baseline && bb == b) continue;
    UpdateChange change;
    change.path = u;
    if (l && *l != u && !same) change.local_path = l;
    if (k && *k != u) change.base_path = k;
    change.local = lb;
    change.upstream = b;
    change.base = bb;
    // With baseline "A" and upstream "B", a local "A" is a plain update, while a local "C" or a
    // missing file is a conflict. A file new upstream has neither lb nor bb, so it is none.
    change.conflict = !baseline || lb != bb;
    changes.push_back(std::move(change));
  }
  // What remains has no upstream counterpart, so each change made here offers a removal, marked by
  // leaving its upstream bytes unset.
  for (const auto& [p, pb] : local) {
    if (matched.contains(p)) continue;
    std::optional<std::string> k;
    std::optional<std::string> bb;
    if (baseline) {
      k = spelling_in_map(*baseline, p);
      // A file added locally, which the baseline never knew, stays.
      if (!k) continue;
      bb = baseline->at(*k);
    }
    UpdateChange change;
    change.path = p;
    if (k && *k != p) change.base_path = k;
    change.local = pb;
    change.base = bb;
    // Removing a file still equal to its baseline loses no local edit. Without a baseline bb is
    // empty, so each removal is a conflict.
    change.conflict = !(bb && *bb == pb);
    changes.push_back(std::move(change));
  }
  // Puts removals among the other changes by path; on equal paths the upstream change stays first.
  std::stable_sort(changes.begin(), changes.end(),
                   [](const UpdateChange& a, const UpdateChange& b) { return a.path < b.path; });
  UpdatePreview preview;
  preview.baseline = std::move(baseline);
  preview.skill = std::string(local_id);
  preview.changes = std::move(changes);
  // Kept whole because the applying stage reads the folder again and refuses if it no longer
  // equals this map. Moving it is possible only now, after both loops have copied their bytes from
  // it.
  preview.local = std::move(local);
  preview.upstream = std::move(upstream);
  preview.upstream_extra = std::move(upstream_extra);
  return preview;
}

}  // namespace kestrom::core
