#include "kestrom/core/snapshots.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "../library/library_fixture.hpp"
#include "child_kill.hpp"
#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/file_flush.hpp"
#include "kestrom/platform/seams.hpp"

namespace kestrom::core {
namespace {

using testing::LibraryTest;
namespace fs = std::filesystem;

contracts::Bundle make_bundle(std::vector<contracts::BundleFile> extra = {}) {
  std::vector<contracts::BundleFile> files = {
      {"SKILL.md", "---\nname: demo\ndescription: a demo\n---\nbody\n", false},
      {"run.sh", "#!/bin/sh\necho hi\n", true},
  };
  for (auto& f : extra) files.push_back(std::move(f));
  auto bundle = contracts::bundle_from_files(std::move(files));
  EXPECT_TRUE(bundle);
  return std::move(*bundle);
}

class SnapshotStoreTest : public LibraryTest {
 protected:
  fs::path folder(const std::string& hash) { return base_ / "state" / "snapshots" / hash; }
  std::string created_at(const std::string& hash) {
    auto r = rows("SELECT created_at FROM snapshots WHERE bundle_hash = '" + hash + "'");
    return r.empty() ? "none" : r[0][0];
  }
};

TEST_F(SnapshotStoreTest, StoresNumberedFilesAndLoadsThemBack) {
  auto bundle = make_bundle();
  const std::string hash = contracts::manifest_digest(bundle.manifest());
  ASSERT_TRUE(snapshot_store(state(), bundle));

  // Files are numbered by manifest position, never executable: flags live in the manifest. Like
  // everything in the state, they are the user's alone.
  EXPECT_EQ(read(folder(hash) / "0"), bundle.file_bytes()[0]);
  EXPECT_EQ(read(folder(hash) / "1"), bundle.file_bytes()[1]);
  EXPECT_FALSE(fs::exists(folder(hash) / "2"));
  struct stat st {};
  ASSERT_EQ(::stat((folder(hash) / "1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder(hash).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto loaded = snapshot_load(state(), hash);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(*loaded, bundle);
  auto manifest = snapshot_manifest_read(state(), hash);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(*manifest, bundle.manifest());
}

TEST_F(SnapshotStoreTest, StoringAgainWritesNothing) {
  auto bundle = make_bundle();
  const std::string hash = contracts::manifest_digest(bundle.manifest());
  ASSERT_TRUE(snapshot_store(state(), bundle));
  const std::string first = created_at(hash);
  const std::string folder_identity = identity_text(folder(hash));
  struct stat before {};
  ASSERT_EQ(::stat((folder(hash) / "0").c_str(), &before), 0);

  clock_.advance_seconds(100);
  ASSERT_TRUE(snapshot_store(state(), bundle));
  EXPECT_EQ(created_at(hash), first);
  EXPECT_EQ(identity_text(folder(hash)), folder_identity);
  struct stat after {};
  ASSERT_EQ(::stat((folder(hash) / "0").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // No temporary folder was left or made.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(base_ / "state" / "snapshots")) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST_F(SnapshotStoreTest, RepairsADamagedFolderAndKeepsTheRow) {
  auto bundle = make_bundle();
  const std::string hash = contracts::manifest_digest(bundle.manifest());
  ASSERT_TRUE(snapshot_store(state(), bundle));
  const std::string first = created_at(hash);
  clock_.advance_seconds(100);

  for (const char* damage : {"remove", "alter"}) {
    if (std::string(damage) == "remove") {
      fs::remove(folder(hash) / "1");
    } else {
      write(folder(hash) / "0", "something else entirely, and longer than before......");
    }
    EXPECT_FALSE(snapshot_load(state(), hash)) << damage;
    ASSERT_TRUE(snapshot_store(state(), bundle)) << damage;
    auto loaded = snapshot_load(state(), hash);
    ASSERT_TRUE(loaded) << damage << ": " << loaded.error().display();
    EXPECT_EQ(*loaded, bundle);
    EXPECT_EQ(created_at(hash), first);
  }
}

TEST_F(SnapshotStoreTest, FolderWithoutRowIsRewrittenAndRecorded) {
  auto bundle = make_bundle();
  const std::string hash = contracts::manifest_digest(bundle.manifest());
  write(folder(hash) / "0", "left over from an interrupted store");
  write(folder(hash) / "7", "x");

  auto missing = snapshot_load(state(), hash);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), LibraryError::internal("snapshot " + hash + " is missing"));

  ASSERT_TRUE(snapshot_store(state(), bundle));
  EXPECT_FALSE(fs::exists(folder(hash) / "7"));
  EXPECT_EQ(created_at(hash), std::to_string(clock_.now_seconds()));
  EXPECT_TRUE(snapshot_load(state(), hash));
}

TEST_F(SnapshotStoreTest, BundlesStoredTogetherEachLoadAndAStoredOneIsLeftAlone) {
  const auto kept = make_bundle();
  const auto fresh = make_bundle({{"notes.md", "a second bundle\n", false}});
  const std::string kept_hash = contracts::manifest_digest(kept.manifest());
  const std::string fresh_hash = contracts::manifest_digest(fresh.manifest());
  ASSERT_TRUE(snapshot_store(state(), kept));
  const std::string kept_identity = identity_text(folder(kept_hash));

  // The fresh bundle given twice is written once; the stored one is not written again.
  const std::vector<const contracts::Bundle*> given = {&fresh, &kept, &fresh};
  ASSERT_TRUE(snapshots_store_together(state(), given));
  EXPECT_EQ(identity_text(folder(kept_hash)), kept_identity);
  for (const auto* bundle : {&kept, &fresh}) {
    auto loaded = snapshot_load(state(), contracts::manifest_digest(bundle->manifest()));
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(*loaded, *bundle);
  }
  EXPECT_EQ(rows("SELECT count(*) FROM snapshots")[0][0], "2");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(base_ / "state" / "snapshots")) {
    ++entries;
  }
  EXPECT_EQ(entries, 2u);  // no temporary folder left
  EXPECT_TRUE(fs::exists(folder(fresh_hash) / "2"));
}

// Snapshots written ahead of their store: a later store inside a transaction writes their rows,
// and flushes nothing for them once the flush they joined has succeeded, or has them join its own
// flush when none has covered them yet; one replaced since is written again; and what no store
// took is removed.
TEST_F(SnapshotStoreTest, SnapshotsWrittenAheadGetTheirRowsAndAFlushOnlyWhenNoneCoveredThem) {
  // Enough files that a store of two of them is one flush of the file system, which the fault
  // seam sees.
  const auto many = [](std::string_view tag) {
    std::vector<contracts::BundleFile> notes;
    for (int i = 0; i < 70; ++i) {
      notes.push_back({"notes/" + std::to_string(i) + ".md", std::string(tag) + "\n", false});
    }
    return make_bundle(std::move(notes));
  };
  const auto first = many("one");
  const auto second = many("two");
  const auto untaken = many("three");
  const std::vector<const contracts::Bundle*> all = {&first, &second, &untaken, &first};
  platform::WorkerPool workers(2);
  const auto hash_of = [](const contracts::Bundle& b) {
    return contracts::manifest_digest(b.manifest());
  };
  const std::string state_root = state().root().path();
  int state_flushes = 0;
  platform::PlatformSeams seams;
  seams.fault = [&](std::string_view op, std::string_view path) -> std::optional<int> {
    if (op == "flush" && path.starts_with(state_root)) ++state_flushes;
    return std::nullopt;
  };
  platform::ScopedPlatformSeams scoped(seams);

  struct Case {
    std::string_view name;
    bool flushed;   // the joined flush succeeded and was reported
    bool replaced;  // the second folder was replaced after it was written
  };
  for (const Case& c : {Case{"durable", true, false}, Case{"never flushed", false, false},
                        Case{"replaced since", true, true}}) {
    ASSERT_TRUE(state().store().execute("DELETE FROM snapshots")) << c.name;
    for (const auto* b : {&first, &second, &untaken}) fs::remove_all(folder(hash_of(*b)));
    auto ahead = snapshots_write_ahead(state(), all, workers);
    ASSERT_TRUE(ahead) << c.name;
    ASSERT_EQ(ahead->entries().size(), 3u) << c.name;  // the bundle given twice is written once
    EXPECT_TRUE(rows("SELECT count(*) FROM snapshots")[0][0] == "0") << c.name;
    if (c.flushed) {
      ASSERT_TRUE(platform::flush_file_sets({ahead->flush_set(state())}, workers)) << c.name;
      ahead->durable_mark();
    }
    if (c.replaced) {
      fs::remove_all(folder(hash_of(second)));
      write(folder(hash_of(second)) / "0", "put there since");
    }
    const std::string first_written = identity_text(folder(hash_of(first)));
    state_flushes = 0;
    {
      auto held = state().store().begin(TransactionMode::Immediate);
      ASSERT_TRUE(held) << c.name;
      SnapshotsFlushing flushing;
      const std::vector<const contracts::Bundle*> stored = {&first, &second};
      ASSERT_TRUE(snapshots_store_flushing(state(), stored, workers, flushing, &*ahead)) << c.name;
      ASSERT_TRUE(flushing.wait()) << c.name;
      ASSERT_TRUE(held->commit()) << c.name;
    }
    // As written, a folder is kept: durable, nothing is flushed for it again, and not yet flushed,
    // the store's own flush covers it. A replaced one is written anew (its bytes are its own again
    // below).
    EXPECT_EQ(identity_text(folder(hash_of(first))), first_written) << c.name;
    if (!c.replaced) {
      EXPECT_EQ(state_flushes > 0, !c.flushed) << c.name;
    }
    for (const auto* b : {&first, &second}) {
      auto loaded = snapshot_load(state(), hash_of(*b));
      ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().display();
      EXPECT_EQ(*loaded, *b) << c.name;
    }
    snapshots_ahead_discard(state(), *ahead);
    EXPECT_TRUE(ahead->empty()) << c.name;
    EXPECT_FALSE(fs::exists(folder(hash_of(untaken)))) << c.name;
    EXPECT_EQ(rows("SELECT count(*) FROM snapshots")[0][0], "2") << c.name;
    for (const auto* b : {&first, &second}) EXPECT_TRUE(fs::exists(folder(hash_of(*b))));
  }
}

// A snapshot written ahead is made under its final name with no row; what a stop in the middle
// of its files leaves there (a folder without a row, its files short or missing) is passed over
// by a later write ahead and written again whole by the next store of its bundle.
TEST_F(SnapshotStoreTest, AHalfWrittenSnapshotWithoutARowIsWrittenAgainByTheNextStore) {
  const contracts::Bundle bundle = make_bundle();
  const std::string hash = contracts::manifest_digest(bundle.manifest());
  platform::WorkerPool workers(2);
  write(folder(hash) / "0", "cut sh");
  const std::vector<const contracts::Bundle*> bundles = {&bundle};
  auto ahead = snapshots_write_ahead(state(), bundles, workers);
  ASSERT_TRUE(ahead);
  EXPECT_TRUE(ahead->empty());
  EXPECT_FALSE(fs::exists(folder(hash) / "1"));
  {
    auto held = state().store().begin(TransactionMode::Immediate);
    ASSERT_TRUE(held);
    SnapshotsFlushing flushing;
    ASSERT_TRUE(snapshots_store_flushing(state(), bundles, workers, flushing, &*ahead));
    ASSERT_TRUE(flushing.wait());
    ASSERT_TRUE(held->commit());
  }
  auto loaded = snapshot_load(state(), hash);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(*loaded, bundle);
  // Nothing else is left in the snapshots folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(base_ / "state" / "snapshots")) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{hash});
}

TEST_F(SnapshotStoreTest, LoadMessages) {
  auto bundle = make_bundle();
  const std::string hash = contracts::manifest_digest(bundle.manifest());
  ASSERT_TRUE(snapshot_store(state(), bundle));
  const std::string skill_md = bundle.file_bytes()[0];

  // Same length, other bytes: the digest check names the file's bundle path.
  std::string altered = skill_md;
  altered.back() = '!';
  write(folder(hash) / "0", altered);
  auto damaged = snapshot_load(state(), hash);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(
      damaged.error(),
      LibraryError::internal("snapshot " + hash + " is damaged: bytes for SKILL.md do not match"));

  // A file grown past its manifest size is refused before it is read, as damage: here a sparse
  // 64 GiB file, which an uncapped read would try to hold in memory.
  fs::remove(folder(hash) / "0");
  write(folder(hash) / "0", skill_md);
  fs::resize_file(folder(hash) / "0", std::uintmax_t{64} << 30);
  auto grown = snapshot_load(state(), hash);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error(), LibraryError::internal("snapshot " + hash +
                                                  " is damaged: bytes for SKILL.md do not match"));

  // A missing file: the platform's text.
  fs::remove(folder(hash) / "0");
  auto unreadable = snapshot_load(state(), hash);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), LibraryErrorKind::Internal);
  EXPECT_EQ(unreadable.error().message().rfind("snapshot " + hash + ": ", 0), 0u)
      << unreadable.error().message();

  // A numbered file that is a link is never followed.
  fs::create_symlink(base_ / "elsewhere", folder(hash) / "0");
  write(base_ / "elsewhere", skill_md);
  auto linked = snapshot_load(state(), hash);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message().rfind("snapshot " + hash + ": ", 0), 0u);

  // A manifest that does not parse.
  ASSERT_TRUE(store().execute("UPDATE snapshots SET manifest = ?1",
                              {SqlValue::blob(std::string("{\"format\":\"nope\"}"))}));
  auto bad = snapshot_load(state(), hash);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("snapshot manifest: ", 0), 0u) << bad.error().message();
}

// A row holding another valid manifest, whose numbered files match it, is not the asked bundle.
TEST_F(SnapshotStoreTest, RowWithAnotherManifestIsRefused) {
  auto asked = make_bundle();
  auto other = make_bundle({{"notes.md", "other notes\n", false}});
  const std::string hash = contracts::manifest_digest(asked.manifest());
  const std::string other_hash = contracts::manifest_digest(other.manifest());
  ASSERT_TRUE(snapshot_store(state(), asked));
  ASSERT_TRUE(snapshot_store(state(), other));
  // Put the other bundle's manifest and files under the asked hash.
  ASSERT_TRUE(store().execute(
      "UPDATE snapshots SET manifest = (SELECT manifest FROM snapshots WHERE bundle_hash = ?2) "
      "WHERE bundle_hash = ?1",
      {SqlValue(hash), SqlValue(other_hash)}));
  for (std::size_t n = 0; n < other.file_bytes().size(); ++n) {
    fs::remove(folder(hash) / std::to_string(n));
    write(folder(hash) / std::to_string(n), other.file_bytes()[n]);
  }
  const LibraryError expected = LibraryError::internal("snapshot " + hash + " is damaged");
  auto loaded = snapshot_load(state(), hash);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), expected);
  auto manifest = snapshot_manifest_read(state(), hash);
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error(), expected);
  // Storing the asked bundle again repairs folder and manifest; the row keeps its first time.
  const std::string first = created_at(hash);
  clock_.advance_seconds(100);
  ASSERT_TRUE(snapshot_store(state(), asked));
  auto repaired = snapshot_load(state(), hash);
  ASSERT_TRUE(repaired) << repaired.error().display();
  EXPECT_EQ(*repaired, asked);
  EXPECT_EQ(created_at(hash), first);
}

// A store that fails anywhere after making its temporary folders (a rename, the one flush of the
// file system of a bundle of many files, the second bundle's rename in a store of several) leaves
// no temporary folder and no row; a later store succeeds.
TEST_F(SnapshotStoreTest, FailedStoreLeavesNoTemporaryFolderAndNoRow) {
  std::vector<contracts::BundleFile> many;
  for (int i = 0; i < 150; ++i) many.push_back({"part/" + std::to_string(i) + ".md", "x", false});
  const auto other = make_bundle({{"other.md", "other\n", false}});
  struct Case {
    std::string label;
    contracts::Bundle bundle;
    std::string fault_op, fault_path;
    int code = EIO;
    bool together = false;  // stored together with `other`, after it
  };
  const std::vector<Case> cases{
      {"rename", make_bundle(), "rename", ""},
      {"file system flush", make_bundle(many), "flush", state().root().path()},
      {"second of two", make_bundle({{"second.md", "two\n", false}}), "rename", "", EROFS, true},
  };
  const auto snapshot_names = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(base_ / "state" / "snapshots")) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string hash = contracts::manifest_digest(c.bundle.manifest());
    const std::vector<std::string> before = snapshot_names();
    {
      platform::PlatformSeams seams;
      int renames = 0;
      seams.fault = [&](std::string_view op, std::string_view path) -> std::optional<int> {
        if (op != c.fault_op || (!c.fault_path.empty() && path != c.fault_path)) {
          return std::nullopt;
        }
        // Of two bundles stored together, the second's rename fails.
        if (c.together && ++renames < 2) return std::nullopt;
        return c.code;
      };
      platform::ScopedPlatformSeams scoped(std::move(seams));
      if (c.together) {
        const std::vector<const contracts::Bundle*> both = {&other, &c.bundle};
        ASSERT_FALSE(snapshots_store_together(state(), both));
      } else {
        ASSERT_FALSE(snapshot_store(state(), c.bundle));
      }
    }
    EXPECT_TRUE(rows("SELECT 1 FROM snapshots WHERE bundle_hash = '" + hash + "'").empty());
    for (const std::string& name : snapshot_names()) {
      EXPECT_NE(name.rfind(".tmp-", 0), 0u) << name;
      if (name != contracts::manifest_digest(other.manifest())) {
        EXPECT_TRUE(std::find(before.begin(), before.end(), name) != before.end()) << name;
      }
    }
    auto missing = snapshot_load(state(), hash);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "snapshot " + hash + " is missing");
    // A later store succeeds.
    ASSERT_TRUE(snapshot_store(state(), c.bundle));
    EXPECT_TRUE(snapshot_load(state(), hash));
  }
}

// What a process killed inside a store left (temporary folders, full or empty) is swept when the
// engine state is opened again; stored snapshots stay.
TEST_F(SnapshotStoreTest, OpenSweepsTemporaryFoldersAStoreLeft) {
  const auto bundle = make_bundle();
  const std::string hash = contracts::manifest_digest(bundle.manifest());
  ASSERT_TRUE(snapshot_store(state(), bundle));
  const fs::path snapshots = base_ / "state" / "snapshots";
  write(snapshots / ".tmp-left" / "0", "half written");
  fs::create_directories(snapshots / ".tmp-empty");
  state_.reset();
  auto opened = engine_state_open(base_ / "state", EngineOpenOptions{&clock_, nullptr});
  ASSERT_TRUE(opened) << opened.error().display();
  state_.emplace(std::move(*opened));
  EXPECT_FALSE(fs::exists(snapshots / ".tmp-left"));
  EXPECT_FALSE(fs::exists(snapshots / ".tmp-empty"));
  auto loaded = snapshot_load(state(), hash);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(*loaded, bundle);
}

TEST_F(SnapshotStoreTest, LargestBundleEndsWithFile255) {
  std::vector<contracts::BundleFile> files;
  for (int i = 0; i < 255; ++i) files.push_back({"f" + std::to_string(1000 + i), "x", false});
  auto bundle = make_bundle();
  auto big = contracts::bundle_from_files([&] {
    std::vector<contracts::BundleFile> all = files;
    all.push_back({"SKILL.md", bundle.file_bytes()[0], false});
    return all;
  }());
  ASSERT_TRUE(big);
  const std::string hash = contracts::manifest_digest(big->manifest());
  ASSERT_TRUE(snapshot_store(state(), *big));
  EXPECT_TRUE(fs::exists(folder(hash) / "255"));
  EXPECT_FALSE(fs::exists(folder(hash) / "256"));
  EXPECT_TRUE(snapshot_load(state(), hash));
}

// Stores killed at random moments, inside the writes and the flushes too: whatever a kill left
// (files, a temporary folder, a renamed folder without its row) never passes for the bundle, and
// the next store of the same bundle leaves it stored whole.
TEST_F(SnapshotStoreTest, AStoreKilledAtRandomIsRepairedByTheNextOne) {
  std::vector<contracts::BundleFile> extra;
  for (int i = 0; i < 48; ++i) {
    extra.push_back({"part" + std::to_string(i % 4) + "/f" + std::to_string(i),
                     std::string(8192 + 31 * i, static_cast<char>('a' + i % 26)), false});
  }
  const fs::path state_dir = base_ / "state";
  state_.reset();  // each child takes the engine lease of its own
  std::mt19937 random(20261218);
  unsigned span_micros = 0;
  int killed = 0;
  for (int run = 0; run < 13; ++run) {
    // A bundle of its own each run: no earlier run's folder or row stands in for it.
    extra[0].bytes = "run " + std::to_string(run);
    auto bundle = make_bundle(extra);
    const std::string hash = contracts::manifest_digest(bundle.manifest());
    if (run == 0) {
      // The first run goes to its end here and gives the span the kills are spread over.
      auto engine = engine_state_open(state_dir, EngineOpenOptions{&clock_, nullptr});
      ASSERT_TRUE(engine) << engine.error().display();
      const auto started = std::chrono::steady_clock::now();
      ASSERT_TRUE(snapshot_store(*engine, bundle));
      span_micros = tests::micros_since(started);
      continue;
    }
    const auto status = tests::child_killed_after(
        tests::random_kill_delay(span_micros, random), [&](const auto& ready) {
          auto engine = engine_state_open(state_dir, EngineOpenOptions{&clock_, nullptr});
          if (!engine) return 20;
          ready();
          return snapshot_store(*engine, bundle) ? 0 : 21;
        });
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status) || WEXITSTATUS(*status) == 0)
        << "run " << run << " status " << *status;
    if (WIFSIGNALED(*status)) ++killed;

    auto engine = engine_state_open(state_dir, EngineOpenOptions{&clock_, nullptr});
    ASSERT_TRUE(engine) << engine.error().display();
    // A row is written only after its folder is whole: a stored row always loads.
    if (auto manifest = snapshot_manifest_read(*engine, hash)) {
      auto loaded = snapshot_load(*engine, hash);
      ASSERT_TRUE(loaded) << "run " << run << ": " << loaded.error().display();
      EXPECT_EQ(*loaded, bundle) << "run " << run;
    }
    ASSERT_TRUE(snapshot_store(*engine, bundle)) << "run " << run;
    auto loaded = snapshot_load(*engine, hash);
    ASSERT_TRUE(loaded) << "run " << run << ": " << loaded.error().display();
    EXPECT_EQ(*loaded, bundle) << "run " << run;
  }
  EXPECT_GT(killed, 0);
}

}  // namespace
}  // namespace kestrom::core
