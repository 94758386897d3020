// An independent account of a folder, as a person's computer would check it: every entry
// (ignored names included), its kind, its bytes, its permission bits and a file's modification
// time, read with plain system calls rather than the engine's own digests.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestrom/contracts/sha256.hpp"

namespace kestrom::core::install_test {

enum class FolderModes { Compared, Ignored };
enum class FileTimes { Compared, Ignored };

struct TreeSnapshotOptions {
  FolderModes folder_modes = FolderModes::Compared;
  FileTimes file_times = FileTimes::Compared;
};

// One line per entry, sorted: "d <path> <mode>" or "f <path> <mode> <sha256> <mtime>", "l" for a
// link. The top folder's own mode is the line for "."; none when nothing is at `folder`.
inline std::optional<std::vector<std::string>> tree_snapshot(const std::filesystem::path& folder,
                                                             TreeSnapshotOptions options = {}) {
  namespace fs = std::filesystem;
  struct stat top {};
  if (::lstat(folder.c_str(), &top) != 0) return std::nullopt;
  std::vector<std::string> lines;
  auto mode_text = [](const struct stat& st) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string(buffer);
  };
  auto folder_line = [&](const std::string& path, const struct stat& st) {
    return "d " + path +
           (options.folder_modes == FolderModes::Compared ? " " + mode_text(st) : std::string());
  };
  if (!S_ISDIR(top.st_mode)) return std::vector<std::string>{"not a folder"};
  lines.push_back(folder_line(".", top));
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& p = it->path();
    const std::string rel = fs::relative(p, folder).string();
    struct stat st {};
    ::lstat(p.c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
      lines.push_back("l " + rel + " " + fs::read_symlink(p).string());
    } else if (S_ISDIR(st.st_mode)) {
      lines.push_back(folder_line(rel, st));
    } else {
      std::ifstream in(p, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), {});
      std::string line = "f " + rel + " " + mode_text(st) + " " + contracts::sha256_hex(bytes);
      if (options.file_times == FileTimes::Compared) {
        line += " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
      }
      lines.push_back(std::move(line));
    }
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace kestrom::core::install_test
