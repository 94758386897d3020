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
GitObjectId tree_write(ExportRepository& repository, const ExportTreeNode::Folder& folder) {
  std::vector<GitTreeItem> items;
  items.reserve(folder.size());
  for (const auto& [name, node] : folder) {
    if (const auto* file = std::get_if<ExportTreeNode::File>(&node.value)) {
      items.push_back({name, file->id, file->executable ? kGitExecutableMode : kGitFileMode});
    } else {
      items.push_back({name, tree_write(repository, std::get<ExportTreeNode::Folder>(node.value)),
                       kGitFolderMode});
    }
  }
  return repository.tree_store(items);
}

// Folder names in the order of a tree object, which reads each as if it ended in '/'.
struct GitFolderOrder {
  bool operator()(const std::string& a, const std::string& b) const {
    return git_tree_order({a, {}, kGitFolderMode}, {b, {}, kGitFolderMode});
  }
};

template <typename Files>
Result<GitObjectId, LibraryError> tree_build_of(ExportRepository& repository, const Files& files) {
  ExportTreeNode::Folder root;
  for (const auto& file : files)
    KESTROM_TRY(tree_insert(root, file.path, file.id, file.executable));
  return tree_write(repository, root);
}

}  // namespace

Result<GitObjectId, LibraryError> export_tree_build(ExportRepository& repository,
                                                    const std::vector<ExportTreeFile>& files) {
  return tree_build_of(repository, files);
}

Result<std::uint64_t, LibraryError> export_git_history(
    ExportRepository& repository, std::vector<ExportCommitEntry> entries,
    const std::map<std::string, WrittenFile>& written_files, std::int64_t export_time,
    platform::WorkerPool& workers) {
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
  // gives the same trees as building every file's path again. Kept in the trees' own order, so
  // the skills tree of each commit needs no sorting, and written as the change from the last.
  std::map<std::string, GitObjectId, GitFolderOrder> folder_trees;
  GitTreeLine skills_line;
  std::vector<GitTreeItem> skills;
  std::optional<GitObjectId> parent;
  std::uint64_t count = 0;
  for (const ExportCommitEntry& entry : entries) {
    if (entry.files.empty()) {
      folder_trees.erase(entry.folder);
    } else {
      KESTROM_TRY_ASSIGN(folder_trees[entry.folder], tree_build_of(repository, entry.files));
    }
    skills.clear();
    for (const auto& [folder, id] : folder_trees) skills.push_back({folder, id, kGitFolderMode});
    std::vector<GitTreeItem> top;
    if (!skills.empty()) {
      top.push_back({texts::kSkillsTreeFolder, repository.tree_store_after(skills, skills_line),
                     kGitFolderMode});
    }
    const GitObjectId tree = repository.tree_store(top);
    const std::string message = texts::commit_message(entry.display_name, entry.skill_id,
                                                      entry.revision_id, entry.bundle_hash);
    parent = repository.commit_store(parent, tree, entry.time.value_or(export_time), message);
    ++count;
  }

  std::vector<ExportTreeFile> files;
  files.reserve(written_files.size());
  for (const auto& [path, file] : written_files) {
    if (file.blob) files.push_back({path, *file.blob, file.executable});
  }
  KESTROM_TRY_ASSIGN(const GitObjectId final_tree, export_tree_build(repository, files));
  const GitObjectId last = repository.commit_store(
      parent, final_tree, export_time, texts::final_commit_message(export_time_text(export_time)));
  KESTROM_TRY(repository.pack_write_head_move_and_index_write(last, final_tree, workers));
  return count + 1;
}

}  // namespace kestrom::core
