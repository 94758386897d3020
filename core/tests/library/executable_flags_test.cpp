/*
 * Checks where a file's executable flag comes from: recorded rows in the first test, the files
 * themselves in the second. Both functions take the files, the recorded rows and a path policy,
 * and give one flag with its source per file, in file order, so the tests compare whole vectors.
 */
#include "kestrom/core/library/executable_flags.hpp"

#include <gtest/gtest.h>

#include "kestrom/platform/identity.hpp"

namespace kestrom::core {
namespace {

using detail::executable_flags_from_records;
using detail::executable_flags_resolve;
using detail::PathMatches;

// Volume and time are fixed, so two of these identities differ exactly when their inodes do.
platform::SkillFile file(std::string path, std::uint64_t inode, bool executable = false) {
  platform::SkillFile f;
  f.path = std::move(path);
  f.executable = executable;
  f.identity.volume = 7;
  f.identity.file_id = inode;
  f.identity.time = platform::IdentityTime{1700000000, 5};
  return f;
}

// The stored text of the identity file() gives `inode`.
std::string file_identity_text(std::uint64_t inode) {
  return platform::file_identity_format(file("", inode).identity);
}

// Where the file system carries no executable bit, flags follow identity, then path.
TEST(ExecutableFlags, FromRecordsByIdentityThenPath) {
  // Inode 10 has its row under another path, so only identity links them. For copied.sh the row
  // holds inode 99, and for new.sh a dash, so those two can match by path alone.
  std::vector<platform::SkillFile> files = {file("renamed.sh", 10), file("copied.sh", 20),
                                            file("new.sh", 30)};
  std::vector<SkillFileRecord> recorded = {
      {"old-name.sh", file_identity_text(10), true},
      {"copied.sh", file_identity_text(99), true},
      {"new.sh", "-", true},
  };
  using R = ResolvedFlag;
  EXPECT_EQ(executable_flags_from_records(files, recorded, PathMatches::Allowed),
            (std::vector<R>{
                {true, FlagSource::Identity}, {true, FlagSource::Path}, {true, FlagSource::Path}}));
  // With paths ruled out, the last two get false although their rows say true.
  EXPECT_EQ(executable_flags_from_records(files, recorded, PathMatches::NotAllowed),
            (std::vector<R>{{true, FlagSource::Identity},
                            {false, FlagSource::Default},
                            {false, FlagSource::Default}}));
  // The first matching row wins.
  recorded.insert(recorded.begin(), {"x", file_identity_text(10), false});
  EXPECT_EQ(executable_flags_from_records(files, recorded, PathMatches::Allowed)[0],
            (R{false, FlagSource::Identity}));
}

// Here files carry their own bit: the disk's flag, whatever was recorded.
TEST(ExecutableFlags, ResolveTakesTheDiskBit) {
  // Each recorded flag is the opposite of the disk's, so a result taken from the rows would fail.
  std::vector<platform::SkillFile> files = {file("a.sh", 1, true), file("b.md", 2, false)};
  std::vector<SkillFileRecord> recorded = {{"a.sh", file_identity_text(1), false},
                                           {"b.md", file_identity_text(2), true}};
  EXPECT_EQ(executable_flags_resolve(files, recorded, PathMatches::Allowed),
            (std::vector<ResolvedFlag>{{true, FlagSource::Disk}, {false, FlagSource::Disk}}));
}

}  // namespace
}  // namespace kestrom::core
