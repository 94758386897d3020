#include "kestrom/core/install/support.hpp"

#include <algorithm>
#include <set>

#include "internal.hpp"
#include "kestrom/contracts/bundle_error.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/path_rules.hpp"
#include "kestrom/core/install/destination_name.hpp"
#include "kestrom/core/install/texts.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/tree.hpp"

namespace kestrom::core {
namespace {

using install_detail::from_platform;
using install_detail::join;
using platform::EntryKind;

// Every parent folder of a file path, shortest first: "a", "a/b" for "a/b/c".
std::vector<std::string> parent_folders(std::string_view path) {
  std::vector<std::string> out;
  for (size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    out.emplace_back(path.substr(0, slash));
  }
  return out;
}

bool inside_removed(std::string_view path, const std::vector<std::string>& removed) {
  for (const auto& r : removed) {
    if (path.size() > r.size() && path.starts_with(r) && path[r.size()] == '/') return true;
  }
  return false;
}

}  // namespace

Result<contracts::Bundle, LibraryError> read_bundle_directory(const std::string& path) {
  auto fail = [&](const std::string& cause) {
    return unexpected(LibraryError::input(path + ": " + cause));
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

Result<std::vector<TreeFile>, LibraryError> read_folder_files(const platform::RootHandle& root,
                                                              std::string_view folder) {
  auto listing = platform::list_folder_tree(root, folder);
  if (!listing) return unexpected(from_platform(listing.error()));
  std::vector<TreeFile> out;
  for (const auto& entry : *listing) {
    if (entry.kind != EntryKind::File) continue;
    auto read =
        platform::read_file_limited(root, join(folder, entry.path), install_caps::kTreeFileBytes);
    if (!read) return unexpected(from_platform(read.error()));
    out.push_back({entry.path, std::move(read->bytes), read->executable});
  }
  return out;
}

std::vector<TreeFile> bundle_file_list(const contracts::Bundle& bundle) {
  std::vector<TreeFile> out;
  const auto& entries = bundle.manifest().files();
  out.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    out.push_back({entries[i].path, bundle.file_bytes()[i], entries[i].executable});
  }
  return out;
}

Result<bool, LibraryError> file_matches_bytes(const platform::RootHandle& root,
                                              std::string_view path, std::string_view expected) {
  auto kind = platform::entry_stat(root, path);
  if (!kind) return unexpected(from_platform(kind.error()));
  if (!*kind || **kind != EntryKind::File) return false;
  auto read = platform::read_file_limited(root, path, expected.size());
  if (!read) {
    if (read.error().kind() == platform::PlatformErrorKind::Unsupported &&
        read.error().text().ends_with("exceeds its size limit")) {
      return false;
    }
    return unexpected(from_platform(read.error()));
  }
  return read->bytes == expected;
}

Result<void, LibraryError> write_tree_in_place(const platform::RootHandle& root,
                                               std::string_view destination,
                                               std::string_view work_folder,
                                               const std::vector<TreeFile>& files,
                                               const std::function<void()>& after_each_replace) {
  std::set<std::string> wanted_files;
  std::set<std::string> wanted_folders;
  for (const auto& f : files) {
    wanted_files.insert(f.path);
    for (auto& parent : parent_folders(f.path)) wanted_folders.insert(std::move(parent));
  }

  auto listing = platform::list_folder_tree(root, destination);
  if (!listing) return unexpected(from_platform(listing.error()));

  // Removal pass: what must not stay, in listing order.
  std::vector<std::string> removed;
  for (const auto& entry : *listing) {
    if (inside_removed(entry.path, removed)) continue;
    const std::string full = join(destination, entry.path);
    if (entry.kind == EntryKind::Directory && wanted_files.count(entry.path)) {
      if (auto r = platform::remove_tree(root, full); !r)
        return unexpected(from_platform(r.error()));
      removed.push_back(entry.path);
    } else if (entry.kind == EntryKind::File &&
               (!wanted_files.count(entry.path) || wanted_folders.count(entry.path))) {
      if (auto r = platform::remove_file(root, full); !r)
        return unexpected(from_platform(r.error()));
    }
  }

  // Write pass: each listed file, through its put-<n> temporary unless already right.
  for (size_t n = 0; n < files.size(); ++n) {
    const auto& file = files[n];
    for (const auto& parent : parent_folders(file.path)) {
      const std::string folder = join(destination, parent);
      auto kind = platform::entry_stat(root, folder);
      if (!kind) return unexpected(from_platform(kind.error()));
      if (!*kind) {
        if (auto r = platform::create_dir(root, folder); !r) {
          return unexpected(from_platform(r.error()));
        }
      }
    }
    const std::string target = join(destination, file.path);
    auto same = file_matches_bytes(root, target, file.bytes);
    if (!same) return unexpected(std::move(same).error());
    if (*same) {
      // The bytes are right; here the mode bit is part of the folder's digest, so it must be
      // right too (a rewrite would only change the bit).
      auto details = platform::entry_details(root, target);
      if (!details) return unexpected(from_platform(details.error()));
      if (*details && (*details)->executable != file.executable) {
        if (auto r = platform::set_executable(root, target, file.executable); !r) {
          return unexpected(from_platform(r.error()));
        }
      }
      continue;
    }
    const std::string temp = join(work_folder, "put-" + std::to_string(n));
    auto existing = platform::entry_stat(root, temp);
    if (!existing) return unexpected(from_platform(existing.error()));
    if (*existing) {
      if (auto r = platform::remove_file(root, temp); !r)
        return unexpected(from_platform(r.error()));
    }
    if (auto r = platform::write_new_file_mode(root, temp, file.bytes, file.executable); !r) {
      return unexpected(from_platform(r.error()));
    }
    if (auto r = platform::replace_file(root, temp, target); !r) {
      return unexpected(from_platform(r.error()));
    }
    if (after_each_replace) after_each_replace();
  }

  // Clean-up pass: folders that are no longer wanted, contents before their folder.
  for (auto it = listing->rbegin(); it != listing->rend(); ++it) {
    if (it->kind != EntryKind::Directory || wanted_folders.count(it->path)) continue;
    const std::string full = join(destination, it->path);
    auto kind = platform::entry_stat(root, full);
    if (!kind) return unexpected(from_platform(kind.error()));
    if (!*kind || **kind != EntryKind::Directory) continue;
    auto entries = platform::list_dir(root, full);
    if (!entries) return unexpected(from_platform(entries.error()));
    if (entries->empty()) {
      if (auto r = platform::remove_dir(root, full); !r)
        return unexpected(from_platform(r.error()));
      continue;
    }
    const bool only_ignored = std::all_of(entries->begin(), entries->end(), [](const auto& e) {
      return name_is_utf8(e.name) && contracts::is_ignored_entry_name(e.name);
    });
    if (only_ignored) {
      if (auto r = platform::remove_tree(root, full); !r)
        return unexpected(from_platform(r.error()));
    }
  }

  // Flush deepest first, each folder once, the destination last.
  for (auto it = wanted_folders.rbegin(); it != wanted_folders.rend(); ++it) {
    if (auto r = platform::flush_dir(root, join(destination, *it)); !r) {
      return unexpected(from_platform(r.error()));
    }
  }
  if (auto r = platform::flush_dir(root, destination); !r)
    return unexpected(from_platform(r.error()));
  return {};
}

Result<void, LibraryError> copy_folder_tree(const platform::RootHandle& root,
                                            std::string_view source, std::string_view target) {
  if (auto r = platform::create_dir(root, target); !r) return unexpected(from_platform(r.error()));
  auto listing = platform::list_folder_tree(root, source);
  if (!listing) return unexpected(from_platform(listing.error()));
  for (const auto& entry : *listing) {
    const std::string to = join(target, entry.path);
    if (entry.kind == EntryKind::Directory) {
      if (auto r = platform::create_dir(root, to); !r) return unexpected(from_platform(r.error()));
    } else if (entry.kind == EntryKind::File) {
      auto read =
          platform::read_file_limited(root, join(source, entry.path), install_caps::kTreeFileBytes);
      if (!read) return unexpected(from_platform(read.error()));
      if (auto r = platform::write_new_file_mode(root, to, read->bytes, read->executable); !r) {
        return unexpected(from_platform(r.error()));
      }
    } else {
      return unexpected(LibraryError::unsupported(std::string(source) + "/" + entry.path +
                                                  " is not a regular file"));
    }
  }
  for (auto it = listing->rbegin(); it != listing->rend(); ++it) {
    if (it->kind != EntryKind::Directory) continue;
    if (auto r = platform::flush_dir(root, join(target, it->path)); !r) {
      return unexpected(from_platform(r.error()));
    }
  }
  if (auto r = platform::flush_dir(root, target); !r) return unexpected(from_platform(r.error()));
  return {};
}

Result<void, LibraryError> restore_prior_version(const platform::RootHandle& root,
                                                 const InstallOperation& operation) {
  auto prior = read_folder_files(root, join(operation.txn, "old"));
  if (!prior) return unexpected(std::move(prior).error());
  if (auto w = write_tree_in_place(root, operation.name, operation.txn, *prior); !w) return w;
  auto digest = platform::destination_digest(root, operation.name);
  if (!digest) return unexpected(from_platform(digest.error()));
  const std::optional<std::string> now =
      *digest ? std::optional<std::string>((*digest)->digest) : std::nullopt;
  if (now == operation.prior_digest) return {};
  return unexpected(LibraryError::internal(std::string(install_text::kRestoredMismatch)));
}

Result<bool, LibraryError> destination_holds_known_versions(const platform::RootHandle& root,
                                                            const InstallOperation& operation,
                                                            const contracts::Bundle& bundle) {
  auto prior = read_folder_files(root, join(operation.txn, "old"));
  if (!prior) return unexpected(std::move(prior).error());
  const auto fresh = bundle_file_list(bundle);
  auto listing = platform::list_folder_tree(root, operation.name);
  if (!listing) return unexpected(from_platform(listing.error()));
  for (const auto& entry : *listing) {
    if (entry.kind != EntryKind::File) continue;
    const std::string full = join(operation.name, entry.path);
    bool known = false;
    for (const std::vector<TreeFile>* list :
         std::initializer_list<const std::vector<TreeFile>*>{&fresh, &*prior}) {
      for (const auto& candidate : *list) {
        if (known || candidate.path != entry.path) continue;
        auto same = file_matches_bytes(root, full, candidate.bytes);
        if (!same) return unexpected(std::move(same).error());
        known = *same;
      }
    }
    if (!known) return false;
  }
  return true;
}

}  // namespace kestrom::core
