/*
 * Checks that folders claimed by one process are refused to another, with real child processes as
 * the rivals. host_claiming starts a child that claims a folder and keeps it, while the fixture's
 * claim asks from the test process itself. Both go through engine_claim_write and the same
 * ProfileFixture context, so they meet at the same lock files. The tests cover overlap, release,
 * folders that are missing or named twice, and the refresh that claims again after a lock file was
 * replaced.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "kestrom/platform/paths.hpp"
#include "profile_fixture.hpp"

namespace kestrom::host {
namespace {

using testing::HoldingChild;
using testing::ProfileFixture;

// A child process that claims `folder` as the host of profile p1 and keeps the claim.
std::unique_ptr<HoldingChild> host_claiming(const ProfileFixture& f, const std::string& folder) {
  return std::make_unique<HoldingChild>([&f, folder] {
    // Static, so the claim outlives this callback and lasts as long as the child does; a local one
    // would be dropped on return.
    static std::optional<FolderClaim> held;
    // The pid is read inside the callback, so the holder text names the child; the conflict
    // messages below are compared with first->pid().
    auto claim =
        engine_claim_write(f.context(), {folder}, claim_holder_text_host("p1", ::getpid()));
    if (!claim) return false;
    held.emplace(std::move(*claim));
    return true;
  });
}

class Claims : public ::testing::Test {
 protected:
  // The folders must exist, since claiming a missing one is an error. lib/h2 begins with the same
  // letters as lib/h but does not lie inside it, which catches a comparison of bare text prefixes.
  Claims() {
    for (const char* d : {"lib/h/inner", "lib/h2", "lib/other"}) {
      std::filesystem::create_directories(f.path(d));
    }
  }
  Result<FolderClaim, FolderClaimError> claim(const std::vector<std::string>& folders) {
    return engine_claim_write(f.context(), folders, claim_holder_text_command("/s", ::getpid()));
  }
  ProfileFixture f;
};

TEST_F(Claims, ClaimFileIsNamedByTheFolderHash) {
  auto held = claim({f.path("lib/h")});
  ASSERT_TRUE(held.has_value()) << held.error().message();
  const std::string key = claim_key(f.path("lib/h"));
  // The same 16-character key names both files: .lock, and .holder with the text that conflict
  // messages quote.
  ASSERT_EQ(key.size(), 16u);
  EXPECT_TRUE(std::filesystem::exists(f.path("local/kestrom/.claims/" + key + ".lock")));
  EXPECT_EQ(testing::read_text(f.path("local/kestrom/.claims/" + key + ".holder")),
            "a kestrom command using /s (pid " + std::to_string(::getpid()) + ")");
  EXPECT_EQ(testing::mode_of(f.path("local/kestrom/.claims")), 0700u);
}

TEST_F(Claims, OverlappingFoldersOfAnotherProcessConflict) {
  const std::string home = f.path("lib/h");
  auto first = host_claiming(f, home);
  ASSERT_TRUE(first->holding());
  const std::string holder =
      "the kestrom host for profile p1 (pid " + std::to_string(first->pid()) + ")";
  // A case without a message must succeed. A folder inside the claimed one is refused with the
  // claimed folder's name, not the requested one, and lib/h/../h is resolved to lib/h first.
  // Asking for the parent lib finds only that something inside is taken, so that message names no
  // holder.
  const struct {
    std::string requested;
    std::optional<std::string> message;
  } cases[] = {
      {home, home + " is managed by " + holder + "; use that profile, or stop it first"},
      {f.path("lib/h/inner"),
       home + " is managed by " + holder + "; use that profile, or stop it first"},
      {f.path("lib"), f.path("lib") +
                          " (or a folder inside it) is managed by another kestrom process; use "
                          "that profile, or stop it first"},
      {f.path("lib/h/../h"),
       home + " is managed by " + holder + "; use that profile, or stop it first"},
      {f.path("lib/h2"), std::nullopt},
      {f.path("lib/other"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = claim({c.requested});
    if (!c.message) {
      EXPECT_TRUE(got.has_value()) << c.requested << ": " << got.error().message();
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.requested;
    EXPECT_TRUE(got.error().is_conflict());
    EXPECT_EQ(got.error().message(), *c.message);
  }
  // Killing the holder releases its claim at once.
  first->kill_now();
  EXPECT_TRUE(claim({home}).has_value());
}

TEST_F(Claims, ConflictReleasesEveryLockTakenSoFar) {
  auto first = host_claiming(f, f.path("lib/h"));
  ASSERT_TRUE(first->holding());
  // lib/other is free; the request fails because of lib/h alone.
  ASSERT_FALSE(claim({f.path("lib/other"), f.path("lib/h")}).has_value());
  first->stop();
  // The refused claim held nothing: another process can claim the first folder now.
  auto second = host_claiming(f, f.path("lib/other"));
  EXPECT_TRUE(second->holding());
}

TEST_F(Claims, SameOrNestedFoldersInOneRequestAreClaimedOnce) {
  // The repeated folder is dropped and the inner one is covered by lib/h, even though it comes
  // first in the request.
  auto held = claim({f.path("lib/h/inner"), f.path("lib/h"), f.path("lib/h")});
  ASSERT_TRUE(held.has_value()) << held.error().message();
  EXPECT_EQ(held->folders(), std::vector<std::string>{f.path("lib/h")});
}

TEST_F(Claims, MissingFolderIsAMessageNotAConflict) {
  auto missing = claim({f.path("lib/none")});
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().is_conflict());
  EXPECT_EQ(missing.error().message(),
            f.path("lib/none") + ": No such file or directory (os error 2)");
}

TEST_F(Claims, RefreshClaimsAgainWhenALockFileWasRemovedOrReplaced) {
  const std::string home = f.path("lib/h");
  const std::string lock = f.path("local/kestrom/.claims/" + claim_key(home) + ".lock");
  std::optional<FolderClaim> held;
  std::string notices;
  const std::string holder = claim_holder_text_host("p1", ::getpid());
  // With nothing held yet, the refresh makes the first claim. The second call finds it intact and
  // adds no notice.
  ASSERT_TRUE(engine_claim_refresh(f.context(), held, {home}, holder, notices).has_value());
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(engine_claim_intact(*held));
  ASSERT_TRUE(engine_claim_refresh(f.context(), held, {home}, holder, notices).has_value());
  EXPECT_EQ(notices, "");

  // Unlinked and created again under the same name: the name exists, but it is another file
  // that anybody could lock.
  std::filesystem::remove(lock);
  testing::write_text(lock, "");
  EXPECT_FALSE(engine_claim_intact(*held));
  auto other = host_claiming(f, home);
  EXPECT_TRUE(other->holding());  // what the re-check is there to end
  // The rival has to go first, or the refresh would meet its lock and fail with a conflict.
  other->stop();
  ASSERT_TRUE(engine_claim_refresh(f.context(), held, {home}, holder, notices).has_value());
  // The notices were empty until now, so this equality also shows that the notice is written once.
  EXPECT_EQ(notices, "host " + std::to_string(::getpid()) +
                         ": the library claim's lock file was removed; claiming again\n");
  EXPECT_TRUE(engine_claim_intact(*held));
  auto refused = host_claiming(f, home);
  EXPECT_FALSE(refused->holding());
}

TEST_F(Claims, AStaleHolderFileDoesNotMatter) {
  const std::string home = f.path("lib/h");
  {
    // The child ends with this block. Whatever holder text it left, the next claim succeeds,
    // because the lock decides and the text only serves messages.
    auto first = host_claiming(f, home);
    ASSERT_TRUE(first->holding());
  }
  auto again = claim({home});
  ASSERT_TRUE(again.has_value());
}

}  // namespace
}  // namespace kestrom::host
