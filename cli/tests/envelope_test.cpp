// The failure contract of the command line: kinds, codes, exit statuses, chosen stops, envelopes.
#include <gtest/gtest.h>

#include "front/cli_error.hpp"
#include "front/envelope.hpp"
#include "front/envelope_slots.hpp"

namespace kestrom::cli {
namespace {

using contracts::json::Value;
using core::LibraryError;
using core::LibraryErrorKind;

// Pins the mapping from error kind to code and exit status, and compares success and failure
// envelopes as whole strings. A failure envelope is built from the error passed in plus two stored
// values, the last host error and the recorded change, which outlive the call that set them. The
// fixture therefore empties both stores after each test; otherwise a value left by one test would
// fill `host` or `recorded` in the next.
class Envelope : public ::testing::Test {
 protected:
  void TearDown() override {
    last_host_error_clear();
    recorded_change_store(Value());
  }
};

TEST_F(Envelope, KindsKeepTheirCodesAndStatuses) {
  struct Case {
    LibraryError error;
    std::string code;
    int status;
  };
  // Several kinds share status 2, and `name_taken` differs from `invalid_input` by its code alone,
  // so a caller needs both values to tell them apart. The code need not echo the kind: a conflict
  // reads `review_stale`.
  const Case cases[] = {
      {LibraryError::input("m"), "invalid_input", 2},
      {LibraryError::refused("why", "m"), "invalid_input", 2},
      {LibraryError::conflict("m"), "review_stale", 3},
      {LibraryError::name_taken("m"), "name_taken", 2},
      {LibraryError::recovery_required("m"), "recovery_required", 4},
      {LibraryError::busy("m"), "busy", 5},
      {LibraryError::unsupported("m"), "unsupported", 6},
      {LibraryError::incompatible_state("m"), "incompatible_state", 7},
      {LibraryError::sign_in("m"), "sign_in_required", 8},
      {LibraryError::internal("m"), "internal", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cli_error_code(c.error.kind()), c.code);
    EXPECT_EQ(cli_exit_status(c.error.kind()), c.status);
  }
  // The prefix belongs to internal errors in text mode; a busy error passes its message through
  // unchanged.
  EXPECT_EQ(cli_error_message(LibraryError::internal("disk")), "something went wrong: disk");
  EXPECT_EQ(cli_error_message(LibraryError::busy("held")), "held");
  EXPECT_EQ(version_banner(), "kestrom 0.2.36 (engine preview)\n");
  EXPECT_EQ(version_banner().size(), 32u);
}

// The stops a person chooses keep the codes and statuses of their kinds; only text mode differs.
TEST_F(Envelope, ChosenStopsCarryTheirKinds) {
  // Comparing the whole error also fixes the message, while `stop` is kept beside it.
  const CommandFailure cancelled = command_failure_sign_in_cancelled();
  EXPECT_EQ(cancelled.stop, CommandStop::SignInCancelled);
  EXPECT_EQ(cancelled.error, core::LibraryError::sign_in("sign-in cancelled"));
  EXPECT_EQ(cli_exit_status(cancelled.error.kind()), 8);
  const CommandFailure paused = command_failure_setup_paused();
  EXPECT_EQ(paused.stop, CommandStop::SetupPaused);
  EXPECT_EQ(paused.error, core::LibraryError::input("Setup paused. Completed work is kept; run "
                                                    "`kestrom onboard` again to continue."));
  EXPECT_EQ(cli_exit_status(paused.error.kind()), 2);
}

TEST_F(Envelope, FailureEnvelopeIsOneSortedLine) {
  // Missing host and recorded values are written as null, not left out, so the set of keys stays
  // the same.
  EXPECT_EQ(failure_envelope_text(LibraryError::input("--name needs a value")),
            R"({"error":{"code":"invalid_input","host":null,"message":"--name needs a value",)"
            R"("recorded":null},"ok":false,"schema":"kestrom.cli.preview.v0"})"
            "\n");
  // The envelope carries the bare message, without the text-mode prefix.
  EXPECT_EQ(failure_envelope_text(LibraryError::internal("disk")),
            R"({"error":{"code":"internal","host":null,"message":"disk","recorded":null},)"
            R"("ok":false,"schema":"kestrom.cli.preview.v0"})"
            "\n");
}

TEST_F(Envelope, SuccessEnvelopeSortsTheResult) {
  // The keys are set out of order on purpose: `version` goes in first but `preview` is printed
  // first. The text half of the output does not reach the envelope.
  Value result = Value::object();
  result.set("version", Value::string("0.2.36"));
  result.set("preview", Value::boolean(true));
  EXPECT_EQ(success_envelope_text(CommandOutput{"ignored", result}),
            R"({"ok":true,"result":{"preview":true,"version":"0.2.36"},)"
            R"("schema":"kestrom.cli.preview.v0"})"
            "\n");
}

TEST_F(Envelope, HostErrorAndRecordedChangeAreReported) {
  Value host = Value::object();
  host.set("code", Value::string("busy"));
  last_host_error_store(host);
  Value recorded = Value::object();
  recorded.set("confirmed", Value::boolean(true));
  recorded_change_store(recorded);
  EXPECT_EQ(failure_envelope_text(LibraryError::busy("x")),
            R"({"error":{"code":"busy","host":{"code":"busy"},"message":"x",)"
            R"("recorded":{"confirmed":true}},"ok":false,"schema":"kestrom.cli.preview.v0"})"
            "\n");
}

TEST_F(Envelope, ToleratedHostFailureLeavesNoStaleError) {
  // A host call failed and the command went on; a later, unrelated failure must not carry it.
  Value host = Value::object();
  host.set("code", Value::string("engine_switching"));
  last_host_error_store(host);
  last_host_error_clear();
  EXPECT_NE(failure_envelope_text(LibraryError::input("later")).find(R"("host":null)"),
            std::string::npos);
  // The store itself must read as null too, not merely be skipped by the envelope.
  EXPECT_TRUE(last_host_error_copy().is_null());
}

}  // namespace
}  // namespace kestrom::cli
