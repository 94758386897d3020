// The install engine's pure rules: phase texts, names, git index matching, recovery table.
#include <gtest/gtest.h>

#include "install/destination_name.hpp"
#include "install/phase.hpp"
#include "install/recovery.hpp"
#include "install/recovery_plan.hpp"
#include "install/texts.hpp"
#include "kestrom/contracts/utf8.hpp"

namespace kestrom::core {
namespace {

using namespace detail;

// Checks the rules the install engine decides by, using literal inputs and no engine, store or
// folder. Most tests loop over a table of cases and put the case into the failure message.
// Recovery is covered in two layers: recovery_start looks at the recorded phase and strategy and
// picks between rolling back, finishing cleanup and deciding by digests, and in that last case
// recovery_decide turns the measured places into an action. The tests share no state, so their
// order does not matter.
TEST(OperationPhaseTest, TextsRoundTripExactly) {
  for (auto p : {OperationPhase::Intent, OperationPhase::Staged, OperationPhase::Swapping,
                 OperationPhase::Swapped, OperationPhase::Retained, OperationPhase::Complete,
                 OperationPhase::RolledBack, OperationPhase::RecoveryRequired}) {
    // Two phases with the same text would fail here, since one of them would read back as the
    // other. These texts are what the operation rows hold, so a changed spelling makes rows
    // already written unreadable.
    EXPECT_EQ(operation_phase_from_text(phase_text(p)).value(), p);
  }
  EXPECT_EQ(phase_text(OperationPhase::RolledBack), "rolled_back");
  // Reading is exact: a capital letter, a hyphen for the underscore or a leading space is refused,
  // not normalised.
  EXPECT_FALSE(operation_phase_from_text("Complete"));
  EXPECT_FALSE(operation_phase_from_text("rolled-back"));
  EXPECT_FALSE(operation_phase_from_text(" intent"));
  EXPECT_TRUE(phase_is_settled(OperationPhase::Complete));
  // A retained operation still has cleanup ahead of it, so it must keep showing up as unsettled
  // until complete is recorded.
  EXPECT_FALSE(phase_is_settled(OperationPhase::Retained));
  EXPECT_EQ(strategy_from_text("per_file_prepare"), InstallStrategy::PerFilePrepare);
  EXPECT_FALSE(strategy_from_text("two-step"));
}

TEST(DestinationNameTest, RulesAndMessage) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The device name rows compare the part before the first dot, ignoring case: "nul.tar.gz" and
  // "Com1.md" are refused for "nul" and "com1". The whole part has to match, so "auxiliary",
  // "com1x" and "com10" pass, and so do "lpt" and "lpt0", which are not device names. "a\xC2\x85z"
  // holds the control character U+0085, encoded in two bytes, so a check of single ASCII bytes
  // would miss it, while other non-ASCII letters are accepted.
  const Case cases[] = {
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {[] {
         // The limit of 255 counts bytes, not characters: 100 characters of three bytes each make
         // 300 bytes and are refused.
         std::string s;
         for (int i = 0; i < 100; ++i) s += "\xE2\x82\xAC";
         return s;
       }(),
       false},
      {".hidden", false},
      {"name.", false},
      {"name ", false},
      {"a:b", false},
      {"a|b", false},
      {"a\xC2\x85z", false},
      {"a\tb", false},
      {"my skill", true},
      {"skill.version2", true},
      {"\xC3\x84\xC3\x96", true},
      {"aux", false},
      {"AUX.md", false},
      {"nul.tar.gz", false},
      {"LPT9", false},
      {"lpt", true},
      {"lpt0", true},
      {"auxiliary", true},
      {"com1x", true},
      {"Com1.md", false},
      {"com10", true},
      {"", false},
  };
  for (const auto& c : cases) {
    // The function returns a message for a refused name and nothing for an accepted one, hence the
    // negation.
    EXPECT_EQ(!destination_name_problem(c.name).has_value(), c.ok) << c.name;
  }
  EXPECT_EQ(*destination_name_problem("a\"b"), "unsupported destination name \"a\\\"b\"");
  EXPECT_EQ(*destination_name_problem("a\tb\x01"), "unsupported destination name \"a\\tb\\u{1}\"");
}

// Bytes that are no UTF-8 text are refused as a name, with the lossy form in the message.
TEST(DestinationNameTest, RefusesNamesThatAreNotUtf8) {
  // Four ways to be invalid: a lone Latin-1 byte, bytes that never occur in UTF-8, a two-byte
  // sequence cut short, and an encoded surrogate (U+D800), which a decoder that checks only the
  // bit pattern would let through.
  for (std::string_view name : {std::string_view("caf\xE9"), std::string_view("\xFF\xFE"),
                                std::string_view("ok\xC3"), std::string_view("\xED\xA0\x80x")}) {
    auto problem = destination_name_problem(name);
    ASSERT_TRUE(problem) << name;
    EXPECT_TRUE(problem->starts_with("unsupported destination name \"")) << *problem;
    EXPECT_TRUE(contracts::is_valid_utf8(*problem)) << *problem;
  }
  // The same word as the first case above, this time properly encoded, so it is the encoding that
  // was refused and not the accent.
  EXPECT_FALSE(destination_name_problem("caf\xC3\xA9"));
  // The validating form reports the problem as an input error, which separates a bad name from a
  // failure of the engine or its state.
  auto refused = validate_destination_name("\xFF");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), LibraryErrorKind::Input);
}

TEST(NamesEqualTest, CaseAndNormalization) {
  EXPECT_TRUE(names_equal("Skills", "skills", NameCase::Ignore));
  EXPECT_FALSE(names_equal("Skills", "skills", NameCase::Exact));
  // U+00C5 against A + U+030A: equal after NFC, with or without case folding.
  EXPECT_TRUE(names_equal("\xC3\x85", "A\xCC\x8A", NameCase::Exact));
  // This one needs both steps: a + U+030A composes to U+00E5, which equals U+00C5 only once case
  // is folded. With Exact the same pair stays different.
  EXPECT_TRUE(names_equal("\xC3\x85", "a\xCC\x8A", NameCase::Ignore));
  EXPECT_FALSE(names_equal("\xC3\x85", "a\xCC\x8A", NameCase::Exact));
}

TEST(IndexTracksFolderTest, WholeComponentsSparseAndCase) {
  // The flag is true for a sparse directory entry, which stands for a whole folder, and false for
  // an ordinary file. A folder is tracked when an entry lies beneath it, so one file makes both
  // "skills/demo" and its parent "skills" tracked.
  std::vector<GitIndexEntry> index{{"skills/demo/SKILL.md", false}, {"README", false}};
  EXPECT_TRUE(index_tracks_folder(index, "skills/demo", NameCase::Exact));
  EXPECT_TRUE(index_tracks_folder(index, "skills", NameCase::Exact));
  // "skills/demo" is a prefix of "skills/demo2" as text, but whole components are compared, so the
  // sibling is not taken for tracked.
  EXPECT_FALSE(index_tracks_folder(index, "skills/demo2", NameCase::Exact));
  // A tracked file in a folder says nothing about a subfolder that has no entry of its own.
  EXPECT_FALSE(index_tracks_folder(index, "skills/demo/deeper", NameCase::Exact));

  std::vector<GitIndexEntry> upper{{"Skills/Demo/x", false}};
  EXPECT_TRUE(index_tracks_folder(upper, "skills/demo", NameCase::Ignore));
  EXPECT_FALSE(index_tracks_folder(upper, "skills/demo", NameCase::Exact));

  std::vector<GitIndexEntry> sparse{{"skills/", true}};
  // The reverse of the file case: the sparse entry hides whatever is below "skills/", so a deeper
  // folder must count as tracked although no entry names it.
  EXPECT_TRUE(index_tracks_folder(sparse, "skills/demo/deeper", NameCase::Exact));
  EXPECT_FALSE(index_tracks_folder(sparse, "other/demo", NameCase::Exact));
  EXPECT_FALSE(index_tracks_folder({}, "skills", NameCase::Exact));
}

TEST(InstallTextTest, ComposedTexts) {
  EXPECT_EQ(install_texts::outcome_text_nothing_installed(std::nullopt),
            "your folder was left as it is and nothing was installed");
  EXPECT_EQ(install_texts::outcome_text_install_complete(std::string("/s/recovery/x")),
            "your folder was left as it is and matches what you reviewed, so the install is "
            "complete; the other copies from this install are saved in /s/recovery/x");
  // With no program names to show, the text falls back to "another program". The underlying error
  // goes in parentheses at the end.
  EXPECT_EQ(install_texts::in_use_message("/r/demo", "", "busy: x"),
            "/r/demo is in use by another program; nothing was changed. Close it (or wait) and "
            "apply the same review again. (busy: x)");
  // The first 21 characters are "/r/demo is in use by " and the other 7 begin the list of names,
  // enough to show that it replaces the fallback.
  EXPECT_EQ(install_texts::in_use_message("/r/demo", "vim, less", "m").substr(0, 28),
            "/r/demo is in use by vim, le");
}

// The pure steps of keeping the current state of an install.
TEST(KeepCurrentStepsTest, CopiesSettlementAndWaitingOperation) {
  // The first flag stands for copies in the transaction folder, the second for copies in the
  // retained folder. The two mixed cases would catch the arguments being swapped.
  EXPECT_EQ(kept_copies_classify(false, false), KeptCopies::None);
  EXPECT_EQ(kept_copies_classify(true, false), KeptCopies::InTransactionFolder);
  EXPECT_EQ(kept_copies_classify(false, true), KeptCopies::InRetainedFolder);
  EXPECT_EQ(kept_copies_classify(true, true), KeptCopies::InBoth);

  struct Row {
    bool matches;
    std::optional<std::string> location;
    OperationPhase phase;
    bool records_skill;
    std::string detail;
  };
  // The four combinations of the two inputs. Whether the folder matches decides the phase and
  // whether the installed skill is recorded; a location changes neither and only adds the clause
  // saying where the other copies are.
  const Row rows[] = {
      {true, std::nullopt, OperationPhase::Complete, true,
       "your folder was left as it is and matches what you reviewed, so the install is complete"},
      {true, std::string("/s/recovery/x"), OperationPhase::Complete, true,
       "your folder was left as it is and matches what you reviewed, so the install is complete; "
       "the other copies from this install are saved in /s/recovery/x"},
      {false, std::nullopt, OperationPhase::RolledBack, false,
       "your folder was left as it is and nothing was installed"},
      {false, std::string("/r/.kestrom-txn-x"), OperationPhase::RolledBack, false,
       "your folder was left as it is and nothing was installed; the other copies from this "
       "install are saved in /r/.kestrom-txn-x"},
  };
  for (const auto& r : rows) {
    const auto s = keep_current_settlement(r.matches, r.location);
    EXPECT_EQ(s.phase, r.phase) << r.detail;
    EXPECT_EQ(s.records_installed_skill, r.records_skill) << r.detail;
    EXPECT_EQ(s.detail, r.detail);
  }

  std::vector<InstallOperation> waiting(2);
  waiting[0].op_id = "a";
  waiting[0].root_path = "/r";
  waiting[0].name = "demo";
  waiting[1].op_id = "b";
  waiting[1].root_path = "/r";
  waiting[1].name = "other";
  // The lookup goes by id alone: "/r/demo" belongs to operation "a", yet asking for "c" finds
  // nothing.
  EXPECT_EQ(waiting_operation_find(waiting, "c", "/r/demo").operation, nullptr);
  auto found = waiting_operation_find(waiting, "b", "/r/other");
  // The result points into the caller's vector, so that vector must outlive it and must not be
  // resized while it is in use.
  EXPECT_EQ(found.operation, &waiting[1]);
  EXPECT_TRUE(found.path_matches);
  // A wrong path does not hide the operation. It is still found by id, and the mismatch is
  // reported separately, so a caller has to check both.
  EXPECT_FALSE(waiting_operation_find(waiting, "b", "/r/demo").path_matches);
}

// Every row of the recovery table, first match winning.
TEST(RecoveryDecideTest, Table) {
  using P = PlacementClass;
  using A = RecoveryAction;
  struct Row {
    // The places are, in order, what was found at the destination, in txn/new and in txn/old. The
    // flags say whether there was a prior version, whether it equals the bundle, and whether a
    // copy of it was retained.
    P d, n, o;
    bool prior, same, retained;
    std::optional<InstallStrategy> strategy;
    A expected;
  };
  const auto two = InstallStrategy::TwoStep;
  const auto pf = InstallStrategy::PerFile;
  // Similar places can lead to different actions. With the bundle at the destination and both txn
  // places absent, the result is Forward if there was no prior version or its copy was retained,
  // and BundleWithoutPrior if a prior version existed but no copy is left. The row with Bundle in
  // the old place and the second flag set restores the prior version, because a prior version
  // equal to the bundle is classed as the bundle. An unrecognised destination beside an old prior
  // copy is Edited for TwoStep but PerFileCheck for PerFile.
  const Row rows[] = {
      {P::Absent, P::Bundle, P::Absent, false, false, false, InstallStrategy::Fresh,
       A::FinishRename},
      {P::Absent, P::Absent, P::Absent, false, false, false, InstallStrategy::Fresh,
       A::RollbackNothingInstalled},
      {P::Absent, P::Bundle, P::Prior, true, false, false, two, A::FinishRename},
      {P::Absent, P::Other, P::Prior, true, false, false, two, A::RestorePrior},
      {P::Absent, P::Absent, P::Bundle, true, true, false, two, A::RestorePrior},
      {P::Absent, P::Bundle, P::Other, true, false, true, two, A::Neither},
      {P::Bundle, P::Absent, P::Absent, false, false, false, two, A::Forward},
      {P::Bundle, P::Absent, P::Absent, true, false, true, two, A::Forward},
      {P::Bundle, P::Absent, P::Prior, true, false, false, two, A::Forward},
      {P::Bundle, P::Prior, P::Absent, true, false, false, InstallStrategy::Exchange,
       A::MoveNewToOldThenForward},
      {P::Bundle, P::Absent, P::Absent, true, false, false, two, A::BundleWithoutPrior},
      {P::Bundle, P::Other, P::Other, true, false, false, two, A::BundleWithoutPrior},
      {P::Prior, P::Bundle, P::Absent, true, false, false, two, A::RollbackUntouched},
      {P::Other, P::Absent, P::Prior, true, false, false, pf, A::PerFileCheck},
      {P::Other, P::Absent, P::Other, true, false, false, pf, A::Neither},
      {P::Other, P::Prior, P::Absent, true, false, false, two, A::MoveNewToOldThenEdited},
      {P::Other, P::Absent, P::Absent, true, false, true, two, A::Edited},
      {P::Other, P::Absent, P::Absent, true, false, false, two, A::Neither},
      {P::Other, P::Bundle, P::Absent, true, false, true, two, A::Neither},
      {P::Other, P::Bundle, P::Absent, true, false, false, two, A::Cancel},
      {P::Other, P::Absent, P::Prior, true, false, false, two, A::Edited},
      {P::Other, P::Bundle, P::Prior, true, false, false, two, A::Neither},
      {P::Other, P::Bundle, P::Absent, false, false, false, InstallStrategy::Fresh, A::Cancel},
      {P::Other, P::Absent, P::Absent, false, false, false, InstallStrategy::Fresh,
       A::EditedIfTxnExists},
      {P::Other, P::Other, P::Absent, false, false, false, InstallStrategy::Fresh, A::Neither},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const auto& r = rows[i];
    // Filled by position, and neighbouring members share a type, so reordering RecoveryFacts would
    // still compile and mix up the facts. The recorded member keeps its default here; the fresh
    // intent rules are covered by the next test.
    RecoveryFacts f{r.d, r.n, r.o, r.prior, r.same, r.retained, r.strategy};
    EXPECT_EQ(recovery_decide(f), r.expected) << "row " << i;
  }
}

// Where a member of an install batch is left when the process stops after each step of the
// batch, and how recovery settles it: by phase alone, or by the digest table, and always to a
// whole folder (the bundle, the prior version, or none) with the person's folder never touched.
// A fresh member's row says "intent" until its last commit.
TEST(RecoveryDecideTest, EveryStateABatchMemberIsLeftInIsSettledWhole) {
  using P = PlacementClass;
  using S = RecoveryStart;
  using A = RecoveryAction;
  struct Row {
    const char* stop;
    OperationPhase phase;
    std::optional<InstallStrategy> strategy;
    S start;
    // For rows decided by digests: the measured places and the action.
    P d = P::Absent, n = P::Absent, o = P::Absent;
    // The defaults let a row settled by phase alone end after its start value.
    bool prior = false;
    A action = A::Neither;
  };
  const auto fresh = InstallStrategy::Fresh;
  const auto exchange = InstallStrategy::Exchange;
  const auto two = InstallStrategy::TwoStep;
  // The recorded phase matters as much as the places. A fresh install with only a whole staged
  // copy is rolled back at intent, because its flush is not proven, but renamed into place at
  // swapping. Likewise an unknown folder at the destination with nothing staged is Cancel at
  // intent, while the table above gives EditedIfTxnExists for it. Intent without a strategy is
  // rolled back unmeasured, and so is swapping with PerFilePrepare, unlike the other strategies at
  // swapping. Retained only has cleanup to finish.
  const Row rows[] = {
      {"over a prior version: intents committed; staging not begun, under way or flushed",
       OperationPhase::Intent,
       {},
       S::RollBackUntouched},
      {"an intent written by an older build, fresh or not",
       OperationPhase::Intent,
       {},
       S::RollBackUntouched},
      {"fresh intent; staging not begun", OperationPhase::Intent, fresh, S::DecideByDigests,
       P::Absent, P::Absent, P::Absent, false, A::RollbackNothingInstalled},
      {"fresh intent; staging cut short", OperationPhase::Intent, fresh, S::DecideByDigests,
       P::Absent, P::Other, P::Absent, false, A::RollbackNothingInstalled},
      {"fresh intent; staged whole, its flush not proven", OperationPhase::Intent, fresh,
       S::DecideByDigests, P::Absent, P::Bundle, P::Absent, false, A::RollbackNothingInstalled},
      {"fresh intent; renamed, txn left or in the trash", OperationPhase::Intent, fresh,
       S::DecideByDigests, P::Bundle, P::Absent, P::Absent, false, A::Forward},
      {"fresh intent; the person's folder appeared, our copy staged", OperationPhase::Intent, fresh,
       S::DecideByDigests, P::Other, P::Bundle, P::Absent, false, A::Cancel},
      {"fresh intent; the person's folder appeared, staging not begun", OperationPhase::Intent,
       fresh, S::DecideByDigests, P::Other, P::Absent, P::Absent, false, A::Cancel},
      {"fresh intent; the person's folder appeared, staging cut short", OperationPhase::Intent,
       fresh, S::DecideByDigests, P::Other, P::Other, P::Absent, false, A::Cancel},
      {"fresh intent with an old copy it never makes", OperationPhase::Intent, fresh,
       S::DecideByDigests, P::Bundle, P::Absent, P::Other, false, A::Neither},
      {"fresh intent naming a prior version", OperationPhase::Intent, fresh, S::DecideByDigests,
       P::Absent, P::Bundle, P::Absent, true, A::Neither},
      {"staged recorded", OperationPhase::Staged, {}, S::RollBackUntouched},
      {"swapping recorded, not renamed", OperationPhase::Swapping, fresh, S::DecideByDigests,
       P::Absent, P::Bundle, P::Absent, false, A::FinishRename},
      {"renamed, flush not done", OperationPhase::Swapping, fresh, S::DecideByDigests, P::Bundle,
       P::Absent, P::Absent, false, A::Forward},
      {"exchanged, txn/new not yet txn/old", OperationPhase::Swapping, exchange, S::DecideByDigests,
       P::Bundle, P::Prior, P::Absent, true, A::MoveNewToOldThenForward},
      {"exchanged and named", OperationPhase::Swapping, exchange, S::DecideByDigests, P::Bundle,
       P::Absent, P::Prior, true, A::Forward},
      {"exchange refused, moved aside", OperationPhase::Swapping, two, S::DecideByDigests,
       P::Absent, P::Bundle, P::Prior, true, A::FinishRename},
      {"swapped over a prior version", OperationPhase::Swapped, exchange, S::DecideByDigests,
       P::Bundle, P::Absent, P::Prior, true, A::Forward},
      {"swapped and retained together", OperationPhase::Retained, fresh, S::FinishCleanup},
      {"txn removed, complete not committed", OperationPhase::Retained, fresh, S::FinishCleanup},
      {"a member rolled back alone before its copy", OperationPhase::Swapping,
       InstallStrategy::PerFilePrepare, S::RollBackUntouched},
  };
  for (const auto& r : rows) {
    // A wrong start ends the test, since it would send the row down the wrong branch below.
    ASSERT_EQ(recovery_start(r.phase, r.strategy), r.start) << r.stop;
    // These rows carry only default places and the default action, so comparing them with
    // recovery_decide would mean nothing.
    if (r.start != S::DecideByDigests) continue;
    // The two false values say that the prior version differs from the bundle and that no copy was
    // retained; the first table covers the cases where either is true.
    RecoveryFacts f{r.d, r.n, r.o, r.prior, false, false, r.strategy};
    // Only a fresh placement's "intent" is decided by digests before "swapping".
    if (r.phase == OperationPhase::Intent) f.recorded = RecoveryFacts::Recorded::FreshIntent;
    EXPECT_EQ(recovery_decide(f), r.action) << r.stop;
  }
}

}  // namespace
}  // namespace kestrom::core
