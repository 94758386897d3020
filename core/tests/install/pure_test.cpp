// The install engine's pure rules: phase texts, names, git index matching, recovery table.
#include <gtest/gtest.h>

#include "kestrom/core/install/destination_name.hpp"
#include "kestrom/core/install/phase.hpp"
#include "kestrom/core/install/recovery_plan.hpp"
#include "kestrom/core/install/texts.hpp"

namespace kestrom::core {
namespace {

TEST(OperationPhaseTest, TextsRoundTripExactly) {
  for (auto p : {OperationPhase::Intent, OperationPhase::Staged, OperationPhase::Swapping,
                 OperationPhase::Swapped, OperationPhase::Retained, OperationPhase::Complete,
                 OperationPhase::RolledBack, OperationPhase::RecoveryRequired}) {
    EXPECT_EQ(phase_from_text_opt(phase_text(p)), p);
  }
  EXPECT_EQ(phase_text(OperationPhase::RolledBack), "rolled_back");
  EXPECT_FALSE(phase_from_text_opt("Complete"));
  EXPECT_FALSE(phase_from_text_opt("rolled-back"));
  EXPECT_FALSE(phase_from_text_opt(" intent"));
  EXPECT_TRUE(phase_is_settled(OperationPhase::Complete));
  EXPECT_FALSE(phase_is_settled(OperationPhase::Retained));
  EXPECT_EQ(strategy_from_text("per_file_prepare"), InstallStrategy::PerFilePrepare);
  EXPECT_FALSE(strategy_from_text("two-step"));
}

TEST(DestinationNameTest, RulesAndMessage) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {[] {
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
    EXPECT_EQ(!destination_name_problem(c.name).has_value(), c.ok) << c.name;
  }
  EXPECT_EQ(*destination_name_problem("a\"b"), "unsupported destination name \"a\\\"b\"");
  EXPECT_EQ(*destination_name_problem("a\tb\x01"), "unsupported destination name \"a\\tb\\u{1}\"");
}

TEST(NamesEqualTest, CaseAndNormalization) {
  EXPECT_TRUE(names_equal("Skills", "skills", true));
  EXPECT_FALSE(names_equal("Skills", "skills", false));
  // U+00C5 against A + U+030A: equal after NFC, with or without case folding.
  EXPECT_TRUE(names_equal("\xC3\x85", "A\xCC\x8A", false));
  EXPECT_TRUE(names_equal("\xC3\x85", "a\xCC\x8A", true));
  EXPECT_FALSE(names_equal("\xC3\x85", "a\xCC\x8A", false));
}

TEST(IndexTracksFolderTest, WholeComponentsSparseAndCase) {
  std::vector<GitIndexEntry> index{{"skills/demo/SKILL.md", false}, {"README", false}};
  EXPECT_TRUE(index_tracks_folder(index, "skills/demo", false));
  EXPECT_TRUE(index_tracks_folder(index, "skills", false));
  EXPECT_FALSE(index_tracks_folder(index, "skills/demo2", false));
  EXPECT_FALSE(index_tracks_folder(index, "skills/demo/deeper", false));

  std::vector<GitIndexEntry> upper{{"Skills/Demo/x", false}};
  EXPECT_TRUE(index_tracks_folder(upper, "skills/demo", true));
  EXPECT_FALSE(index_tracks_folder(upper, "skills/demo", false));

  std::vector<GitIndexEntry> sparse{{"skills/", true}};
  EXPECT_TRUE(index_tracks_folder(sparse, "skills/demo/deeper", false));
  EXPECT_FALSE(index_tracks_folder(sparse, "other/demo", false));
  EXPECT_FALSE(index_tracks_folder({}, "skills", false));
}

TEST(InstallTextTest, ComposedTexts) {
  EXPECT_EQ(install_text::outcome_text_nothing_installed(std::nullopt),
            "your folder was left as it is and nothing was installed");
  EXPECT_EQ(install_text::outcome_text_install_complete(std::string("/s/recovery/x")),
            "your folder was left as it is and matches what you reviewed, so the install is "
            "complete; the other copies from this install are saved in /s/recovery/x");
  EXPECT_EQ(install_text::in_use_message("/r/demo", "", "busy: x"),
            "/r/demo is in use by another program; nothing was changed. Close it (or wait) and "
            "apply the same review again. (busy: x)");
  EXPECT_EQ(install_text::in_use_message("/r/demo", "vim, less", "m").substr(0, 28),
            "/r/demo is in use by vim, le");
}

// Every row of the recovery table, first match winning.
TEST(RecoveryDecideTest, Table) {
  using P = PlacementClass;
  using A = RecoveryAction;
  struct Row {
    P d, n, o;
    bool prior, same, retained;
    std::optional<InstallStrategy> strategy;
    A expected;
  };
  const auto two = InstallStrategy::TwoStep;
  const auto pf = InstallStrategy::PerFile;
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
    RecoveryFacts f{r.d, r.n, r.o, r.prior, r.same, r.retained, r.strategy};
    EXPECT_EQ(recovery_decide(f), r.expected) << "row " << i;
  }
}

}  // namespace
}  // namespace kestrom::core
