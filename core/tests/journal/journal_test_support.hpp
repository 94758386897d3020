// Small helpers of the journal tests: temporary folders and whole-file reads and writes.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kestrom::core::journal_test {

// Gives each journal test a throwaway folder tree, created under the system's temporary folder
// with a unique name and removed on destruction. Workspace builds on it, placing home and state
// side by side under one root, so the engine's own files stay out of the folder the tests change.
// write_text and read_text use binary streams, so comparisons see the exact bytes.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrom-journal-XXXXXX");
    // mkdtemp fills in the six X characters in place, so it needs the string's own writable
    // buffer.
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) std::abort();
    path_ = made;
  }
  ~TempDir() {
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace kestrom::core::journal_test

#include "engine_open.hpp"
#include "kestrom/core/state/engine_state.hpp"

namespace kestrom::core::journal_test {

// A temporary home folder and an engine state directory beside it.
struct Workspace {
  TempDir root;
  std::filesystem::path home() const { return root.path() / "home"; }
  std::filesystem::path state() const { return root.path() / "state"; }

  Workspace() { std::filesystem::create_directories(home()); }

  EngineState open() const { return kestrom::testing::engine_open_or_abort(state()); }
};

}  // namespace kestrom::core::journal_test
