// A fresh folder for one test, removed with everything in it (links removed as links) when the
// test ends. It lives on /dev/shm where that is a writable tmpfs: removing thousands of folders
// from a busy disk takes seconds, from memory milliseconds.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kestrom/platform.hpp"

namespace kestrom::platform::testing {

class TempFolder {
 public:
  TempFolder() : TempFolder(fast_base()) {}
  explicit TempFolder(const std::string& base) {
    std::string pattern = base + "/kestrom-platform-XXXXXX";
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) std::abort();
    path_ = std::filesystem::canonical(made).string();
  }
  ~TempFolder() {
    // The layer's own remove_tree: descriptor-based, links removed as links.
    std::filesystem::path p(path_);
    auto parent = root_open(p.parent_path().string());
    if (!parent || !remove_tree(*parent, p.filename().string())) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  static std::string fast_base() {
    if (::access("/dev/shm", W_OK | X_OK) == 0) return "/dev/shm";
    return std::filesystem::temp_directory_path().string();
  }

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

  void mkdirs(const std::string& relative) const {
    std::filesystem::create_directories(path_ + "/" + relative);
  }
  void write(const std::string& relative, const std::string& bytes, mode_t mode = 0644) const {
    std::filesystem::path p = path_ + "/" + relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    ::chmod(p.c_str(), mode);
  }
  std::string read(const std::string& relative) const {
    std::ifstream in(path_ + "/" + relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(const std::string& relative) const {
    struct stat st;
    return ::lstat((path_ + "/" + relative).c_str(), &st) == 0;
  }
  void symlink(const std::string& target, const std::string& relative) const {
    if (::symlink(target.c_str(), (path_ + "/" + relative).c_str()) != 0) std::abort();
  }
  RootHandle open() const {
    auto root = root_open(path_);
    if (!root) std::abort();
    return std::move(*root);
  }

 private:
  std::string path_;
};

}  // namespace kestrom::platform::testing
