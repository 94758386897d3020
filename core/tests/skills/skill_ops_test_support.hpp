// A person's home with Claude and Codex set up (plain .claude and .codex folders), an engine state
// directory beside it with a fixed clock, and the reads the skill operation tests check.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "kestrom/contracts/clock.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "skills/skills_internal.hpp"

namespace kestrom::core::skill_ops_test {

namespace fs = std::filesystem;

// Whole seconds. Tests subtract ages from it and expect it back as the stored removal time.
inline constexpr std::int64_t kNow = 1'700'000'000;

// Time never moves, so stamps written during a test can be compared with constants.
class FixedClock final : public contracts::Clock {
 public:
  std::int64_t now_seconds() const override { return kNow; }
  // The extra 123 keeps the value off a whole second; 1'700'000'000'123 still divides down to
  // kNow.
  std::int64_t now_millis() const override { return kNow * 1000 + 123; }
};

inline std::string demo_md(const std::string& name) {
  return "---\nname: " + name + "\ndescription: A demo skill\n---\n# Demo\n";
}

class Home {
 public:
  Home() {
    // mkdtemp writes the chosen name over the X's, so the pattern must be a string it can change;
    // afterwards it holds the real path.
    std::string pattern = (fs::temp_directory_path() / "kestrom-skillops-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    // Resolves links in the temp path, so paths built from root_ compare equal to canonical ones.
    root_ = fs::canonical(pattern);
    home_ = root_ / "home";
    ::mkdir(home_.c_str(), 0700);
    mkdirs(".claude");
    mkdirs(".codex");
    reopen();
  }
  // Lets another process take the engine's lease, and takes it back.
  void close() { engine_.reset(); }
  // With an engine still open, call close() first: emplace drops the held one only after
  // engine_state_open has returned. The state lies beside home, so tree() does not list the
  // engine's files.
  void reopen() {
    EngineOpenOptions options;
    options.clock = &clock_;
    auto opened = engine_state_open(state(), options);
    if (!opened) std::abort();
    engine_.emplace(std::move(*opened));
  }
  fs::path state() const { return root_ / "state"; }
  const contracts::Clock& clock() const { return clock_; }
  // The engine goes first, so nothing holds the state folder when it is deleted. The error_code
  // overload keeps a failed cleanup from throwing out of the destructor.
  ~Home() {
    engine_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // The engine was given the address of clock_, and the destructor deletes root_, so two objects
  // must not share them.
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;

  EngineState& engine() { return *engine_; }
  StateStore& store() { return engine_->store(); }
  const fs::path& path() const { return home_; }
  fs::path operator/(const std::string& relative) const { return home_ / relative; }
  fs::path shared() const { return home_ / ".agents/skills"; }
  fs::path removed_area() const { return fs::canonical(state()) / "library/removed"; }

  // Makes one level at a time and ignores folders that are already there; an empty path makes
  // nothing.
  void mkdirs(const std::string& relative) const {
    fs::path p = home_;
    for (const auto& part : fs::path(relative)) {
      p /= part;
      ::mkdir(p.c_str(), 0700);
    }
  }
  // The mode is set after writing, so it is exact whatever the umask is, also for a file that
  // existed.
  void write(const std::string& relative, const std::string& bytes, mode_t mode = 0600) const {
    mkdirs(fs::path(relative).parent_path().string());
    std::ofstream(home_ / relative, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod((home_ / relative).c_str(), mode);
  }
  void link(const fs::path& target, const std::string& relative) const {
    mkdirs(fs::path(relative).parent_path().string());
    if (::symlink(target.c_str(), (home_ / relative).c_str()) != 0) std::abort();
  }
  // A file that does not open reads as an empty string.
  std::string read(const fs::path& path) const {
    std::ifstream in(path.is_absolute() ? path : home_ / path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // lstat gives a link's own mode, not its target's; a missing entry gives 0.
  static mode_t mode(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  // Every entry below home: its kind, mode and (for files) bytes or (for links) target.
  std::map<std::string, std::string> tree() const {
    std::map<std::string, std::string> out;
    // The iterator does not descend through links to folders, so a linked skill is one entry here.
    for (auto it = fs::recursive_directory_iterator(home_);
         it != fs::recursive_directory_iterator(); ++it) {
      const fs::path& p = it->path();
      // The mode is printed in decimal: a 0700 folder reads "448 dir".
      std::string what = std::to_string(mode(p)) + " ";
      // Links are tested first because is_directory follows them and would call a link to a folder
      // a folder.
      if (it->is_symlink()) {
        what += "link " + fs::read_symlink(p).string();
      } else if (it->is_directory()) {
        what += "dir";
      } else {
        what += "file " + read(p);
      }
      out[p.lexically_relative(home_).string()] = what;
    }
    return out;
  }

  // A failed query or no row gives -1, which no real count equals.
  std::int64_t count(const std::string& sql) {
    auto row = store().query_row(sql);
    if (!row || !*row) return -1;
    return (**row)[0].integer();
  }
  std::string text(const std::string& sql, const std::string& param) {
    auto row = store().query_row(sql, {SqlValue(param)});
    if (!row || !*row) return "<none>";
    auto text = (**row).text(0);
    return text ? *text : "<not text>";
  }

 private:
  FixedClock clock_;
  fs::path root_;
  fs::path home_;
  std::optional<EngineState> engine_;
};

inline NewSkillRequest text_request(const std::string& name, bool claude, bool codex) {
  NewSkillRequest request;
  request.from = new_skill_source::TextOnly{};
  request.name = name;
  // The header carries the slug, while request.name keeps the name as typed.
  request.text = demo_md(slugify_name(name));
  request.agents = {{"claude", claude}, {"codex", codex}};
  return request;
}

}  // namespace kestrom::core::skill_ops_test
