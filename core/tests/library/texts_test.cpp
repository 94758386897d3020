#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "kestrom/core/library.hpp"
#include "library/texts.hpp"

namespace kestrom::core {
namespace {

TEST(ShellQuote, LeavesSafeWordsAndWrapsTheRestEscapingSingleQuotes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "''"},
      {"dev-1", "dev-1"},
      {"/home/me/skills", "/home/me/skills"},
      {"A-z_0.9+u@h:p,q~/x", "A-z_0.9+u@h:p,q~/x"},
      {"my notes", "'my notes'"},
      {"gr\u00fc", "'gr\u00fc'"},
      {"a=b", "'a=b'"},
      {"*", "'*'"},
      {"-", "-"},
      {"it's", "'it'\\''s'"},
      {"$(touch x)", "'$(touch x)'"},
      {"a\"b`c", "'a\"b`c'"},
      {"''", "''\\'''\\'''"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_quote(c.in), c.out) << c.in;
}

// The quoted word, handed to a real shell, comes back as the very bytes and runs nothing.
TEST(ShellQuote, RealShellReadsTheWordBack) {
  const std::string dir = ::testing::TempDir() + "kestrom-quote-" + std::to_string(::getpid());
  std::string hostile = "x'; touch " + dir + "-pwned; echo '$(touch " + dir + "-pwned2)`id`\n\"";
  std::string out_file = dir + "-out";
  std::string command = "printf %s " + shell_quote(hostile) + " > " + shell_quote(out_file);
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(out_file, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, hostile);
  EXPECT_FALSE(std::ifstream(dir + "-pwned").good());
  EXPECT_FALSE(std::ifstream(dir + "-pwned2").good());
  std::remove(out_file.c_str());
}

TEST(LibraryTexts, RebindCommandsAreQuoted) {
  EXPECT_EQ(library_texts::root_replaced_at_bind("/s/it's $(x)", "r-1"),
            "/s/it's $(x) is not the folder kestrom recorded there (it was replaced or restored). "
            "Check it, then run `kestrom roots rebind r-1 --path '/s/it'\\''s $(x)' "
            "--accept-replacement`");
  EXPECT_EQ(library_texts::root_lookup_replaced("/s", "r-1"),
            "/s is not the folder kestrom recorded there; run `kestrom roots rebind r-1`");
}

TEST(LibraryTexts, KindPhrases) {
  EXPECT_EQ(library_texts::overlaps("/a/b", "managed", "/a"),
            "/a/b overlaps the collection placement /a");
  EXPECT_EQ(library_texts::overlaps("/a", "library", "/a/b"), "/a overlaps the library root /a/b");
  EXPECT_EQ(library_texts::kind_clash("/a", "managed", "library"),
            "/a is a managed collection placement and cannot also be a library root");
  EXPECT_EQ(library_texts::kind_clash("/a", "library", "managed"),
            "/a is a library root and cannot also be a collection placement");
  EXPECT_EQ(library_texts::moved_with_other_kind("/n", "managed", "/o"),
            "/n is the moved collection placement /o");
}

TEST(PathsOverlap, ComponentWise) {
  struct Case {
    const char* a;
    const char* b;
    bool overlap;
  } cases[] = {
      {"/a/b", "/a/b", true},    {"/a/b", "/a/b/c", true}, {"/a/b/c", "/a/b", true},
      {"/a/b", "/a/bc", false},  {"/a/b", "/a/c", false},  {"/", "/a", true},
      {"/a/b/", "/a/b/c", true}, {"/x", "/y/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(paths_overlap(c.a, c.b), c.overlap) << c.a << " " << c.b;
}

TEST(StatusTexts, AsClientsShowThem) {
  EXPECT_EQ(root_status_text(RootStatus::ok()), "ok");
  EXPECT_EQ(root_status_text(RootStatus::missing()), "missing");
  EXPECT_EQ(root_status_text(RootStatus::replaced()), "replaced");
  EXPECT_EQ(root_status_text(RootStatus::unsupported("network file systems are not supported")),
            "unsupported: network file systems are not supported");
  using K = SkillScanState::Kind;
  EXPECT_EQ(skill_scan_state_text(SkillScanState::renamed_from("old")), "renamed from old");
  EXPECT_EQ(skill_scan_state_text(SkillScanState::of(K::NeedsRebind)), "needs_rebind");
  EXPECT_EQ(skill_scan_state_text(SkillScanState::of(K::Unadopted)), "unadopted");
  EXPECT_EQ(flag_source_text(FlagSource::Disk), "disk");
  EXPECT_EQ(flag_source_text(FlagSource::Identity), "identity");
}

}  // namespace
}  // namespace kestrom::core
