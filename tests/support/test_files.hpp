// Small file helpers that tests use to lay out folders and read back what a run left: one copy
// for every test program, so a change of how fixtures are written is made once.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace kestrom::tests {

// A skill the smallest valid way: front matter with a name and description, and one body line.
inline const std::string kDemoSkill = "---\nname: demo\ndescription: A demo skill.\n---\nHello\n";

// Writes `bytes` to `path` (its folders made first) and sets the file's mode.
inline void write_file(const std::filesystem::path& path, const std::string& bytes,
                       unsigned mode = 0644) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(path.c_str(), mode);
}

// The bytes of a file; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The permission bits of an entry, links not followed; 0 when it is missing.
inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The string value of `"key":"..."` in compact JSON output (no escapes in the value); empty when
// the key is missing.
inline std::string json_text(const std::string& json, const std::string& key) {
  const std::string mark = "\"" + key + "\":\"";
  const auto at = json.find(mark);
  if (at == std::string::npos) return {};
  const auto start = at + mark.size();
  return json.substr(start, json.find('"', start) - start);
}

}  // namespace kestrom::tests
