// A person's home folder laid out the way a computer with several agents holds it, built once per
// test in a fresh temporary folder and removed afterwards. The skill tests of several areas share
// it, so its layout is fixed and named below; tests add what they need on top.
//
//   .agents/skills/alpha/        SKILL.md 0644, assets/ (an empty folder), notes.md 0600
//   .agents/skills/beta/         SKILL.md, scripts/run.sh 0755, a nested .git checkout
//   .agents/skills/gamma         link to the personal store's skill folder below
//   .kestrom/skills/<store id>/  the personal store's skill "gamma" (folders 0700)
//   .claude/skills               link to .agents/skills (Claude reads the shared library)
//   .claude/settings.json        0600
//   .claude/plugins/cache/<market>/<plugin>/<version>/skills/<name>/
//   .codex/config.toml           0600
//   .codex/skills/.system/<name>/   Codex's own system skills
//   .codex/plugins/cache/<market>/<plugin>/<version>/skills/<name>/
//   .pi/agent/settings.json      names one package, installed under .pi/agent/git/
//   .kestrom/groups/<group>/<collection>/delta/   the folder of a group placement row
//                                (kPlacementRowSql records it in a state database)
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace kestrom::testing {

class FixtureHome {
 public:
  static constexpr const char* kStoreId = "0f3c7a1e-5b2d-4c8e-9a61-2d7e4b9c0a13";
  static constexpr const char* kGroupId = "group-1";
  static constexpr const char* kCollectionId = "collection-1";
  static constexpr const char* kAccountId = "account-1";
  // The state-database row of the group placement below, for tests that open an engine: bind ?1
  // to group_folder().string() and ?2 to its active flag (0 or 1).
  static constexpr const char* kPlacementRowSql =
      "INSERT INTO managed_placements (path, account_id, device_id, group_id, collection_id, "
      "active, updated_at, owner) VALUES (?1, 'account-1', 'device-1', 'group-1', 'collection-1', "
      "?2, 0, 'follow')";

  FixtureHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrom-home-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = std::filesystem::canonical(pattern);
    ::chmod(path_.c_str(), 0700);
    lay_out();
  }
  ~FixtureHome() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  FixtureHome(const FixtureHome&) = delete;
  FixtureHome& operator=(const FixtureHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& relative) const { return path_ / relative; }

  std::filesystem::path shared() const { return path_ / ".agents/skills"; }
  std::filesystem::path store_skill() const {
    return path_ / ".kestrom/skills" / std::string(kStoreId);
  }
  std::filesystem::path group_folder() const {
    return path_ / ".kestrom/groups" / std::string(kGroupId) / std::string(kCollectionId);
  }

  // A file with its missing folders made 0700.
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
  // A skill folder with its SKILL.md (0644).
  void skill(const std::string& relative, const std::string& name) const {
    write(relative + "/SKILL.md",
          "---\nname: " + name + "\ndescription: " + name + " does things\n---\n# " + name + "\n",
          0644);
  }
  // A symbolic link at `relative` holding `target` as given.
  void link(const std::string& target, const std::string& relative) const {
    mkdirs(std::filesystem::path(relative).parent_path().string());
    if (::symlink(target.c_str(), (path_ / relative).c_str()) != 0) std::abort();
  }
  std::string read(const std::string& relative) const {
    std::ifstream in(path_ / relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  mode_t mode(const std::string& relative) const {
    struct stat st {};
    if (::lstat((path_ / relative).c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

 private:
  void lay_out() const {
    skill(".agents/skills/alpha", "alpha");
    mkdirs(".agents/skills/alpha/assets");
    write(".agents/skills/alpha/notes.md", "private notes\n");
    skill(".agents/skills/beta", "beta");
    write(".agents/skills/beta/scripts/run.sh", "#!/bin/sh\necho beta\n", 0755);
    write(".agents/skills/beta/.git/HEAD", "ref: refs/heads/main\n");
    mkdirs(".agents/skills/beta/.git/objects");

    const std::string store = ".kestrom/skills/" + std::string(kStoreId);
    skill(store, "gamma");
    link(store_skill().string(), ".agents/skills/gamma");

    link(shared().string(), ".claude/skills");
    write(".claude/settings.json", "{}\n");
    skill(".claude/plugins/cache/market/tools/1.0.0/skills/lint", "lint");

    write(".codex/config.toml", "model = \"gpt\"\n");
    skill(".codex/skills/.system/skill-creator", "skill-creator");
    skill(".codex/plugins/cache/market/helpers/2.0.0/skills/review", "review");

    write(".pi/agent/settings.json", "{\"packages\":[\"git:github.com/example/pi-tools\"]}\n");
    skill(".pi/agent/git/github.com/example/pi-tools/skills/pi-tool", "pi-tool");

    skill(".kestrom/groups/" + std::string(kGroupId) + "/" + kCollectionId + "/delta", "delta");
  }

  std::filesystem::path path_;
};

}  // namespace kestrom::testing
