// The fresh-start review: when the host refuses a reset or a fresh start because unfinished work
// would be lost, the blocking work is listed, and for each unsent change the person chooses to
// keep a copy of it, to stop sending it, or to keep the whole setup. The choices are applied
// through the host before the caller goes on; a pause made here is resumed in every case.
//
// Calling order: on a recovery_required refusal `fresh_review_summary`; with a state
// `fresh_review_print_items`, then the caller's confirmation; then `fresh_review_keep_copies` and
// the caller's own request; then always `resume_sync_if_paused`; on a failure
// `print_applied_choices` before the failure is returned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_client.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::cli {

enum class FreshWording : std::uint8_t { Reset, FreshStart };

struct FreshReviewChoice {
  contracts::json::Value item;
  std::optional<std::string> copy_root;  // present for a kept copy
  std::string copy_folder;
  bool dont_send = false;
};

struct FreshReviewState {
  std::vector<FreshReviewChoice> choices;
  contracts::json::Value::Array set_aside;
  std::optional<std::string> kept_at;
};

struct AppliedChoices {
  std::vector<std::string> messages;
  bool paused = false;
};

enum class AccountState : std::uint8_t { SignedOut, SignedIn };

// No state: nothing can be decided here, or the person kept the setup.
Result<std::optional<FreshReviewState>, core::LibraryError> fresh_review_summary(
    const core::LibraryError& refusal, AccountState account, FreshWording wording,
    std::int64_t now_unix_seconds);
std::string fresh_review_item_text(const contracts::json::Value& item,
                                   std::int64_t now_unix_seconds);
// True when the reply sets anything aside.
bool print_review_set_aside(const contracts::json::Value& review, FreshWording wording,
                            std::int64_t now_unix_seconds);
void fresh_review_print_items(const FreshReviewState& state, FreshWording wording,
                              std::int64_t now_unix_seconds);
Result<void, core::LibraryError> fresh_review_keep_copies(HostClient& client,
                                                          const FreshReviewState& state,
                                                          AppliedChoices& applied);
void print_applied_choices(const AppliedChoices& applied);
void resume_sync_if_paused(AppliedChoices& applied, HostClient& client);

// The first free "{name}-recovered[-j]" (j up to 99) beside `name` under `root`.
std::optional<std::string> recovered_copy_folder(const std::string& root, const std::string& name);

std::int64_t unix_seconds_now();

// The items whose `engineOwned` is true, and the others, each list in the input order.
struct SplitRoots {
  contracts::json::Value::Array engine_owned;
  contracts::json::Value::Array others;
};
SplitRoots split_engine_owned_roots(const contracts::json::Value::Array& items);
// Some pending, then retained, item of this skill id (a missing id reads as empty) needs the
// person.
bool skill_has_open_item(std::string_view skill_id, const contracts::json::Value::Array& pending,
                         const contracts::json::Value::Array& retained);

}  // namespace kestrom::cli
