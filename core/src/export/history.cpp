// The git history of an export: one commit per exported revision in time order, each showing the
// skills folder as it stood after that revision, then one commit of everything the export wrote.
#include <algorithm>
#include <tuple>
#include <variant>

#include "export/texts.hpp"
#include "export/writer.hpp"

namespace kestrom::core {

namespace texts = export_texts;

namespace {

// A file (its blob and flag) or a folder of named nodes.
struct ExportTreeNode {
  struct File {
    GitObjectId id;
    bool executable = false;
  };
  using Folder = std::map<std::string, ExportTreeNode>;
  std::variant<Folder, File> value;
};

Result<void, LibraryError> tree_insert(ExportTreeNode::Folder& folder, std::string_view path,
                                       const GitObjectId& id, bool executable) {
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) {
    const auto [at, inserted] =
        folder.try_emplace(std::string(path), ExportTreeNode{ExportTreeNode::File{id, executable}});
    if (!inserted) return unexpected(LibraryError::internal(texts::tree_written_twice(path)));
    return {};
  }
  const std::string_view rest = path.substr(slash + 1);
  auto [child, added] = folder.try_emplace(std::string(path.substr(0, slash)));
  auto* sub = std::get_if<ExportTreeNode::Folder>(&child->second.value);
  if (sub == nullptr) return unexpected(LibraryError::internal(texts::tree_file_in_way(rest)));
  return tree_insert(*sub, rest, id, executable);
}

// Depth first: each folder's children before the folder itself.
Result<GitObjectId, LibraryError> tree_write(ExportRepository& repository,
                                             const ExportTreeNode::Folder& folder) {
  std::vector<GitTreeItem> items;
  items.reserve(folder.size());
  for (const auto& [name, node] : folder) {
    if (const auto* file = std::get_if<ExportTreeNode::File>(&node.value)) {
      items.push_back({name, file->id, file->executable ? kGitExecutableMode : kGitFileMode});
    } else {
      KESTROM_TRY_ASSIGN(const GitObjectId sub,
                         tree_write(repository, std::get<ExportTreeNode::Folder>(node.value)));
      items.push_back({name, sub, kGitFolderMode});
    }
  }
  return repository.tree_store(items);
}

template <typename Files>
Result<GitObjectId, LibraryError> tree_build_of(ExportRepository& repository, const Files& files) {
  ExportTreeNode::Folder root;
  for (const auto& file : files)
    KESTROM_TRY(tree_insert(root, file.path, file.id, file.executable));
  return tree_write(repository, root);
}

}  // namespace

Result<std::vector<ExportBlob>, LibraryError> export_bundle_blobs(ExportWriter& writer,
                                                                  const contracts::Bundle& bundle) {
  std::vector<ExportBlob> blobs;
  if (!writer.repository) return blobs;
  const auto& entries = bundle.manifest().files();
  const auto& contents = bundle.file_bytes();
  const std::size_t count = std::min(entries.size(), contents.size());
  blobs.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    KESTROM_TRY_ASSIGN(const GitObjectId id, writer.repository->blob_store(contents[i]));
    blobs.push_back({entries[i].path, id, entries[i].executable});
  }
  return blobs;
}

Result<GitObjectId, LibraryError> export_tree_build(ExportRepository& repository,
                                                    const std::vector<ExportTreeFile>& files) {
  return tree_build_of(repository, files);
}

Result<std::uint64_t, LibraryError> export_git_history(
    ExportRepository& repository, std::vector<ExportCommitEntry> entries,
    const std::map<std::string, WrittenFile>& written_files, std::int64_t export_time) {
  // By time, an entry without one after every timed entry; then folder bytes; then sequence.
  const auto key = [](const ExportCommitEntry& e) {
    return std::tuple(!e.time.has_value(), e.time.value_or(0), std::string_view(e.folder),
                      e.sequence);
  };
  std::stable_sort(
      entries.begin(), entries.end(),
      [&](const ExportCommitEntry& a, const ExportCommitEntry& b) { return key(a) < key(b); });

  // The skills folder as it stands, and the tree each of its folders was last written as: a
  // commit rewrites only the folder its revision changed, the skills tree and the root, which
  // gives the same trees as building every file's path again.
  std::map<std::string, GitObjectId> folder_trees;
  std::optional<GitObjectId> parent;
  std::uint64_t count = 0;
  for (const ExportCommitEntry& entry : entries) {
    if (entry.files.empty()) {
      folder_trees.erase(entry.folder);
    } else {
      KESTROM_TRY_ASSIGN(folder_trees[entry.folder], tree_build_of(repository, entry.files));
    }
    std::vector<GitTreeItem> skills;
    skills.reserve(folder_trees.size());
    for (const auto& [folder, id] : folder_trees) skills.push_back({folder, id, kGitFolderMode});
    std::vector<GitTreeItem> top;
    if (!skills.empty()) {
      KESTROM_TRY_ASSIGN(const GitObjectId skills_tree, repository.tree_store(skills));
      top.push_back({texts::kSkillsTreeFolder, skills_tree, kGitFolderMode});
    }
    KESTROM_TRY_ASSIGN(const GitObjectId tree, repository.tree_store(top));
    const std::string message = texts::commit_message(entry.display_name, entry.skill_id,
                                                      entry.revision_id, entry.bundle_hash);
    KESTROM_TRY_ASSIGN(
        parent, repository.commit_store(parent, tree, entry.time.value_or(export_time), message));
    ++count;
  }

  std::vector<ExportTreeFile> files;
  files.reserve(written_files.size());
  for (const auto& [path, file] : written_files) {
    if (file.blob) files.push_back({path, *file.blob, file.executable});
  }
  KESTROM_TRY_ASSIGN(const GitObjectId final_tree, export_tree_build(repository, files));
  KESTROM_TRY_ASSIGN(
      const GitObjectId last,
      repository.commit_store(parent, final_tree, export_time,
                              texts::final_commit_message(export_time_text(export_time))));
  KESTROM_TRY(repository.head_move_and_index_write(last, final_tree));
  return count + 1;
}

}  // namespace kestrom::core
