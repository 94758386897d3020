// Tests of the sync area: sync error.
#include "kestrom/core/sync_error.hpp"
#include "kestrom/contracts/wire/remote_error.hpp"
#include "sync/sync_internal.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace kestrom::core {
namespace {

// Checks how a sync failure becomes a code, a display line and a text for the user, and how it
// steers a running pass. Tables pair a built error with the answers expected from the free
// functions that classify it, and a loop asks those functions about each row. Other tests follow a
// library or service error into a SyncError and out again, checking that nothing is lost on the
// way. The tests share no state, so they can run in any order.
contracts::RemoteError remote_of(std::string code, std::string message) {
  contracts::RemoteError error;
  error.code = std::move(code);
  error.message = std::move(message);
  return error;
}

// Display and user text are separate expectations because some forms drop their label for the
// user. An unsafe_filesystem error displays as "unsafe filesystem: the root was replaced" but its
// text is only "the root was replaced", while invalid_bundle keeps its label in both.
TEST(SyncError, EveryFormHasItsCodeDisplayAndUserText) {
  struct Case {
    SyncError error;
    const char* code;
    const char* display;
    const char* text;
  };
  // The loop below sees only what is listed here, so a new form needs its own row. Empty messages
  // are deliberate edge cases: the fixed parts stay, giving "network: " with its trailing space
  // and " (not_found)" with its leading one.
  const Case cases[] = {
      {SyncError::invalid_bundle("SKILL.md is missing"), "invalid_bundle",
       "invalid bundle: SKILL.md is missing", "invalid bundle: SKILL.md is missing"},
      {SyncError::unsupported_entry("Remove the link."), "unsupported_entry", "Remove the link.",
       "Remove the link."},
      {SyncError::unsafe_filesystem("the root was replaced"), "unsafe_filesystem",
       "unsafe filesystem: the root was replaced", "the root was replaced"},
      {SyncError::recovery_required("apply interrupted"), "recovery_required",
       "recovery required: apply interrupted", "apply interrupted"},
      {SyncError::hub_history_restored("review needed"), "hub_history_restored",
       "hub history restored: review needed", "review needed"},
      {SyncError::account_required(), "account_required", "sign in to use sync",
       "sign in to use sync"},
      {SyncError::account_mismatch(), "account_mismatch",
       "this belongs to a different account or device",
       "this belongs to a different account or device"},
      {SyncError::busy(), "busy", "sync is busy; try again", "sync is busy; try again"},
      {SyncError::paused(), "paused", "sync is paused", "sync is paused"},
      {SyncError::sign_in_required(), "sign_in_required",
       "sign in again to reconnect; local files and pending changes are kept",
       "sign in again to reconnect; local files and pending changes are kept"},
      {SyncError::protocol("invalid reference"), "protocol_violation",
       "the service response could not be verified: invalid reference",
       "the service response could not be verified: invalid reference"},
      {SyncError::local_conflict("the folder is missing"), "local_conflict",
       "local conflict: the folder is missing", "the folder is missing"},
      {SyncError::unavailable("queue step budget"), "unavailable",
       "temporarily unavailable: queue step budget", "temporarily unavailable: queue step budget"},
      {SyncError::unavailable("the service answered 503"), "unavailable",
       "temporarily unavailable: the service answered 503",
       "temporarily unavailable: the service answered 503"},
      // The service's code is copied as sent, also one this system does not know.
      {SyncError::remote(remote_of("x_y", "Boom")), "x_y", "Boom (x_y)", "Boom (x_y)"},
      {SyncError::remote(remote_of("not_found", "")), "not_found", " (not_found)", " (not_found)"},
      {SyncError::transport(""), "transport_unavailable", "network: ", "network: "},
      {SyncError::transport("connection refused"), "transport_unavailable",
       "network: connection refused", "network: connection refused"},
      // Local: the code by the core error's kind and reason; the bare message whenever the code
      // says more than local_failure.
      {SyncError::local(LibraryError::refused(refusal::kGitCheckout, "m")), "git_checkout",
       "invalid input: m", "m"},
      {SyncError::local(LibraryError::refused(refusal::kSyncedSkill, "m")), "synced_skill",
       "invalid input: m", "m"},
      {SyncError::local(LibraryError::refused(refusal::kRevisionRemoved, "m")), "revision_removed",
       "invalid input: m", "m"},
      {SyncError::local(LibraryError::refused(refusal::kAgentChoicesFull, "m")),
       "agent_choices_full", "invalid input: m", "m"},
      {SyncError::local(LibraryError::refused("other", "m")), "local_failure", "invalid input: m",
       "invalid input: m"},
      {SyncError::local(LibraryError::conflict("m")), "local_conflict", "review is stale: m", "m"},
      {SyncError::local(LibraryError::recovery_required("m")), "recovery_required",
       "recovery required: m", "m"},
      {SyncError::local(LibraryError::busy("m")), "busy", "busy: m", "m"},
      {SyncError::local(LibraryError::input("m")), "local_failure", "invalid input: m",
       "invalid input: m"},
      {SyncError::local(LibraryError::name_taken("m")), "local_failure", "name taken: m",
       "name taken: m"},
      {SyncError::local(LibraryError::unsupported("m")), "local_failure", "unsupported: m",
       "unsupported: m"},
      {SyncError::local(LibraryError::incompatible_state("m")), "local_failure",
       "incompatible state: m", "incompatible state: m"},
      {SyncError::local(LibraryError::sign_in("m")), "local_failure", "sign-in required: m",
       "sign-in required: m"},
      {SyncError::local(LibraryError::internal("m")), "local_failure", "internal error: m",
       "internal error: m"},
  };
  for (const auto& c : cases) {
    // The display string labels a failure because the code cannot identify the row: several rows
    // share local_failure.
    EXPECT_EQ(sync_error_code(c.error), c.code) << c.display;
    EXPECT_EQ(sync_error_display(c.error), c.display);
    EXPECT_EQ(sync_error_text(c.error), c.text) << c.display;
    std::ostringstream out;
    // Streaming must give the display form, not the user text; assertions elsewhere print errors
    // this way, and the label tells the reader which kind failed.
    out << c.error;
    EXPECT_EQ(out.str(), c.display);
  }
}

TEST(SyncError, ALibraryErrorPassesOnUnchanged) {
  const LibraryError core = LibraryError::refused(refusal::kGitCheckout, "in git");
  // Relies on the implicit conversion from LibraryError, which must give the same value as calling
  // SyncError::local.
  const SyncError passed = core;
  ASSERT_EQ(passed.kind(), SyncError::Kind::Local);
  EXPECT_EQ(*passed.library_error(), core);
  EXPECT_EQ(passed, SyncError::local(core));
  // The message is the same and only the refusal reason differs, so this holds only if equality
  // compares the reason too.
  EXPECT_NE(passed, SyncError::local(LibraryError::refused(refusal::kSyncedSkill, "in git")));

  // Mimics a function that returns SyncError but calls one returning LibraryError. The stored
  // result always holds the error, so the early return is taken and the last return only completes
  // the function for the success type.
  auto failed = [&]() -> Result<int, SyncError> {
    Result<int, LibraryError> stored = unexpected(core);
    if (!stored) return as_sync_failure(std::move(stored));
    return *stored;
  }();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), passed);

  contracts::RemoteError remote = remote_of("rate_limited", "slow down");
  // The helper fills only code and message, so the wait is set here to prove that a field outside
  // the code and text is carried as well.
  remote.retry_after_seconds = 30;
  const SyncError carried = SyncError::remote(remote);
  EXPECT_EQ(*carried.remote_error(), remote);
  EXPECT_EQ(carried, SyncError::remote(remote));
  // Changing the local object after carried was built shows two things at once: carried keeps its
  // own 30 instead of following the change to 31, and the wait takes part in equality.
  remote.retry_after_seconds = 31;
  EXPECT_NE(carried, SyncError::remote(remote));
}

// Input and refused differ in kind but read alike, so the kind cannot be told from this text. An
// empty message still yields the whole label, including the space after the colon.
TEST(SyncError, CoreErrorTextSharesOneLabelForInputAndRefused) {
  EXPECT_EQ(core_error_text(LibraryError::refused("x", "bad")), "invalid input: bad");
  EXPECT_EQ(core_error_text(LibraryError::input("bad")), "invalid input: bad");
  EXPECT_EQ(core_error_text(LibraryError::conflict("")), "review is stale: ");
}

// The two answers are independent, so neither can be derived from the other: a local busy error is
// both item-local and pass-ending, a local conflict is only item-local, a transport error only
// ends the pass, and a protocol error is neither.
TEST(SyncError, ItemLocalAndPassEndingForms) {
  struct Case {
    SyncError error;
    bool item_local;
    bool ends_pass;
  };
  // The form matters, not just the code: SyncError::busy() and a wrapped LibraryError::busy both
  // have the code busy, yet only the wrapped one is item-local. Remote codes are matched exactly,
  // so "forbidden" lets the pass go on while "Forbidden" is treated like another remote code and
  // ends it.
  const Case cases[] = {
      {SyncError::invalid_bundle("m"), true, false},
      {SyncError::unsupported_entry("m"), false, false},
      {SyncError::unsafe_filesystem("m"), false, false},
      {SyncError::recovery_required("m"), false, false},
      {SyncError::hub_history_restored("m"), false, true},
      {SyncError::account_required(), false, true},
      {SyncError::account_mismatch(), false, true},
      {SyncError::busy(), false, true},
      {SyncError::paused(), false, true},
      {SyncError::sign_in_required(), false, true},
      {SyncError::protocol("m"), false, false},
      {SyncError::local_conflict("m"), true, false},
      {SyncError::unavailable("m"), false, true},
      {SyncError::remote(remote_of("rate_limited", "m")), false, true},
      {SyncError::remote(remote_of("forbidden", "m")), false, false},
      {SyncError::remote(remote_of("not_found", "m")), false, false},
      {SyncError::remote(remote_of("Forbidden", "m")), false, true},
      {SyncError::transport("m"), false, true},
      {SyncError::local(LibraryError::busy("m")), true, true},
      {SyncError::local(LibraryError::conflict("m")), true, false},
      {SyncError::local(LibraryError::internal("m")), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sync_error_is_item_local(c.error), c.item_local) << c.error;
    EXPECT_EQ(sync_error_ends_pass(c.error), c.ends_pass) << c.error;
  }
}

TEST(SyncError, QueueStoppingCodesAreExact) {
  for (const char* code : {"invalid_grant", "refresh_reused", "unauthenticated",
                           "membership_revoked", "client_upgrade_required"}) {
    EXPECT_TRUE(remote_code_stops_queue(code)) << code;
  }
  // Near misses that a looser match would accept: "upgrade_required" is the tail of a stopping
  // code, the next differs only in case, and the third has a leading space.
  for (const char* code : {"upgrade_required", "Unauthenticated", " invalid_grant", "forbidden"}) {
    EXPECT_FALSE(remote_code_stops_queue(code)) << code;
  }
}

}  // namespace
}  // namespace kestrom::core
