// The pieces of the terminal dialogues that need no host: the selection helpers, JSON equality,
// the prompts read from a real pipe on standard input, the onboarding marker in a real folder,
// the fresh-start copy names and ages, and the hint commands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "everyday/selection_helpers.hpp"
#include "host/host_client.hpp"
#include "kestrom/contracts/base64.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/host/endpoint.hpp"
#include "onboard/background_sync.hpp"
#include "onboard/review.hpp"
#include "onboard/setup_checks.hpp"
#include "prompts/onboarding_marker.hpp"
#include "prompts/person_input.hpp"
#include "prompts/terminal_prompts.hpp"
#include "reset/fresh_review.hpp"
#include "scripted_host.hpp"
#include "standalone/records.hpp"

namespace kestrom::cli {
namespace dialogue_helpers {
namespace {

namespace fs = std::filesystem;
using contracts::json::Value;

// EXPECT is used because gtest's ASSERT macros return without a value and so don't compile in a
// function that returns one. Bad JSON marks the test as failed, shows its text, and yields a
// default Value instead of dereferencing an empty result.
Value parsed(const std::string& text) {
  auto parsed = contracts::json::value_from_json(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : Value();
}

// The rows vary one member at a time. Status and role must match exactly, in case and in spaces;
// the name must be a string that isn't blank; and only the boolean true marks this computer, so
// the string "true" and null both leave a row in. The bare 3 shows that an item which isn't an
// object is skipped.
TEST(SelectionHelpers, OtherHostNames) {
  const Value items = parsed(
      R"([{"status":"active","role":"installation_host","name":" b ","isCurrentDevice":false},)"
      R"({"status":"active","role":"installation_host","name":"here","isCurrentDevice":true},)"
      R"({"status":"active","role":"installation_host","name":"Z","isCurrentDevice":"true"},)"
      R"({"status":"active","role":"installation_host","name":"b","isCurrentDevice":null},)"
      R"({"status":"Active","role":"installation_host","name":"c"},)"
      R"({"status":"active ","role":"installation_host","name":"d"},)"
      R"({"status":"active","role":"installation_host ","name":"e"},)"
      R"({"status":"active","role":"installation_host","name":"  "},)"
      R"({"status":"active","role":"installation_host","name":7},)"
      R"(3])");
  // " b " is trimmed and then merges with the later "b" in the set. "Z" sorts first because
  // strings compare by byte.
  EXPECT_EQ(collect_other_host_names(items.as_array()), (std::set<std::string>{"Z", "b"}));
}

// The second argument caps how many names come back, with 0 giving none; the length cut applies to
// each name by itself.
TEST(SelectionHelpers, ShortenedNames) {
  const std::string sixty_wide(60 * 2, 'x');
  // Sixty two-byte letters make 120 bytes. The name must come back whole, which shows that the
  // limit of 60 counts characters and not bytes.
  std::string sixty_two_byte;
  for (int i = 0; i < 60; ++i) sixty_two_byte += "\xc3\xa9";
  const std::string sixty_one(61, 'y');
  EXPECT_EQ(collect_shortened_names({"a", "b", "c"}, 2), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(collect_shortened_names({"a"}, 0).empty());
  EXPECT_EQ(collect_shortened_names({sixty_two_byte}, 1).front(), sixty_two_byte);
  // One character over the limit: 60 are kept and the ellipsis is added after them, so the result
  // is 61 characters long.
  EXPECT_EQ(collect_shortened_names({sixty_one}, 1).front(), std::string(60, 'y') + "\u2026");
}

// People type numbers from 1 and the result holds indices from 0, so with five rows 1 to 5 are
// valid and "1 3" gives 0 and 2. Typing order and repeats are kept. One bad word rejects the whole
// answer.
TEST(SelectionHelpers, NumberChoices) {
  struct Case {
    std::string answer;
    // nullopt means the answer was rejected, while an empty list means a blank answer, which is
    // valid and picks nothing.
    std::optional<std::vector<std::uint64_t>> want;
  };
  using V = std::vector<std::uint64_t>;
  // Tabs and the wide space U+3000 separate numbers, but a comma doesn't, and the full-width digit
  // is no number. Thirty leading zeros are harmless because the value counts, not the length. The
  // last row is 2^64 + 1: arithmetic that wrapped at 64 bits would turn it into 1, a valid choice,
  // so overflow has to be caught.
  const Case cases[] = {
      {"1 3", V{0, 2}},
      {"1   3", V{0, 2}},
      {"1\t3", V{0, 2}},
      {"1\u30003", V{0, 2}},
      {"3 1", V{2, 0}},
      {"+2", V{1}},
      {"02", V{1}},
      {"3 3", V{2, 2}},
      {std::string(30, '0') + "3", V{2}},
      {"   ", V{}},
      {"0", std::nullopt},
      {"6", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"++2", std::nullopt},
      {"1,2", std::nullopt},
      {"\uff11", std::nullopt},
      {"1 x", std::nullopt},
      {"18446744073709551617", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_number_choices(c.answer, 5), c.want) << c.answer;
}

// Matches come back as row positions, up to the cap given last, and values are compared as JSON
// and not as text.
TEST(SelectionHelpers, PreselectionAndJsonEquality) {
  std::vector<SelectChoice> rows;
  for (const char* v : {R"("a")", R"("b")", R"("a")", "1.0", R"({"x":1,"y":[true,null]})"}) {
    rows.push_back(SelectChoice{"", "", "", parsed(v)});
  }
  // Both rows that hold "a" match, at 0 and 2. With a cap of 1 the search stops after the first.
  EXPECT_EQ(collect_preselected_indices(rows, {parsed(R"("a")")}, 100),
            (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(collect_preselected_indices(rows, {parsed(R"("a")")}, 1),
            (std::vector<std::uint64_t>{0}));
  EXPECT_TRUE(collect_preselected_indices(rows, {}, 100).empty());
  // The integer 1 doesn't match the row holding 1.0: integers and decimals stay distinct, though
  // 1.0 and 1.00 below are equal.
  EXPECT_TRUE(collect_preselected_indices(rows, {parsed("1")}, 100).empty());
  // The same members in another order still match row 4, so object equality ignores member order.
  // Array order is not tested here.
  EXPECT_EQ(collect_preselected_indices(rows, {parsed(R"({"y":[true,null],"x":1})")}, 100),
            (std::vector<std::uint64_t>{4}));
  EXPECT_TRUE(json_value_eq(parsed("1.0"), parsed("1.00")));
  EXPECT_FALSE(json_value_eq(parsed("-1"), parsed("-1.0")));
  // All 150 rows match, so the cap of 100 leaves positions 0 to 99, and the last one is 99.
  std::vector<SelectChoice> many(150, SelectChoice{"", "", "", parsed("7")});
  EXPECT_EQ(collect_preselected_indices(many, {parsed("7")}, 100).size(), 100u);
  EXPECT_EQ(collect_preselected_indices(many, {parsed("7")}, 100).back(), 99u);
}

// Entries whose key is not in the given set are stale. "A" doesn't cover "a", so the match
// respects case; a and c come back in key order.
TEST(SelectionHelpers, StalePullEntries) {
  pull::PullEntries entries;
  for (const char* key : {"a", "b", "c"}) {
    pull::PullEntry entry;
    entry.kind = "skill";
    entry.skill_id = key;
    entries[key] = entry;
  }
  // Set on one entry alone, so the checks below show both that a whole entry is carried over and
  // that a missing group stays missing.
  entries["a"].group_id = "g";
  const auto stale = collect_stale_pull_entries(entries, {"b", "A"});
  ASSERT_EQ(stale.size(), 2u);
  EXPECT_EQ(stale[0].key, "a");
  EXPECT_EQ(stale[0].entry, entries["a"]);
  EXPECT_EQ(stale[1].key, "c");
  EXPECT_FALSE(stale[1].entry.group_id.has_value());
  EXPECT_TRUE(collect_stale_pull_entries({}, {"a"}).empty());
}

// Standard input and output of this process on pipes for one prompt; what it wrote comes back.
class PromptPipes : public ::testing::Test {
 protected:
  // with_input puts pipes over descriptors 0 and 1. These duplicates are the only way back to the
  // real ones, and without them the test report would go into a pipe.
  void SetUp() override {
    saved_in = ::dup(0);
    saved_out = ::dup(1);
  }
  // gtest runs this even after an ASSERT has left the test body early, so a failing test still
  // hands the real input and output to the next one. Standard input stays on the last pipe until
  // here, as with_input restores only the output.
  void TearDown() override {
    ::dup2(saved_in, 0);
    ::dup2(saved_out, 1);
    ::close(saved_in);
    ::close(saved_out);
  }
  // Feeds `input` (then its end) and runs `prompt`; the text written to standard output.
  template <typename Prompt>
  std::string with_input(const std::string& input, Prompt prompt) {
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    // Writing from a second thread lets an input larger than the pipe's buffer wait for the prompt
    // to read it, instead of blocking before the prompt starts. Closing the write end is what
    // gives the prompt its end of input.
    std::thread feed([&] {
      (void)!::write(in[1], input.data(), input.size());
      ::close(in[1]);
    });
    ::dup2(in[0], 0);
    ::close(in[0]);
    ::dup2(out[1], 1);
    ::close(out[1]);
    std::string shown;
    // Reads while the prompt runs, since a full pipe would otherwise block the prompt's own
    // writes. Only this thread touches the text until it is joined, so no lock is needed.
    std::thread drain([&] {
      char buffer[4096];
      for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) shown.append(buffer, n);
    });
    // After the prompt, putting the saved output back over descriptor 1 drops the last write end
    // of the pipe. Only then does the drain thread's read return 0, so joining it before that step
    // would hang.
    prompt();
    ::dup2(saved_out, 1);
    feed.join();
    drain.join();
    ::close(out[0]);
    return shown;
  }
  // Both duplicates are owned by the fixture, from SetUp until TearDown closes them.
  int saved_in = -1;
  int saved_out = -1;
};

// Answers are trimmed. A lone q, the end of input and bytes that aren't UTF-8 all count as a
// pause, while an answer that is too long is an error of its own. The limit lies between 4095
// bytes, accepted whole, and 4096.
TEST_F(PromptPipes, AnswersPausesAndTheLengthLimit) {
  // Taken from the function that makes the error, so rewording the pause doesn't break these
  // cases.
  const std::string paused = setup_paused_error().message();
  struct Case {
    std::string input;
    // nullopt means the prompt must fail with the message in the next field.
    std::optional<std::string> answer;
    std::string error;
  };
  const Case cases[] = {
      {"  yes  \n", "yes", ""},
      {"\x1b[A\nok\n", "ok", ""},
      {"q\n", std::nullopt, paused},
      {" q \n", std::nullopt, paused},
      {"", std::nullopt, paused},
      {"\xff\n", std::nullopt, paused},
      {std::string(4095, 'a') + "\n", std::string(4095, 'a'), ""},
      {std::string(4096, 'a') + "\n", std::nullopt,
       "That answer is too long; setup stopped without using it."},
  };
  for (const Case& c : cases) {
    Result<std::string, core::LibraryError> got = std::string();
    const std::string shown = with_input(c.input, [&] { got = prompt_read_answer("Name:"); });
    EXPECT_TRUE(shown.starts_with("Name: ")) << shown;
    if (c.answer) {
      ASSERT_TRUE(got.has_value()) << c.input.size() << got.error().message();
      EXPECT_EQ(*got, *c.answer);
    } else {
      ASSERT_FALSE(got.has_value()) << c.input.size();
      EXPECT_EQ(got.error().message(), c.error);
      // Checks that the test for a pause tells it from the length error, not merely that the
      // messages differ.
      EXPECT_EQ(setup_paused_is(got.error()), c.error == paused);
    }
    // The first line sent is the up-arrow key's escape sequence. It costs one explanation and a
    // repeated prompt, and the second line, "ok", is then taken as the answer.
    if (c.input.starts_with("\x1b")) {
      EXPECT_NE(shown.find("Arrow keys are not available at this prompt. Type your answer, or q "
                           "to finish later.\nName: "),
                std::string::npos)
          << shown;
    }
  }
}

TEST_F(PromptPipes, AFailedReadIsItsOwnErrorNotAPause) {
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  ::close(in[0]);
  // Standard input open for writing only: the read fails with EBADF.
  ::dup2(in[1], 0);
  ::close(in[1]);
  // Keeps the prompt's text out of the test report, as this test redirects the descriptors itself
  // instead of using with_input.
  const int null_out = ::open("/dev/null", O_WRONLY);
  ::dup2(null_out, 1);
  ::close(null_out);
  auto got = prompt_read_answer("Name:");
  ASSERT_FALSE(got.has_value());
  // A pause means the person chose to stop or the input ended; a broken descriptor must not pass
  // for that. The system's own reason has to survive in the message.
  EXPECT_FALSE(setup_paused_is(got.error()));
  EXPECT_EQ(got.error().kind(), core::LibraryErrorKind::Input);
  EXPECT_NE(got.error().message().find("Bad file descriptor"), std::string::npos)
      << got.error().message();
}

TEST_F(PromptPipes, ChoicesYesNoAndMultiSelect) {
  // Not a valid index for two options, so the check below can't pass by accident.
  std::size_t chosen = 99;
  // Six answers are refused in turn before "+2" is taken as the second option, index 1. The prompt
  // repeats instead of failing, so one call reads all seven lines. The hint list is shorter than
  // the options, and the option without a hint simply gets no hint line.
  std::string shown = with_input("x\n0\n-1\n1.5\n2a\n9\n+2\n", [&] {
    chosen = *prompt_choose_number("Next", {"One", "Two"}, {"first hint"});
  });
  EXPECT_EQ(chosen, 1u);
  EXPECT_TRUE(
      shown.starts_with("\nNext\n  1. One\n     first hint\n  2. Two\nChoose a number [1]: "))
      << shown;
  std::size_t again = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    // Each search starts one past the last hit, so five separate refusals must be present, not the
    // same one found five times.
    again = shown.find("Choose one of the numbers above, or q to finish later.", again + 1);
    EXPECT_NE(again, std::string::npos) << i;
  }
  // A blank answer takes the default shown in brackets, number 1, which is index 0.
  with_input("\n", [&] { chosen = *prompt_choose_number("Next", {"One", "Two"}, {}); });
  EXPECT_EQ(chosen, 0u);

  bool yes = false;
  // The capital Q is refused with the reminder and doesn't pause, so only the small letter quits
  // here. " YES " passes once trimmed and whatever its case.
  shown = with_input("Q\n YES \n", [&] { yes = *prompt_yes_no("Go on?"); });
  EXPECT_TRUE(yes);
  EXPECT_NE(shown.find("Go on? [y/N] Enter y or n, or q to finish later."), std::string::npos)
      << shown;
  // A blank answer means no, as the capital N in the prompt says. The variable was true before, so
  // false proves that the answer was stored.
  with_input("\n", [&] { yes = *prompt_yes_no("Go on?"); });
  EXPECT_FALSE(yes);

  std::vector<SelectChoice> rows;
  // Seventeen rows are enough for three pages. Only the first has a note, which shows the detail
  // line with and without the "|" part.
  for (int i = 1; i <= 17; ++i) {
    rows.push_back(
        SelectChoice{"skill " + std::to_string(i), "d", i == 1 ? "n" : "", Value::integer(i)});
  }
  Result<std::vector<Value>, core::LibraryError> picked = std::vector<Value>{};
  // Row 4 starts out selected. After the paging, the search leaves a single page. "3 3 5 x" is
  // refused as a whole because of the x, so neither 3 nor 5 is picked. "17 2" then selects rows
  // the search has hidden, as numbers refer to the full list, and the count goes from 1 to 3. The
  // blank line finishes.
  shown = with_input("n\nn\nn\np\n/nothing\n3 3 5 x\n17 2\n\n",
                     [&] { picked = prompt_multi_select("Skills", rows, {Value::integer(4)}); });
  ASSERT_TRUE(picked.has_value());
  ASSERT_EQ(picked->size(), 3u);
  // The result follows the order of the rows, not the order of typing: 2, 4, 17, although 17 was
  // typed before 2.
  EXPECT_EQ((*picked)[0], Value::integer(2));
  EXPECT_EQ((*picked)[1], Value::integer(4));
  EXPECT_EQ((*picked)[2], Value::integer(17));
  for (const char* header : {"Skills | 1 selected | page 1/3\n", "Skills | 1 selected | page 2/3\n",
                             "Skills | 1 selected | page 3/3\n", "Skills | 1 selected | page 1/1\n",
                             "Skills | 3 selected | page 1/1\n"}) {
    EXPECT_NE(shown.find(header), std::string::npos) << header;
  }
  EXPECT_NE(shown.find("  [ ] 1. skill 1\n      d | n\n  [ ] 2. skill 2\n      d\n"),
            std::string::npos);
  EXPECT_NE(shown.find("  [x] 4. skill 4\n"), std::string::npos);
  EXPECT_NE(shown.find("Enter skill numbers, n/p, /search, or Enter to continue."),
            std::string::npos);
  // With no rows the prompt returns before it reads anything; had it read, the empty input would
  // have ended in a pause. The earlier three picks must be gone.
  shown = with_input("", [&] { picked = prompt_multi_select("Skills", {}, {}); });
  EXPECT_EQ(shown, "Skills: none available.\n");
  EXPECT_TRUE(picked->empty());
}

TEST(StopFlag, PausesThePromptBeforeAnyRead) {
  // The flag stays set for the rest of a process: the prompt runs in a child of its own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child keeps the test's own standard input, so a prompt that read before looking at the
  // flag would fail or wait there instead of pausing.
  if (child == 0) {
    const int null_out = ::open("/dev/null", O_WRONLY);
    ::dup2(null_out, 1);
    stop_request();
    // The outcome travels back as the exit code. _exit leaves at once, without running the exit
    // handlers or flushing the buffers that the child inherited from the test program.
    auto got = prompt_read_answer("Name:");
    ::_exit(!got.has_value() && setup_paused_is(got.error()) ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Asks for a normal exit as well as code 0, so a child killed by a signal counts as a failure.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(OnboardingMarker, MadeInAPrivateFolderAndClearedTwice) {
  // The process id keeps runs side by side apart, and the removal below clears what an interrupted
  // run with the same id may have left.
  const fs::path home =
      fs::temp_directory_path() / ("kestrom-marker-" + std::to_string(::getpid()));
  fs::remove_all(home);
  CommandLine line;
  // Neither level exists yet, so marking has to make the parent folders too.
  line.profile_dir = (home / "deep" / "profile").string();
  auto marker = onboarding_pending_mark(line);
  ASSERT_TRUE(marker.has_value()) << marker.error().message();
  EXPECT_EQ(*marker, (home / "deep" / "profile" / "onboarding.pending").string());
  struct stat folder {};
  ASSERT_EQ(::stat((home / "deep" / "profile").c_str(), &folder), 0);
  // The mask drops the file-type bits and leaves the permissions: the folder must be open to its
  // owner alone.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  // The marker is an empty file, so its presence alone carries the meaning.
  EXPECT_EQ(fs::file_size(*marker), 0u);
  EXPECT_TRUE(onboarding_pending_clear(*marker).has_value());
  EXPECT_FALSE(fs::exists(*marker));
  // Clearing what is already gone succeeds, and so does clearing in a folder that was never made.
  // A caller can therefore repeat the step without checking first.
  EXPECT_TRUE(onboarding_pending_clear(*marker).has_value());
  EXPECT_TRUE(
      onboarding_pending_clear((home / "gone" / "onboarding.pending").string()).has_value());
  fs::remove_all(home);
}

TEST(FreshReview, CopyFolderNamesAndAges) {
  const fs::path root = fs::temp_directory_path() / ("kestrom-fresh-" + std::to_string(::getpid()));
  fs::remove_all(root);
  // With the plain "-recovered" name taken, the next candidate is "-recovered-2"; a skill without
  // such a folder gets the plain name.
  fs::create_directories(root / "notes-recovered");
  EXPECT_EQ(recovered_copy_folder(root.string(), "notes"), "notes-recovered-2");
  EXPECT_EQ(recovered_copy_folder(root.string(), "other"), "other-recovered");
  // Fills 2 to 99, which with the plain name uses up every candidate. The function then gives
  // nothing instead of counting on, so callers must handle that.
  for (int j = 2; j <= 99; ++j)
    fs::create_directories(root / ("notes-recovered-" + std::to_string(j)));
  EXPECT_EQ(recovered_copy_folder(root.string(), "notes"), std::nullopt);
  fs::remove_all(root);

  // A fixed time in seconds, passed in so that the ages don't depend on the clock.
  const std::int64_t now = 1'000'000;
  struct Case {
    std::int64_t age;
    std::string words;
  };
  // The rows sit on the boundaries: 119 seconds is still "just now" and 120 is two minutes, one
  // hour and one day have words of their own, and two of each go back to numbers. An age of -50
  // puts the save time at 1,000,050, later than now, and must not show as a negative age.
  const Case ages[] = {{119, "just now"},     {120, "2 minutes ago"}, {3600, "an hour ago"},
                       {7200, "2 hours ago"}, {86400, "yesterday"},   {172800, "2 days ago"},
                       {-50, "just now"}};
  for (const Case& c : ages) {
    Value item = parsed(R"({"kind":"content","displayName":"Notes"})");
    item.set("savedAt", Value::integer(now - c.age));
    EXPECT_EQ(fresh_review_item_text(item, now),
              "Notes: an approved change not sent yet, saved " + c.words);
  }
  // Without a save time the ", saved" part is left out. The closing clause about a skill no longer
  // synced goes with "mapped" being false.
  EXPECT_EQ(
      fresh_review_item_text(
          parsed(R"({"kind":"delete","name":"n","skillId":"s","mapped":false,"uncertain":false})"),
          now),
      "n: a deletion from your account not sent yet, for a skill this computer no longer "
      "syncs");
  EXPECT_EQ(fresh_review_item_text(parsed(R"({"kind":"content","retained":true})"), now),
            "A skill: a change kept for review");
  // An empty displayName counts as given and is shown as it is, so the text starts with the colon;
  // only a missing name, as in the item above, becomes "A skill".
  EXPECT_EQ(
      fresh_review_item_text(parsed(R"({"kind":"x","uncertain":true,"displayName":""})"), now),
      ": sync bookkeeping that may already have reached your account");
}

// Only the boolean true puts a root on the engine-owned side. The string "true" and a missing
// member both land among the others, and each side keeps the input order.
TEST(FreshReview, RootSplitAndOpenItems) {
  const Value items = parsed(
      R"([{"rootId":1,"engineOwned":true},{"rootId":2},{"rootId":3,"engineOwned":"true"},{"rootId":4,"engineOwned":true}])");
  const SplitRoots split = split_engine_owned_roots(items.as_array());
  ASSERT_EQ(split.engine_owned.size(), 2u);
  EXPECT_EQ(split.engine_owned[1], parsed(R"({"rootId":4,"engineOwned":true})"));
  ASSERT_EQ(split.others.size(), 2u);
  EXPECT_EQ(split.others[0], parsed(R"({"rootId":2})"));
  const Value pending = parsed(R"([{"skillId":"k1","kind":"content"}])");
  const Value none = parsed("[]");
  EXPECT_TRUE(skill_has_open_item("k1", pending.as_array(), none.as_array()));
  EXPECT_FALSE(skill_has_open_item("k2", pending.as_array(), none.as_array()));
  // An item without a skillId matches the empty id.
  EXPECT_TRUE(
      skill_has_open_item("", parsed(R"([{"kind":"content"}])").as_array(), none.as_array()));
}

TEST(SetupChecks, HintCommandsKeepTheProfileOptionsQuoted) {
  CommandLine line;
  EXPECT_EQ(command_with_profile_args(line, "status"), "kestrom status");
  // The value is quoted although this address has no spaces: options are quoted whatever they
  // hold.
  line.issuer = "https://i.test";
  EXPECT_EQ(command_with_profile_args(line, "status"), "kestrom status --issuer 'https://i.test'");
  // A single quote can't stand inside single quotes in a shell. The expected text therefore closes
  // them, adds the quote in double quotes and opens them again, which the shell joins back into
  // it's. The options also come out in a fixed order, not the order they were set in here.
  line.profile = "it's";
  line.profile_dir = "rel/dir";
  // A folder typed back from anywhere: made absolute.
  EXPECT_EQ(command_with_profile_args(line, "sync once"),
            "kestrom sync once --profile 'it'\"'\"'s' --profile-dir '" +
                (std::filesystem::current_path() / "rel/dir").string() +
                "' --issuer 'https://i.test'");
  EXPECT_EQ(*cli_opt_path_to_json(std::nullopt), Value());
  EXPECT_EQ(*cli_path_to_json_string("/tmp/\xc3\xa9t\xc3\xa9"),
            Value::string("/tmp/\xc3\xa9t\xc3\xa9"));
  // A path that isn't UTF-8 is an error; replacing the bad byte would name another file.
  EXPECT_EQ(cli_path_to_json_string("/tmp/\xff").error().message(),
            "path contains invalid UTF-8 characters");
}

// A profile in a temporary folder whose host is a scripted one.
class OfferProfile {
 public:
  OfferProfile() {
    // mkdtemp writes the real name over the X's, so it needs a buffer it may change. The path is
    // made canonical so that links in the temporary folder's own path don't give it two spellings.
    std::string pattern = fs::temp_directory_path().string() + "/kestrom-offer-XXXXXX";
    root_ = fs::canonical(::mkdtemp(pattern.data())).string();
    fs::create_directories(root_ + "/home");
    fs::create_directories(root_ + "/run");
    variables_ = {{"LOCALAPPDATA", root_ + "/local"},
                  {"HOME", root_ + "/home"},
                  {"XDG_RUNTIME_DIR", root_ + "/run"}};
    // Looks names up in a copy of the map instead of the process environment. Any other name
    // counts as unset, so the tester's own settings can't leak in.
    context_.environment.variable = [v = variables_](std::string_view name) {
      auto it = v.find(std::string(name));
      return it == v.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
  }
  // Restores only what environment_use saved: a stored value is set again, and nullopt means the
  // variable did not exist and is removed. Without that call the loop has nothing to do.
  ~OfferProfile() {
    for (const auto& [name, value] : saved_) {
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }
    fs::remove_all(root_);
  }
  // `capabilities` (quoted names, comma-separated) join the welcome's list.
  Result<HostClient, core::LibraryError> connect(std::vector<testing::ScriptStep> script,
                                                 const std::string& capabilities = "") {
    std::string welcome = testing::scripted_welcome("default", root_ + "/home");
    if (!capabilities.empty()) {
      // Swaps the ten characters of "runtime"] for the same name, a comma, the extra names and the
      // bracket. This needs "runtime" to be last in the welcome's list; otherwise find gives npos
      // and replace throws.
      welcome.replace(welcome.find(R"("runtime"])"), 10, R"("runtime",)" + capabilities + "]");
    }
    // The scripted host takes the pipe name that belongs to this profile before the client looks
    // for it, so the connection below reaches the script. Both sides must use the same context and
    // the profile "default".
    host_ = std::make_unique<testing::ScriptedHost>(
        *host::pipe_name_for_profile(
            context_, host::profile_location_new("default", root_ + "/local/kestrom/default")),
        welcome, std::move(script));
    return connect_or_start_host(context_, HostOptions{"default", {}, {}, "https://example.test"});
  }
  // Points the process's own folders here, for code that connects as a command does.
  // The process's own values come back when the profile goes.
  void environment_use() {
    for (const auto& [name, value] : variables_) {
      const char* before = std::getenv(name.c_str());
      // Emplace keeps the first value saved, so a second call can't replace the original with a
      // test path. The text is copied before setenv, which may invalidate the pointer from getenv.
      saved_.emplace(name, before ? std::optional<std::string>(before) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }

 private:
  std::string root_;
  std::map<std::string, std::string> variables_;
  std::map<std::string, std::optional<std::string>> saved_;
  host::ProfileContext context_;
  std::unique_ptr<testing::ScriptedHost> host_;
};

TEST_F(PromptPipes, TheBackgroundSyncOfferDeclinesOrExplainsWithoutEnabling) {
  // The extra members are added after the session within the result. The vault case uses this to
  // give "account" a second time, now with the vault in it, and relies on the later one counting.
  const auto snapshot = [](const std::string& more) {
    return R"({"id":{id},"result":{"account":{"signedIn":true,"account":{"accountId":"a1"},)"
           R"("deviceId":"d1"},"session":"s1")" +
           more + "}}";
  };
  // Has to agree with the session, account and device in the snapshots, or the offer would be
  // looking at a different setup.
  const SetupIdentity identity{"s1", Value::string("a1"), Value::string("d1")};
  struct Case {
    std::string name;
    std::string snapshot_members;
    bool installed;
    std::string shown;
    // How many snapshot replies the script holds. The last case needs two because the offer looks
    // again before it asks for the service to be enabled.
    int snapshots;
  };
  const Case cases[] = {
      {"installed", R"(,"host":{"managedBy":"temporary"})", true,
       "\nBackground sync is already set up. Check it with `kestrom service status`.\n", 1},
      {"another program", R"(,"host":{"managedBy":"service"})", false,
       "\nKestrom is running from the app or another terminal. Turn on background sync there.\n",
       1},
      {"paused", R"(,"host":{"managedBy":"temporary"},"sync":{"paused":true})", false,
       "\nSync is paused. Background settings are unchanged; resume explicitly when ready.\n", 1},
      {"vault",
       R"(,"host":{"managedBy":"temporary"},"account":{"signedIn":true,"account":{"accountId":"a1"},"deviceId":"d1","vault":"passphrase vault"})",
       false,
       "\nYour passphrase vault locks when this host stops. Background sync cannot unlock it "
       "automatically.\nWhen ready, run `kestrom service enable`, then `kestrom auth unlock` to "
       "unlock that service host.\nFor now this unlocked host and its credentials are kept; no "
       "service handover was requested.\n",
       1},
      {"unsupported", R"(,"host":{"managedBy":"temporary"})", false,
       "\nSetting up background sync to keep your skills up to date\u2026\nBackground sync isn't "
       "available on this computer: no service manager here\nSkills arrive here whenever this "
       "computer syncs, for example with `kestrom sync once --profile 'work'`.\n",
       2},
  };
  for (const Case& c : cases) {
    OfferProfile profile;
    std::vector<testing::ScriptStep> script;
    for (int i = 0; i < c.snapshots; ++i) script.push_back({{snapshot(c.snapshot_members)}});
    auto client = profile.connect(std::move(script));
    ASSERT_TRUE(client.has_value()) << client.error().message();
    CommandLine line;
    line.profile = "work";
    std::vector<std::string> verbs;
    // Stands in for the real service commands and records each verb. Enabling always fails here,
    // so no case can change the machine's own services.
    const ServiceLifecycleRun service =
        [&](std::string_view verb) -> Result<CommandOutput, core::LibraryError> {
      verbs.emplace_back(verb);
      if (verb == "enable") {
        return unexpected(core::LibraryError::unsupported("no service manager here"));
      }
      Value status = Value::object();
      status.set("installed", Value::boolean(c.installed));
      return CommandOutput{"", std::move(status)};
    };
    Result<void, core::LibraryError> offered;
    const std::string shown = with_input(
        "", [&] { offered = offer_background_sync_with(line, *client, identity, service); });
    // Not being able to enable the service is explained on screen and is still a success, so setup
    // can go on after it.
    EXPECT_TRUE(offered.has_value()) << c.name << offered.error().message();
    EXPECT_EQ(shown, c.shown) << c.name;
    // Every case asks for the status; only the one that passes all the reasons to decline goes on
    // to "enable".
    EXPECT_EQ(verbs.size(), c.name == "unsupported" ? 2u : 1u) << c.name;
  }
}

// Once the service is enabled, the offer checks the background host on a connection of its own:
// the same account and device, not paused, scheduler on; and it says what will sync by the
// temporary host's capabilities.
TEST_F(PromptPipes, TheBackgroundSyncOfferChecksTheBackgroundHostBeforeSayingItIsOn) {
  const std::string temporary =
      R"({"id":{id},"result":{"account":{"signedIn":true,"account":{"accountId":"a1"},)"
      R"("deviceId":"d1"},"session":"s1","host":{"managedBy":"temporary"}}})";
  // The session differs from the identity's s1 on purpose: the background host is another engine,
  // so the check must rest on account and device and not on the session.
  const auto background = [](const std::string& device, const std::string& more) {
    return R"({"id":{id},"result":{"account":{"signedIn":true,"account":{"accountId":"a1"},)"
           R"("deviceId":")" +
           device + R"("},"session":"s9","scheduler":{"enabled":true})" + more + "}}";
  };
  const SetupIdentity identity{"s1", Value::string("a1"), Value::string("d1")};
  const std::string setting_up =
      "\nSetting up background sync to keep your skills up to date\u2026\n";
  const std::string pause_hint = "Pause any time with `kestrom sync pause`.\n";
  const std::string readiness =
      "The background host started, but sync readiness changed. Inspect `kestrom status`.";
  struct Case {
    std::string name;
    std::string capabilities;
    std::string background_snapshot;
    std::string shown;
    std::string error;
  };
  // The first two cases differ only in the "sync.receive" capability, which decides between
  // promising later skills and naming just the selected ones. In the last two, something no longer
  // fits after enabling: device d2 instead of d1, or a paused sync.
  const Case cases[] = {
      {"receives", R"("sync.receive")", background("d1", ""),
       setting_up +
           "Background sync is on. Skills in your account stay up to date here, including ones "
           "you add later.\n" +
           pause_hint,
       ""},
      {"selected only", "", background("d1", ""),
       setting_up + "Background sync is on. Only the skills you selected will sync.\n" + pause_hint,
       ""},
      {"another device", R"("sync.receive")", background("d2", ""), setting_up, readiness},
      {"paused", R"("sync.receive")", background("d1", R"(,"sync":{"paused":true})"), setting_up,
       readiness},
  };
  for (const Case& c : cases) {
    OfferProfile profile;
    profile.environment_use();
    // The temporary host answers both checks and then gives way; the host the command line
    // reaches next answers as the background host.
    auto client = profile.connect(
        {{{temporary}}, {{temporary}, /*close_after=*/true}, {{c.background_snapshot}}},
        c.capabilities);
    ASSERT_TRUE(client.has_value()) << client.error().message();
    // Left at its defaults so that the offer's second connection goes to the same profile as the
    // scripted host.
    CommandLine line;
    std::vector<std::string> verbs;
    const ServiceLifecycleRun service =
        [&](std::string_view verb) -> Result<CommandOutput, core::LibraryError> {
      verbs.emplace_back(verb);
      Value status = Value::object();
      if (verb == "enable") {
        status.set("running", Value::boolean(true));
        status.set("hostRunning", Value::boolean(true));
      } else {
        status.set("installed", Value::boolean(false));
      }
      return CommandOutput{"", std::move(status)};
    };
    Result<void, core::LibraryError> offered;
    const std::string shown = with_input(
        "", [&] { offered = offer_background_sync_with(line, *client, identity, service); });
    EXPECT_EQ(shown, c.shown) << c.name;
    // A failed check doesn't undo the service: no other verb follows "enable", even in the two
    // error cases.
    EXPECT_EQ(verbs, (std::vector<std::string>{"status", "enable"})) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(offered.has_value()) << c.name << offered.error().message();
    } else {
      ASSERT_FALSE(offered.has_value()) << c.name;
      // Reported as Busy, after the "Setting up" line and without any claim that sync is on.
      EXPECT_EQ(offered.error().kind(), core::LibraryErrorKind::Busy) << c.name;
      EXPECT_EQ(offered.error().message(), c.error) << c.name;
    }
  }
}

TEST_F(PromptPipes, TheFirstSyncNamesTheFirstReasonAndAVerifiedSkillNeedsEveryCondition) {
  const std::string ready =
      R"({"id":{id},"result":{"account":{"signedIn":true,"account":{"accountId":"a1"},"deviceId":"d1"},"session":"s1")";
  const SetupIdentity identity{"s1", Value::string("a1"), Value::string("d1")};
  OfferProfile profile;
  // The script answers in order. The first three replies serve the first sync: a snapshot, the
  // sync request and a snapshot of the outcome. Each of the other three serves one check of skill
  // k, so adding or dropping a request in the code under test shifts all the later answers.
  auto client = profile.connect(
      {{{ready + "}}"}},
       {{R"({"id":{id},"result":{}})"}},
       {{ready + R"(,"offline":true,"sync":{"paused":true}}})"}},
       {{ready + R"(,"session":"s2"}})"}},
       {{ready +
         R"(,"sync":{"cloud":[{"skillId":"k","state":"active","currentRevisionId":"r2"}],)"
         R"("skills":[{"skillId":"k","status":"installed","enabled":true,"installedRevisionId":"r2"}]}}})"}},
       {{ready +
         R"(,"sync":{"cloud":[{"skillId":"k","state":"active","currentRevisionId":"r2"}],)"
         R"("skills":[{"skillId":"k","status":"installed","enabled":true,"installedRevisionId":"r1"}]}}})"}}});
  ASSERT_TRUE(client.has_value()) << client.error().message();
  Result<Value, core::LibraryError> synced = Value();
  const std::string shown = with_input("", [&] { synced = onboard_first_sync(*client, identity); });
  EXPECT_EQ(shown, "Syncing\u2026\n");
  ASSERT_FALSE(synced.has_value());
  // The outcome is both offline and paused, and only offline is named: the first reason found
  // wins.
  EXPECT_EQ(synced.error().message(),
            "Sync has not completed: the service is offline. Progress is kept; inspect `kestrom "
            "status` and retry when ready.");
  // Another engine now serves the profile: stale before anything is judged.
  auto moved = skill_sync_verified_check(*client, identity, "k", std::nullopt);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().kind(), core::LibraryErrorKind::Conflict);
  // The revision asked for, r2, is active in the account and also installed and enabled here, so
  // every condition holds.
  EXPECT_TRUE(skill_sync_verified_check(*client, identity, "k", "r2").has_value());
  // The installed revision is r1 while the account is at r2. Status and enabled look right, yet
  // the skill is not verified, even with no revision asked for.
  auto behind = skill_sync_verified_check(*client, identity, "k", std::nullopt);
  ASSERT_FALSE(behind.has_value());
  EXPECT_EQ(behind.error().message(),
            "This skill is not yet verified as synced. Its approved work is kept; check `kestrom "
            "status`.");
}

TEST_F(PromptPipes, TheFileViewerReadsChunksAsTextOrExactBytes) {
  const std::string ready =
      R"({"id":{id},"result":{"account":{"signedIn":true,"account":{"accountId":"a1"},"deviceId":"d1"},"session":"s1"}})";
  const SetupIdentity identity{"s1", Value::string("a1"), Value::string("d1")};
  // 40 bytes that are not UTF-8.
  const std::string bytes(40, '\xff');
  // The byte 0xff never occurs in UTF-8, so this content can't travel as JSON text and comes as
  // base64.
  OfferProfile profile;
  // Each chunk is preceded by a snapshot, so two reads take four replies. The first chunk is not
  // complete, 4 of 4096 bytes, which is what leads to the question about the next one.
  auto client = profile.connect(
      {{{ready}},
       {{R"({"id":{id},"result":{"length":4,"size":4096,"text":"a\nb\n","complete":false}})"}},
       {{ready}},
       {{R"({"id":{id},"result":{"length":40,"size":40,"base64":")" +
         contracts::base64_encode(bytes) + R"(","complete":true}})"}}});
  ASSERT_TRUE(client.has_value()) << client.error().message();
  const Value review = parsed(R"({"reviewToken":"t1","files":[{"path":"SKILL.md","size":4096},)"
                              R"({"path":"bin/tool","size":40,"executable":true}]})");
  Result<void, core::LibraryError> viewed;
  // The answers open the first file, listed as number 2, decline its next chunk, open the second
  // file and leave with the blank default. Entry 1 is not a file, so file numbers run one ahead of
  // their place in the review.
  const std::string shown =
      with_input("2\nn\n3\n\n", [&] { viewed = review_file_viewer(*client, identity, review); });
  EXPECT_TRUE(viewed.has_value()) << viewed.error().message();
  EXPECT_NE(shown.find("  2. SKILL.md \u00b7 4 KB\n  3. bin/tool \u00b7 40 bytes (executable)\n"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("SKILL.md | bytes 0\u20134 of 4096\na\nb\n\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Read the next chunk?"), std::string::npos);
  // A full row of the byte view holds 32 pairs, each followed by a space. The 40 bytes therefore
  // take one full row and a second one of 8.
  const std::string pairs32 = [] {
    std::string line;
    for (int i = 0; i < 32; ++i) line += "ff ";
    return line;
  }();
  EXPECT_NE(shown.find("bin/tool | bytes 0\u201340 of 40\nThis part isn't plain text, so here are "
                       "its exact bytes:\n" +
                       pairs32 + "\nff ff ff ff ff ff ff ff \n"),
            std::string::npos)
      << shown;
}

TEST_F(PromptPipes, TheConfirmationListsEightNamesAndCountsTheRest) {
  OfferProfile profile;
  // The script is empty: choosing to change the selection must not need any answer from the host.
  auto client = profile.connect({});
  ASSERT_TRUE(client.has_value()) << client.error().message();
  const SetupIdentity identity{"s1", Value::string("a1"), Value::string("d1")};
  std::vector<ReviewedSkill> skills;
  for (int i = 0; i < 10; ++i) {
    skills.push_back(ReviewedSkill{parsed(R"({"name":"s)" + std::to_string(i) + R"("})"),
                                   parsed(R"({"destination":"/d"})")});
  }
  // Starts as a different alternative from the one expected, so the check below proves that the
  // call set it.
  Result<ConfirmResult, core::LibraryError> confirmed = ConfirmResult(FinishLater{});
  const std::string shown = with_input("3\n", [&] {
    confirmed = confirm_selected_skills(*client, identity, skills, ConfirmWording::Add);
  });
  ASSERT_TRUE(confirmed.has_value());
  EXPECT_TRUE(std::holds_alternative<ChangeSelection>(*confirmed));
  // The heading counts all ten, while the list stops after eight, s0 to s7, and the rest shrink to
  // "and 2 more" (10 - 8).
  EXPECT_NE(shown.find("Add these 10 skills to this computer?\n  s0\n    /d\n"), std::string::npos)
      << shown;
  EXPECT_NE(shown.find("  s7\n    /d\n  \u2026and 2 more\n"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("  s8\n"), std::string::npos);
  EXPECT_NE(shown.find("1. Add 10 skills"), std::string::npos);
}

}  // namespace
}  // namespace dialogue_helpers
}  // namespace kestrom::cli
