// A person's home folder for one test: a fresh temporary folder, removed afterwards, with small
// helpers to lay out the agents' files the way people's computers hold them.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace kestrom::core::testing {

class Home {
 public:
  Home() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrom-agents-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = std::filesystem::canonical(pattern);
  }
  ~Home() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& relative) const { return path_ / relative; }

  // A private file (0600), its folders 0700, as agents keep their settings.
  void write(const std::string& relative, const std::string& bytes, mode_t mode = 0600) const {
    const std::filesystem::path p = path_ / relative;
    mkdirs(p.parent_path().lexically_relative(path_).string());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(p.c_str(), mode);
  }
  void mkdirs(const std::string& relative) const {
    std::filesystem::path p = path_;
    for (const auto& part : std::filesystem::path(relative)) {
      if (part.empty() || part == ".") continue;
      p /= part;
      if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) std::abort();
    }
  }
  // A skill folder with its SKILL.md.
  void skill(const std::string& relative, const std::string& name) const {
    write(relative + "/SKILL.md",
          "---\nname: " + name + "\ndescription: " + name + " does things\n---\n# " + name + "\n",
          0644);
  }
  std::string read(const std::string& relative) const {
    std::ifstream in(path_ / relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void link(const std::string& target, const std::string& relative) const {
    if (::symlink(target.c_str(), (path_ / relative).c_str()) != 0) std::abort();
  }

 private:
  std::filesystem::path path_;
};

// A file of the golden folder next to these tests.
inline std::string golden(const std::string& name) {
  std::ifstream in(std::filesystem::path(KESTROM_SOURCE_DIR) / "core/tests/agents/golden" / name,
                   std::ios::binary);
  if (!in) std::abort();
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace kestrom::core::testing
