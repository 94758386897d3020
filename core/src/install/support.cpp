// Tree routines of the install engine: bundle folders, tree copies and interrupted destinations.
#include "install/support.hpp"

#include <algorithm>
#include <set>

#include "install/paths.hpp"
#include "install/texts.hpp"
#include "kestrom/contracts/bundle_error.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/path_rules.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/tree.hpp"

namespace kestrom::core::detail {
namespace {

using platform::EntryKind;

// Every parent folder of a file path, shortest first: "a", "a/b" for "a/b/c".
std::vector<std::string> parent_folders(std::string_view path) {
  std::vector<std::string> out;
  // Each slash closes one parent, so the last name is never included and a path without a slash,
  // such as "c", gives an empty list.
  for (size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    out.emplace_back(path.substr(0, slash));
  }
  return out;
}

// Tells whether a path lies below a folder that is already gone. The slash test keeps neighbours
// apart: with "a/b" removed, "a/b/c" is inside, while "a/bc" and "a/b" itself are not.
bool inside_removed(std::string_view path, const std::vector<std::string>& removed) {
  for (const auto& r : removed) {
    if (path.size() > r.size() && path.starts_with(r) && path[r.size()] == '/') return true;
  }
  return false;
}

// Every entry below `folder`, ignored names included, each folder before its contents (the
// platform's own tree listing leaves the ignored names out, and a copy must not). Bounded by
// the platform's limit on a destination's entries.
Result<std::vector<platform::FolderTreeEntry>, LibraryError> list_every_entry(
    const platform::RootHandle& root, std::string_view folder) {
  std::vector<platform::FolderTreeEntry> out;
  // Depth first with an explicit stack; children are pushed in reverse so they come out sorted.
  std::vector<std::pair<std::string, EntryKind>> stack;
  auto list_into_stack = [&](const std::string& relative) -> Result<void, LibraryError> {
    // An empty relative path stands for the top folder itself, so neither the path to list nor the
    // names pushed below get a joined empty part.
    const std::string full =
        relative.empty() ? std::string(folder) : install_path_join(folder, relative);
    KESTROM_TRY_ASSIGN(auto entries,
                       platform::list_dir(root, full).transform_error(library_error_from_platform));
    // For a folder with "a" (holding "x" and "y") and "b", the stack gets "b" then "a". Popping
    // "a" pushes "y" then "x", so the output is "a", "a/x", "a/y", "b". Callers walk this order
    // backwards to reach contents before their folder.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      stack.emplace_back(relative.empty() ? it->name : relative + "/" + it->name, it->kind);
    }
    return {};
  };
  KESTROM_TRY(list_into_stack(""));
  while (!stack.empty()) {
    // The entry is moved out before the pop because list_into_stack grows the same vector, which
    // would leave a reference into it dangling.
    auto [path, kind] = std::move(stack.back());
    stack.pop_back();
    // Tested before the entry is added, so a tree with exactly the limit passes and one more entry
    // fails the whole listing instead of cutting it short. The top folder itself is not counted.
    if (out.size() >= platform::limits::kDestinationEntries) {
      return unexpected(LibraryError::unsupported(
          install_texts::too_many_entries(folder, platform::limits::kDestinationEntries)));
    }
    out.push_back({path, kind});
    if (kind == EntryKind::Directory) KESTROM_TRY(list_into_stack(path));
  }
  return out;
}

// Turns an absent entry into a not-found I/O error. Callers ask about entries they have just
// listed, read or compared, so absence here means the tree changed underneath them and must not
// pass as a default mode.
Result<platform::EntryMode, LibraryError> mode_of(const platform::RootHandle& root,
                                                  std::string_view path) {
  KESTROM_TRY_ASSIGN(auto mode,
                     platform::entry_mode(root, path).transform_error(library_error_from_platform));
  if (!mode) {
    return unexpected(library_error_from_platform(platform::PlatformError::io(
        platform::op::kStat, std::string(path), platform::Cause::not_found())));
  }
  return *mode;
}

// Sets permissions and modification time together. Any later change to a folder's entries moves
// its time again, so for folders this has to come after all work inside them.
Result<void, LibraryError> mode_apply(const platform::RootHandle& root, std::string_view path,
                                      const platform::EntryMode& mode) {
  return platform::set_entry_mode(root, path, mode.permissions, mode.modified_seconds,
                                  mode.modified_nanoseconds)
      .transform_error(library_error_from_platform);
}

// A file's bytes into place as the put-<n> temporary of the work folder: with its own mode when
// it carries one, else 0755 or 0644 by its executable flag.
Result<void, LibraryError> write_put_file(const platform::RootHandle& root, std::string_view temp,
                                          const TreeFile& file) {
  // Files from read_folder_tree carry a mode, so a restored version gets its permissions and times
  // back. Files from bundle_file_list and read_folder_files carry none and take the branch below.
  if (file.mode) {
    return platform::write_new_file_keeping_mode(root, temp, file.bytes, file.mode->permissions,
                                                 file.mode->modified_seconds,
                                                 file.mode->modified_nanoseconds)
        .transform_error(library_error_from_platform);
  }
  return platform::write_new_file_mode(root, temp, file.bytes,
                                       platform::executable_bit_of(file.executable))
      .transform_error(library_error_from_platform);
}

// A file whose bytes are already right still gets the mode the list gives it; for a bundle file
// only the executable bit, which is part of the folder's digest here.
Result<void, LibraryError> settle_mode_of_equal_file(const platform::RootHandle& root,
                                                     std::string_view target,
                                                     const TreeFile& file) {
  if (file.mode) {
    // All three values are compared first, so a file that already has its recorded permissions and
    // time, down to the nanoseconds, is not touched.
    KESTROM_TRY_ASSIGN(auto now, mode_of(root, target));
    if (now.permissions == file.mode->permissions &&
        now.modified_seconds == file.mode->modified_seconds &&
        now.modified_nanoseconds == file.mode->modified_nanoseconds) {
      return {};
    }
    return mode_apply(root, target, *file.mode);
  }
  KESTROM_TRY_ASSIGN(
      auto details,
      platform::entry_details(root, target).transform_error(library_error_from_platform));
  // Without a recorded mode the modification time and the other permission bits stay as they are.
  // An entry that gives no details is passed over without an error.
  if (details && details->executable != file.executable) {
    KESTROM_TRY(platform::set_executable(root, target, platform::executable_bit_of(file.executable))
                    .transform_error(library_error_from_platform));
  }
  return {};
}

}  // namespace

// Loads a bundle from an unpacked folder: manifest.json, then one content file per manifest entry.
// Every failure, whether from the platform or from the bundle rules, comes back as an input error
// that names the folder and the cause.
Result<contracts::Bundle, LibraryError> read_bundle_directory(const std::string& path) {
  auto fail = [&](const std::string& cause) {
    return unexpected(LibraryError::input(install_texts::bundle_folder_unreadable(path, cause)));
  };
  auto root = platform::root_open(path);
  if (!root) return fail(root.error().message());
  auto manifest_bytes =
      platform::read_file_limited(*root, "manifest.json", install_caps::kBundleManifestBytes);
  if (!manifest_bytes) return fail(manifest_bytes.error().message());
  auto manifest = contracts::manifest_parse(manifest_bytes->bytes);
  if (!manifest) return fail(contracts::bundle_error_message(manifest.error()));
  std::vector<std::string> contents;
  contents.reserve(manifest->files().size());
  // Contents are found by position, not by name: manifest entry 0 is read from "files/0", entry 1
  // from "files/1". The entry's declared size is the read limit, and contents keeps manifest order
  // because bundle_assemble receives it without any paths.
  for (size_t i = 0; i < manifest->files().size(); ++i) {
    auto file =
        platform::read_file_limited(*root, "files/" + std::to_string(i), manifest->files()[i].size);
    if (!file) return fail(file.error().message());
    contents.push_back(std::move(file->bytes));
  }
  auto bundle = contracts::bundle_assemble(std::move(*manifest), std::move(contents));
  if (!bundle) return fail(contracts::bundle_error_message(bundle.error()));
  return std::move(*bundle);
}

// Reads the plain files that the platform's listing shows, so ignored names and folders, empty
// ones included, do not appear in the result. The mode stays empty, leaving just the executable
// flag. The contents are all held in memory, each file bounded by kTreeFileBytes.
Result<std::vector<TreeFile>, LibraryError> read_folder_files(const platform::RootHandle& root,
                                                              std::string_view folder) {
  KESTROM_TRY_ASSIGN(
      auto listing,
      platform::list_folder_tree(root, folder).transform_error(library_error_from_platform));
  std::vector<TreeFile> out;
  for (const auto& entry : listing) {
    if (entry.kind != EntryKind::File) continue;
    KESTROM_TRY_ASSIGN(auto read,
                       platform::read_file_limited(root, install_path_join(folder, entry.path),
                                                   install_caps::kTreeFileBytes)
                           .transform_error(library_error_from_platform));
    out.push_back({entry.path, std::move(read.bytes), read.executable, std::nullopt});
  }
  return out;
}

// The full counterpart of read_folder_files: ignored names, empty folders and exact modes are kept
// so that the tree can be rebuilt. Folders come out parents first, and write_tree_in_place depends
// on that order when it applies their modes backwards.
Result<TreeContent, LibraryError> read_folder_tree(const platform::RootHandle& root,
                                                   std::string_view folder) {
  KESTROM_TRY_ASSIGN(auto listing, list_every_entry(root, folder));
  TreeContent out;
  for (const auto& entry : listing) {
    const std::string full = install_path_join(folder, entry.path);
    if (entry.kind == EntryKind::Directory) {
      KESTROM_TRY_ASSIGN(auto mode, mode_of(root, full));
      out.folders.push_back({entry.path, mode});
    } else if (entry.kind == EntryKind::File) {
      KESTROM_TRY_ASSIGN(auto read,
                         platform::read_file_limited(root, full, install_caps::kTreeFileBytes)
                             .transform_error(library_error_from_platform));
      KESTROM_TRY_ASSIGN(auto mode, mode_of(root, full));
      out.files.push_back({entry.path, std::move(read.bytes), read.executable, mode});
    } else {
      // An entry that is neither file nor folder fails the whole read. Skipping it would give a
      // tree that looks complete but is not.
      return unexpected(
          LibraryError::unsupported(install_texts::not_a_regular_file(folder, entry.path)));
    }
  }
  return out;
}

// Pairs manifest entry i with content i. No mode is recorded, so writing these files sets only
// what the executable flag decides.
std::vector<TreeFile> bundle_file_list(const contracts::Bundle& bundle) {
  std::vector<TreeFile> out;
  const auto& entries = bundle.manifest().files();
  out.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    out.push_back({entries[i].path, bundle.file_bytes()[i], entries[i].executable, std::nullopt});
  }
  return out;
}

// A missing entry or one that is not a file is a plain "no", and an error is returned only when
// the question could not be answered.
Result<bool, LibraryError> file_matches_bytes(const platform::RootHandle& root,
                                              std::string_view path, std::string_view expected) {
  KESTROM_TRY_ASSIGN(auto kind,
                     platform::entry_stat(root, path).transform_error(library_error_from_platform));
  if (!kind || *kind != EntryKind::File) return false;
  // The expected length is the read limit, so comparing against 10 bytes never loads a huge file.
  // A shorter file is read whole and fails the comparison at the end.
  auto read = platform::read_file_limited(root, path, expected.size());
  if (!read) {
    // Exceeding the limit means the file is longer than expected, which answers the question with
    // false. This case is recognised by the error's kind together with the ending of its text, so
    // the wording here and the platform's message must change together.
    if (read.error().kind() == platform::PlatformErrorKind::Unsupported &&
        read.error().text().ends_with("exceeds its size limit")) {
      return false;
    }
    return unexpected(library_error_from_platform(read.error()));
  }
  return read->bytes == expected;
}

// Makes the destination hold the listed files and folders without swapping the whole folder. New
// content arrives by replacing the target with a finished temporary, and files that already match
// are skipped, so a repeated call after an interruption continues where the last one stopped. A
// failure returns at once and leaves the tree partly changed; undoing that is up to the caller.
Result<void, LibraryError> write_tree_in_place(const platform::RootHandle& root,
                                               std::string_view destination,
                                               std::string_view work_folder,
                                               const std::vector<TreeFile>& files,
                                               const std::vector<TreeFolder>& folders,
                                               const std::function<void()>& after_each_replace) {
  std::set<std::string> wanted_files;
  std::set<std::string> wanted_folders;
  for (const auto& f : files) {
    // A file "a/b/c" makes "a" and "a/b" wanted folders too, so the folder list may be empty or
    // incomplete without losing a parent.
    wanted_files.insert(f.path);
    for (auto& parent : parent_folders(f.path)) wanted_folders.insert(std::move(parent));
  }
  for (const auto& folder : folders) {
    wanted_folders.insert(folder.path);
    for (auto& parent : parent_folders(folder.path)) wanted_folders.insert(std::move(parent));
  }
  auto failed = [](const platform::PlatformError& e) {
    return unexpected(library_error_from_platform(e));
  };

  // Taken once, before anything changes, and used again by the clean-up pass. By then it may name
  // entries that are gone or have changed kind.
  auto listing = platform::list_folder_tree(root, destination);
  if (!listing) return failed(listing.error());

  // Removal pass: what must not stay, in listing order.
  std::vector<std::string> removed;
  for (const auto& entry : *listing) {
    // The listing still names the contents of a folder that was removed whole a moment ago, and
    // those must not be looked for again.
    if (inside_removed(entry.path, removed)) continue;
    const std::string full = install_path_join(destination, entry.path);
    // A folder stands where a file has to go. If the destination has "x" and "x/y" and the list
    // has a file "x", the tree "x" is removed and recorded, and "x/y" is then skipped. Other
    // unwanted folders wait for the clean-up pass.
    if (entry.kind == EntryKind::Directory && wanted_files.count(entry.path)) {
      if (auto r = platform::remove_tree(root, full); !r) return failed(r.error());
      removed.push_back(entry.path);
    } else if (entry.kind == EntryKind::File &&
               (!wanted_files.count(entry.path) || wanted_folders.count(entry.path))) {
      // Besides unlisted files, this takes away a file "a" when "a/b" is wanted, because the
      // folder "a" needs that name in the next step.
      if (auto r = platform::remove_file(root, full); !r) return failed(r.error());
    }
  }

  // Each wanted folder once, parents first; the set's byte order puts "a" before "a/b".
  for (const auto& folder : wanted_folders) {
    const std::string full = install_path_join(destination, folder);
    KESTROM_TRY_ASSIGN(
        auto kind, platform::entry_stat(root, full).transform_error(library_error_from_platform));
    // Only absence leads to creation: a listed file under this name went in the removal pass, and
    // an existing folder is kept together with its contents.
    if (!kind) {
      if (auto r = platform::create_dir(root, full); !r) return failed(r.error());
    }
  }

  // Write pass: each listed file, through its put-<n> temporary unless already right.
  for (size_t n = 0; n < files.size(); ++n) {
    const auto& file = files[n];
    const std::string target = install_path_join(destination, file.path);
    KESTROM_TRY_ASSIGN(const bool same, file_matches_bytes(root, target, file.bytes));
    if (same) {
      KESTROM_TRY(settle_mode_of_equal_file(root, target, file));
      continue;
    }
    const std::string temp = install_path_join(work_folder, "put-" + std::to_string(n));
    KESTROM_TRY_ASSIGN(
        auto existing,
        platform::entry_stat(root, temp).transform_error(library_error_from_platform));
    // A run that stopped between writing the temporary and replacing the target leaves put-<n>
    // behind. It is deleted and written afresh, since it may be incomplete or belong to another
    // file list.
    if (existing) {
      if (auto r = platform::remove_file(root, temp); !r) return failed(r.error());
    }
    KESTROM_TRY(write_put_file(root, temp, file));
    if (auto r = platform::replace_file(root, temp, target); !r) return failed(r.error());
    // Called after real replacements only, not for files that already matched. An empty function
    // is allowed and skipped.
    if (after_each_replace) after_each_replace();
  }

  // Clean-up pass: folders that are no longer wanted, contents before their folder.
  for (auto it = listing->rbegin(); it != listing->rend(); ++it) {
    if (it->kind != EntryKind::Directory || wanted_folders.count(it->path)) continue;
    const std::string full = install_path_join(destination, it->path);
    auto kind = platform::entry_stat(root, full);
    if (!kind) return failed(kind.error());
    // The old listing is checked against the present state. A folder removed with its parent is
    // absent now, and one replaced by a file of the same name is no longer a directory; both are
    // left alone.
    if (!*kind || **kind != EntryKind::Directory) continue;
    auto entries = platform::list_dir(root, full);
    if (!entries) return failed(entries.error());
    if (entries->empty()) {
      if (auto r = platform::remove_dir(root, full); !r) return failed(r.error());
      continue;
    }
    // Ignored names were not in the listing, so the removal pass could not delete them, and they
    // would keep an unwanted folder alive. If nothing else remains, the folder goes with them. An
    // entry with any other name, or one that is not valid UTF-8, keeps the folder in place.
    const bool only_ignored = std::all_of(entries->begin(), entries->end(), [](const auto& e) {
      return contracts::is_valid_utf8(e.name) && contracts::is_ignored_entry_name(e.name);
    });
    if (only_ignored) {
      if (auto r = platform::remove_tree(root, full); !r) return failed(r.error());
    }
  }

  // Folder modes once their contents are written (adding an entry moves a folder's time),
  // deepest first.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    // Walking backwards gives deepest first only if the caller lists parents before children, as
    // read_folder_tree does. It runs after the clean-up pass because removing an entry moves a
    // folder's time as well.
    KESTROM_TRY(mode_apply(root, install_path_join(destination, it->path), it->mode));
  }

  // Flush deepest first, each folder once, the destination last.
  for (auto it = wanted_folders.rbegin(); it != wanted_folders.rend(); ++it) {
    if (auto r = platform::flush_dir(root, install_path_join(destination, *it)); !r) {
      return failed(r.error());
    }
  }
  if (auto r = platform::flush_dir(root, destination); !r) return failed(r.error());
  return {};
}

// Copies a tree with ignored names, permissions and times, flushing the folders as it goes back
// up. The first failure ends the copy and leaves the part already written in the target.
Result<void, LibraryError> copy_folder_tree(const platform::RootHandle& root,
                                            std::string_view source, std::string_view target) {
  auto failed = [](const platform::PlatformError& e) {
    return unexpected(library_error_from_platform(e));
  };
  if (auto r = platform::create_dir(root, target); !r) return failed(r.error());
  KESTROM_TRY_ASSIGN(auto listing, list_every_entry(root, source));
  std::vector<std::pair<std::string, platform::EntryMode>> copied_folders;
  for (const auto& entry : listing) {
    const std::string from = install_path_join(source, entry.path);
    const std::string to = install_path_join(target, entry.path);
    if (entry.kind == EntryKind::Directory) {
      if (auto r = platform::create_dir(root, to); !r) return failed(r.error());
      KESTROM_TRY_ASSIGN(auto mode, mode_of(root, from));
      // Only remembered here: writing the folder's contents would move its time again if the mode
      // were applied now.
      copied_folders.emplace_back(to, mode);
    } else if (entry.kind == EntryKind::File) {
      auto read = platform::read_file_limited(root, from, install_caps::kTreeFileBytes);
      if (!read) return failed(read.error());
      KESTROM_TRY_ASSIGN(auto mode, mode_of(root, from));
      if (auto r = platform::write_new_file_keeping_mode(root, to, read->bytes, mode.permissions,
                                                         mode.modified_seconds,
                                                         mode.modified_nanoseconds);
          !r) {
        return failed(r.error());
      }
    } else {
      // As in read_folder_tree, an entry of another kind stops the work, so a successful copy has
      // left nothing out.
      return unexpected(
          LibraryError::unsupported(install_texts::not_a_regular_file(source, entry.path)));
    }
  }
  // Folder modes once their contents are in (adding an entry moves a folder's time), each folder
  // after everything below it, and every folder flushed before its parent.
  for (auto it = copied_folders.rbegin(); it != copied_folders.rend(); ++it) {
    KESTROM_TRY(mode_apply(root, it->first, it->second));
    if (auto r = platform::flush_dir(root, it->first); !r) return failed(r.error());
  }
  KESTROM_TRY_ASSIGN(auto top, mode_of(root, source));
  // The target's own mode comes last, once no more entries are added to it. It is not part of the
  // listing, which covers only what lies below the source, so it is read separately.
  KESTROM_TRY(mode_apply(root, target, top));
  if (auto r = platform::flush_dir(root, target); !r) return failed(r.error());
  return {};
}

// Rebuilds the destination from the copy in the transaction's "old" folder, reading it into memory
// first. The transaction folder also serves as the work folder for the put-<n> temporaries. "old"
// is only read, so the restore can be repeated.
Result<void, LibraryError> restore_prior_version(const platform::RootHandle& root,
                                                 const InstallOperation& operation) {
  KESTROM_TRY_ASSIGN(auto prior, read_folder_tree(root, install_path_join(operation.txn, "old")));
  KESTROM_TRY(write_tree_in_place(root, operation.name, operation.txn, prior.files, prior.folders));
  // The digest is taken from the destination as it now stands, so success rests on what is there
  // and not on the writes having reported no error.
  KESTROM_TRY_ASSIGN(auto digest, platform::destination_digest(root, operation.name)
                                      .transform_error(library_error_from_platform));
  const std::optional<std::string> now =
      digest ? std::optional<std::string>(digest->digest) : std::nullopt;
  // Both sides are optional: two empty values count as equal, and a digest on only one side is a
  // mismatch.
  if (now == operation.prior_digest) return {};
  return unexpected(LibraryError::internal(std::string(install_texts::kRestoredMismatch)));
}

// Tells whether each listed file is the bundle's or the prior version's file of the same path,
// which also accepts a half-finished mix. With prior a=1, b=1 and bundle a=2, b=2, the state a=2,
// b=1 gives true and b=3 gives false. Missing files, folders and ignored names do not affect the
// answer.
Result<bool, LibraryError> destination_holds_known_versions(const platform::RootHandle& root,
                                                            const InstallOperation& operation,
                                                            const contracts::Bundle& bundle) {
  KESTROM_TRY_ASSIGN(auto prior, read_folder_files(root, install_path_join(operation.txn, "old")));
  const auto fresh = bundle_file_list(bundle);
  KESTROM_TRY_ASSIGN(auto listing, platform::list_folder_tree(root, operation.name)
                                       .transform_error(library_error_from_platform));
  for (const auto& entry : listing) {
    if (entry.kind != EntryKind::File) continue;
    const std::string full = install_path_join(operation.name, entry.path);
    bool known = false;
    // The bundle's list is tried first, then the prior one. The cast gives both pointers the same
    // const type, which the braced list needs.
    for (const std::vector<TreeFile>* list :
         {&fresh, static_cast<const std::vector<TreeFile>*>(&prior)}) {
      for (const auto& candidate : *list) {
        // Once one version matches, the remaining candidates are passed over without reading the
        // file again.
        if (known || candidate.path != entry.path) continue;
        KESTROM_TRY_ASSIGN(known, file_matches_bytes(root, full, candidate.bytes));
      }
    }
    // Reached with false when the path is in neither list or its bytes match neither version. One
    // such file decides the answer, so the rest are not read.
    if (!known) return false;
  }
  return true;
}

}  // namespace kestrom::core::detail
