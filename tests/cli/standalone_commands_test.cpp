// The standalone commands that change a library, run through the real binary on real folders:
// adoption, executable flags, export, rebinding skills and roots, install reviews and applies,
// claims held by another process, and a recovery that needs a person.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "binary_run.hpp"
#include "kestrom/host/profile.hpp"
#include "test_files.hpp"

namespace kestrom::tests {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

class StandaloneCommands : public ::testing::Test {
 protected:
  StandaloneCommands() {
    write_file(root / "demo" / "SKILL.md", kDemoSkill);
    write_file(root / "demo" / "run.sh", "#!/bin/sh\necho hi\n", 0644);
  }

  BinaryRun kestrom(Args arguments) const {
    arguments.push_back("--state");
    arguments.push_back(state.string());
    return home.run(arguments);
  }
  // The bundle hash `validate` reports for a folder.
  std::string bundle_hash_of(const fs::path& folder) const {
    const BinaryRun run = home.run({"validate", folder.string(), "--json"});
    return json_text(run.out, "bundleHash");
  }
  std::string adopted_id() const {
    const BinaryRun run = kestrom({"library", "adopt", root.string(), "demo", "--json"});
    EXPECT_EQ(run.status, 0) << run.err;
    return json_text(run.out, "localId");
  }

  BinaryHome home;
  fs::path state = home.root() / "state";
  fs::path root = home.root() / "skills";
};

TEST_F(StandaloneCommands, AdoptSetExecutableExportAndRebind) {
  const std::string before = bundle_hash_of(root / "demo");
  const BinaryRun scan = kestrom({"library", "scan", root.string()});
  EXPECT_EQ(scan.out, "- unadopted    demo " + before + "\n") << scan.err;

  const BinaryRun adopt = kestrom({"library", "adopt", root.string(), "demo"});
  ASSERT_EQ(adopt.status, 0) << adopt.err;
  const std::regex adopted("Adopted ([0-9a-f-]{36}) present      demo " + before + "\n");
  std::smatch id;
  ASSERT_TRUE(std::regex_match(adopt.out, id, adopted)) << adopt.out;
  const BinaryRun again = kestrom({"library", "adopt", root.string(), "demo"});
  EXPECT_NE(again.status, 0);
  EXPECT_TRUE(again.out.empty());

  // The flag is the file's execute bit: on and off change the mode on disk and the bundle hash.
  const BinaryRun on =
      kestrom({"library", "set-executable", root.string(), "demo", "run.sh", "on"});
  ASSERT_EQ(on.status, 0) << on.err;
  const std::string after = bundle_hash_of(root / "demo");
  EXPECT_NE(after, before);
  EXPECT_EQ(on.out, "run.sh executable on\nbundle hash " + before + " -> " + after + "\n");
  EXPECT_EQ(mode_of(root / "demo" / "run.sh") & 0111, 0111u);
  // The record keeps the adopted hash: the folder reads modified, with the flag from the disk.
  const BinaryRun scanned = kestrom({"library", "scan", root.string()});
  EXPECT_EQ(scanned.out,
            id[1].str() + " modified     demo " + after + "\n    run.sh (executable, disk)\n");
  const BinaryRun off =
      kestrom({"library", "set-executable", root.string(), "demo", "run.sh", "off", "--json"});
  EXPECT_EQ(off.out,
            R"({"ok":true,"result":{"bundleHashAfter":")" + before + R"(","bundleHashBefore":")" +
                after +
                R"(","executable":false,"path":"run.sh"},"schema":"kestrom.cli.preview.v0"})"
                "\n");
  EXPECT_EQ(mode_of(root / "demo" / "run.sh") & 0111, 0u);

  // Export to a new folder named with a trailing slash; a second export there writes nothing.
  const fs::path out = home.root() / "out";
  const BinaryRun exported =
      kestrom({"library", "export", root.string(), "demo", "--to", out.string() + "/"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(exported.out, "Exported " + before + " (2 files) to " + out.string() + "/\n");
  EXPECT_EQ(read_file(out / "files" / "0"), kDemoSkill);
  EXPECT_TRUE(fs::is_regular_file(out / "manifest.json"));
  const BinaryRun twice =
      kestrom({"library", "export", root.string(), "demo", "--to", out.string()});
  EXPECT_EQ(twice.status, 2);
  EXPECT_TRUE(twice.err.starts_with("kestrom: " + out.string() + " (must not exist yet): "))
      << twice.err;
  EXPECT_EQ(std::distance(fs::directory_iterator(out / "files"), fs::directory_iterator()), 2);
  // A folder that is missing, or holds no SKILL.md, is the person's mistake, named as adopt
  // names it; nothing is written.
  fs::create_directories(root / "bare");
  for (const std::string name : {"nosuch", "bare"}) {
    const BinaryRun missing =
        kestrom({"library", "export", root.string(), name, "--to", out.string() + "-" + name});
    EXPECT_EQ(missing.status, 2) << name;
    EXPECT_EQ(missing.err,
              "kestrom: " + (root / name).string() + " is not a skill folder (no SKILL.md)\n");
    EXPECT_FALSE(fs::exists(out.string() + "-" + name));
    const BinaryRun adopted = kestrom({"library", "adopt", root.string(), name});
    EXPECT_EQ(adopted.status, 2) << name;
    EXPECT_EQ(adopted.err, missing.err);
  }
  fs::remove(root / "bare");
  // A folder name that is not UTF-8 has no JSON form: the JSON export fails and writes nothing;
  // in text the folder is shown escaped.
  const std::string odd = home.root().string() + "/out\xff";
  const BinaryRun no_json =
      kestrom({"library", "export", root.string(), "demo", "--to", odd, "--json"});
  EXPECT_EQ(no_json.status, 2);
  EXPECT_NE(no_json.out.find(R"("message":"path contains invalid UTF-8 characters")"),
            std::string::npos)
      << no_json.out;
  EXPECT_FALSE(fs::exists(odd));
  EXPECT_EQ(kestrom({"library", "export", root.string(), "demo", "--to", odd}).status, 0);
  EXPECT_TRUE(fs::is_regular_file(fs::path(odd) / "manifest.json"));

  // Edited behind the engine's back, the skill reads modified until it is rebound.
  write_file(root / "demo" / "notes.txt", "mine");
  const std::string edited = bundle_hash_of(root / "demo");
  EXPECT_TRUE(
      kestrom({"library", "scan", root.string()}).out.starts_with(id[1].str() + " modified "));
  const BinaryRun rebound = kestrom({"library", "rebind", id[1].str()});
  EXPECT_EQ(rebound.out, "Rebound " + id[1].str() + " present      demo " + edited + "\n")
      << rebound.err;
}

TEST_F(StandaloneCommands, RootsMoveAndReplacement) {
  adopted_id();
  const BinaryRun listed = kestrom({"roots", "list", "--json"});
  const std::string root_id = json_text(listed.out, "root");
  ASSERT_FALSE(root_id.empty()) << listed.out;

  const fs::path moved = home.root() / "moved";
  fs::rename(root, moved);
  EXPECT_EQ(kestrom({"roots", "list"}).out, root_id + " missing   " + root.string() + "\n");
  // A missing root is not claimed, so the rebind that repairs it can run.
  const BinaryRun rebind = kestrom({"roots", "rebind", root_id, "--path", moved.string()});
  EXPECT_EQ(rebind.out,
            "root " + root_id + " moved from " + root.string() + " to " + moved.string() + "\n")
      << rebind.err;
  EXPECT_EQ(kestrom({"roots", "list"}).out, root_id + " ok        " + moved.string() + "\n");

  // A copy is another folder: refused unless accepted, and then each skill is examined.
  const fs::path copy = home.root() / "copy";
  fs::copy(moved, copy, fs::copy_options::recursive);
  const BinaryRun refused = kestrom({"roots", "rebind", root_id, "--path", copy.string()});
  EXPECT_EQ(refused.status, 3);
  EXPECT_TRUE(refused.out.empty());
  const BinaryRun accepted = kestrom(
      {"roots", "rebind", root_id, "--path", copy.string(), "--accept-replacement", "--json"});
  ASSERT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_NE(accepted.out.find(R"("outcomes":["root )" + root_id + " now bound to the folder at " +
                              copy.string() + R"(","demo: kept)"),
            std::string::npos)
      << accepted.out;
}

TEST_F(StandaloneCommands, ReviewAndApplyInstallAndReplace) {
  const fs::path bundle = home.root() / "bundle";
  write_file(bundle / "SKILL.md", kDemoSkill + "v2\n");
  write_file(bundle / "bin" / "tool", "#!/bin/sh\n", 0755);
  write_file(bundle / ".DS_Store", "junk");
  const std::string hash = bundle_hash_of(bundle);

  struct Case {
    std::string name;  // the destination folder under the root
    std::vector<std::string> lines;
    std::string prior_json;
  };
  const Case cases[] = {
      {"fresh",
       {"  install " + (root / "fresh").string(), "  bundle " + hash + " (2 files, 65 bytes)"},
       R"("prior":null)"},
      {"demo",
       {"  replace " + (root / "demo").string(), "  bundle " + hash + " (2 files, 65 bytes)",
        "  replaces the current folder (2 files, 70 bytes); it will be kept for recovery"},
       R"("prior":{"bytes":70,"digest":")"},
  };
  for (const auto& c : cases) {
    const BinaryRun json = kestrom({"install", "review", bundle.string(), "--into", root.string(),
                                    "--name", c.name, "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find(c.prior_json), std::string::npos) << json.out;
    EXPECT_NE(json.out.find(R"("ignored":[".DS_Store"])"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find(R"({"executable":true,"path":"bin/tool","sha256":")"),
              std::string::npos);

    const BinaryRun review =
        kestrom({"install", "review", bundle.string(), "--into", root.string(), "--name", c.name});
    ASSERT_EQ(review.status, 0) << review.err;
    const std::string review_id = review.out.substr(7, 36);
    std::string want = "Review " + review_id + "\n";
    for (const auto& line : c.lines) want += line + "\n";
    want += "    SKILL.md\n    bin/tool (executable)\n  not installed: .DS_Store\n";
    want += "Apply with: kestrom install apply " + review_id + " --state <dir>\n";
    EXPECT_EQ(review.out, want);

    const BinaryRun apply = kestrom({"install", "apply", review_id});
    ASSERT_EQ(apply.status, 0) << apply.err;
    EXPECT_TRUE(
        apply.out.starts_with("Installed " + hash + " into " + (root / c.name).string() + "\n"))
        << apply.out;
    EXPECT_EQ(apply.out.find("Previous version kept at ") != std::string::npos, c.name == "demo");
    EXPECT_EQ(read_file(root / c.name / "SKILL.md"), kDemoSkill + "v2\n");
    EXPECT_EQ(mode_of(root / c.name / "bin" / "tool"), 0755u);
    EXPECT_FALSE(fs::exists(root / c.name / ".DS_Store"));
    // Applied once, the review is spent.
    EXPECT_EQ(kestrom({"install", "apply", review_id}).status, 3);
  }

  // A destination changed after its review is left as it is.
  const BinaryRun review = kestrom({"install", "review", (root / "demo").string(), "--into",
                                    root.string(), "--name", "fresh", "--json"});
  const std::string review_id = json_text(review.out, "reviewId");
  write_file(root / "fresh" / "mine.txt", "my edit");
  const BinaryRun stale = kestrom({"install", "apply", review_id});
  EXPECT_EQ(stale.status, 3) << stale.err;
  EXPECT_EQ(read_file(root / "fresh" / "mine.txt"), "my edit");
  const BinaryRun status = kestrom({"status"});
  EXPECT_EQ(std::count(status.out.begin(), status.out.end(), '\n'), 3) << status.out;
  EXPECT_EQ(status.out.find("recovery_required"), std::string::npos);
}

TEST_F(StandaloneCommands, AFolderClaimedByAnotherProcessIsBusy) {
  fs::create_directories(state);
  host::ProfileContext context;
  const std::string local = home.local_app_data().string();
  const std::string profile_home = home.root().string();
  context.environment.variable = [=](std::string_view name) -> std::optional<std::string> {
    if (name == "LOCALAPPDATA") return local;
    if (name == "HOME") return profile_home;
    return std::nullopt;
  };
  auto claim =
      host::engine_claim_write(context, {root.string()}, host::claim_holder_text_host("p1", 4242));
  ASSERT_TRUE(claim) << claim.error().message();
  const std::string want = "kestrom: " + root.string() +
                           " is managed by the kestrom host for profile p1 (pid 4242); use that "
                           "profile, or stop it first\n";
  const Args commands[] = {
      {"library", "scan", root.string()},
      {"library", "adopt", root.string(), "demo"},
      {"install", "review", (root / "demo").string(), "--into", root.string(), "--name", "x"},
  };
  for (const auto& arguments : commands) {
    const BinaryRun run = kestrom(arguments);
    EXPECT_EQ(run.status, 5) << ::testing::PrintToString(arguments);
    EXPECT_EQ(run.err, want);
  }
  EXPECT_FALSE(fs::exists(root / "x"));
}

// An install left after its swap with both the folder and the kept copy edited: recovery can
// prove neither version, keeps both and says so on standard error.
TEST_F(StandaloneCommands, RecoverThatNeedsAPersonReportsOnStandardError) {
  const fs::path bundle = home.root() / "bundle";
  write_file(bundle / "SKILL.md", kDemoSkill + "v2\n");
  const BinaryRun review = kestrom(
      {"install", "review", bundle.string(), "--into", root.string(), "--name", "demo", "--json"});
  const BinaryRun apply =
      kestrom({"install", "apply", json_text(review.out, "reviewId"), "--json"});
  ASSERT_EQ(apply.status, 0) << apply.err;
  const std::string op = json_text(apply.out, "operationId");
  const fs::path kept = json_text(apply.out, "retained");
  ASSERT_TRUE(fs::is_directory(kept)) << apply.out;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((state / "state.sqlite3").c_str(), &db), SQLITE_OK);
    const std::string sql = "UPDATE operations SET phase = 'swapped' WHERE op_id = '" + op + "'";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  write_file(root / "demo" / "mine.txt", "edited in place");
  write_file(kept / "SKILL.md", "edited copy");

  for (int round = 0; round < 2; ++round) {
    const BinaryRun recover = kestrom({"recover"});
    EXPECT_EQ(recover.status, 4);
    EXPECT_TRUE(recover.out.empty()) << recover.out;
    EXPECT_NE(recover.err.find("needs attention " + op + ": "), std::string::npos) << recover.err;
    EXPECT_TRUE(recover.err.ends_with("kestrom: 1 operation needs a person to resolve\n"))
        << recover.err;
  }
  const BinaryRun json = kestrom({"recover", "--json"});
  EXPECT_EQ(json.status, 4);
  EXPECT_NE(json.err.find("needs attention " + op), std::string::npos);
  EXPECT_NE(json.out.find(R"("code":"recovery_required")"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find(R"("message":"1 operation needs a person to resolve")"),
            std::string::npos);
  // Both versions are still there for the person.
  EXPECT_EQ(read_file(root / "demo" / "mine.txt"), "edited in place");
  EXPECT_EQ(read_file(kept / "SKILL.md"), "edited copy");
  EXPECT_NE(kestrom({"status"}).out.find(op + " recovery_required "), std::string::npos);
}

// Every entry below `folder` with its kind, mode and bytes: two listings are equal only when
// nothing was created, removed or changed.
std::map<std::string, std::string> folder_listing(const fs::path& folder) {
  std::map<std::string, std::string> listing;
  if (!fs::exists(folder)) return listing;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string rel = fs::relative(entry.path(), folder).string();
    const std::string mode = std::to_string(mode_of(entry.path()));
    listing[rel] = entry.is_directory() ? "d " + mode : "f " + mode + " " + read_file(entry.path());
  }
  return listing;
}

// The entries made, removed or changed between two listings, by name.
std::vector<std::string> entries_changed(const std::map<std::string, std::string>& before,
                                         const std::map<std::string, std::string>& after) {
  std::vector<std::string> changed;
  for (const auto& [path, entry] : before) {
    auto now = after.find(path);
    if (now == after.end() || now->second != entry) changed.push_back(path);
  }
  for (const auto& [path, entry] : after) {
    if (!before.contains(path)) changed.push_back(path);
  }
  return changed;
}

TEST_F(StandaloneCommands, WithStateNoProfileFolderIsCreatedOrChanged) {
  const fs::path bundle = home.root() / "bundle";
  write_file(bundle / "SKILL.md", kDemoSkill);
  const fs::path profiles = home.local_app_data() / "kestrom";
  auto install = [&](const std::string& name) {
    const BinaryRun review = kestrom(
        {"install", "review", bundle.string(), "--into", root.string(), "--name", name, "--json"});
    ASSERT_EQ(review.status, 0) << review.err;
    const BinaryRun apply = kestrom({"install", "apply", json_text(review.out, "reviewId")});
    ASSERT_EQ(apply.status, 0) << apply.err;
  };
  install("first");
  // The claims beside the profiles keep only their lock files, for the next claim to reuse; no
  // profile folder and no holder text is left.
  for (const auto& [path, entry] : folder_listing(profiles)) {
    EXPECT_TRUE(path == ".claims" || (path.starts_with(".claims/") && path.ends_with(".lock")))
        << path;
  }
  const auto before = folder_listing(profiles);
  install("second");
  EXPECT_EQ(kestrom({"recover"}).status, 0);
  EXPECT_EQ(folder_listing(profiles), before);
}

TEST_F(StandaloneCommands, ANewerStateIsRefusedByTheOneOpenAndLeftAsItWas) {
  ASSERT_EQ(kestrom({"library", "scan", root.string()}).status, 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((state / "state.sqlite3").c_str(), &db), SQLITE_OK);
  // The newer engine's last commit is still in its write-ahead log, as a close without a
  // checkpoint (or a crash) leaves it: the refused opens must not copy it into the database.
  ASSERT_EQ(sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "UPDATE meta SET value = '99' WHERE key = 'schema_version'", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  const auto before = folder_listing(state);
  ASSERT_TRUE(before.contains("state.sqlite3"));
  ASSERT_TRUE(before.contains("state.sqlite3-wal"));
  // "-shm" is SQLite's shared-memory index of the log, rebuilt from the log by whichever
  // connection opens the database first, a read-only one too: it must be there still, as it was
  // found, and the database and its log byte for byte.
  const auto kept_apart_from_index = [](std::map<std::string, std::string> listing) {
    auto index = listing.find("state.sqlite3-shm");
    if (index != listing.end()) index->second = index->second.substr(0, index->second.find(' ', 2));
    return listing;
  };
  const Args commands[] = {
      {"install", "review", (root / "demo").string(), "--into", root.string(), "--name", "x"},
      {"library", "scan", root.string()},
      {"status"},
  };
  for (const auto& arguments : commands) {
    const BinaryRun run = kestrom(arguments);
    EXPECT_EQ(run.status, 7) << ::testing::PrintToString(arguments);
    EXPECT_TRUE(
        run.err.starts_with("kestrom: compatibility_refused: the state has schema 99 and "
                            "the engine writes "))
        << run.err;
    EXPECT_EQ(entries_changed(kept_apart_from_index(before),
                              kept_apart_from_index(folder_listing(state))),
              std::vector<std::string>{})
        << ::testing::PrintToString(arguments);
  }
  EXPECT_FALSE(fs::exists(root / "x"));
}

}  // namespace
}  // namespace kestrom::tests
