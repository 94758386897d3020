// A home with one recorded skill folder in the shared library, on an engine whose clock the test
// sets, for the editor and update tests.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "engine_open.hpp"
#include "journal/journal_test_support.hpp"
#include "kestrom/contracts/clock.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "skills/skills_internal.hpp"

namespace kestrom::core::skill_test {

inline constexpr std::string_view kDemoSkillMd =
    "---\nname: demo\ndescription: A demo skill\n---\n# Demo\n";

// The value, or none on failure: for comparisons with an expected value.
template <typename T>
std::optional<T> ok(const Result<T, LibraryError>& result) {
  if (!result) return std::nullopt;
  return *result;
}

inline std::uint32_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

struct SkillHome {
  journal_test::Workspace ws;
  contracts::ManualClock clock{1'700'000'000};
  EngineState engine = open();
  std::filesystem::path folder = ws.home() / ".agents/skills/demo";
  std::string id;

  SkillHome() {
    journal_test::write_text(folder / "SKILL.md", std::string(kDemoSkillMd));
    auto recorded = skill_record_for_folder(engine, folder);
    if (!recorded) std::abort();
    id = *recorded;
  }

  EngineState open() { return kestrom::testing::engine_open_or_abort(ws.state(), &clock); }

  void write(const std::string& relative, const std::string& bytes, std::uint32_t mode = 0644) {
    journal_test::write_text(folder / relative, bytes);
    std::filesystem::permissions(folder / relative, static_cast<std::filesystem::perms>(mode));
  }
  std::string read(const std::string& relative) const {
    return journal_test::read_text(folder / relative);
  }
  std::int64_t journal_rows() {
    auto row = engine.store().query_row("SELECT count(*) FROM file_journals");
    return row && *row ? *(*row)->integer(0) : -1;
  }
};

}  // namespace kestrom::core::skill_test
