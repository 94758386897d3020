// The readiness checks of the guided dialogues and their hint commands.
#include "onboard/setup_checks.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "everyday/library_view.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/lifecycle/text.hpp"
#include "onboard/texts.hpp"
#include "output/terminal_output.hpp"
#include "prompts/terminal_prompts.hpp"
#include "sync/sync_runs.hpp"

namespace kestrom::cli {
namespace {

namespace otexts = onboard_texts;
using contracts::json::Value;
using core::LibraryError;

// Shared by the checks that need a value from the host, and names the missing key in the message.
LibraryError engine_did_not_provide(std::string_view key) {
  return LibraryError::unsupported(
      fmt::format(fmt::runtime(otexts::kEngineDidNotProvide), fmt::arg("key", key)));
}

// Between single quotes, each single quote inside written '"'"': one inert shell word.
std::string quoted_value(std::string_view value) {
  std::string out = "'";
  for (const char c : value) {
    if (c == '\'') {
      // Closes the quoted part, adds the quote inside double quotes and opens a new quoted part,
      // so it's becomes 'it'"'"'s'. An empty value becomes '' and still counts as one argument.
      out += "'\"'\"'";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

// Folder values are shown with what cannot be shown replaced.
std::string shown_text(std::string_view value) {
  std::string out;
  for (const char32_t c : lifecycle::text_scalars(value)) contracts::utf8_append(out, c);
  return out;
}

}  // namespace

// Expired sign-in is reported before a library in use when both hold. The recovery flag is left
// out on purpose of this check, so it also passes for a device that still has to be recovered;
// snapshot_check_ready adds that test.
Result<void, LibraryError> snapshot_account_check(const Value& snapshot) {
  const Value& account = json_member(snapshot, "account");
  if (!member_is_true(account, "signedIn") || member_is_true(account, "signInRequired")) {
    return unexpected(LibraryError::sign_in(std::string(otexts::kSignInExpired)));
  }
  if (member_is_true(snapshot, "libraryInUse")) {
    return unexpected(LibraryError::busy(std::string(otexts::kLibraryInUse)));
  }
  return {};
}

Result<void, LibraryError> snapshot_check_ready(const Value& snapshot) {
  KESTROM_TRY(snapshot_account_check(snapshot));
  if (member_is_true(snapshot, "deviceRecoveryRequired")) {
    return unexpected(LibraryError::recovery_required(std::string(otexts::kRecoveryNeeded)));
  }
  return {};
}

// Records who and what the dialogue started with, for snapshot_fetch_checked to compare against
// later. It accepts a snapshot that asks for device recovery; setup_identity_from_snapshot is the
// variant that refuses one.
Result<SetupIdentity, LibraryError> setup_identity_take(const Value& snapshot) {
  KESTROM_TRY(snapshot_account_check(snapshot));
  const Value& account = json_member(snapshot, "account");
  // The text from this call and the next is dropped; they only make sure that neither id is
  // missing or empty. Otherwise two snapshots both lacking an id could compare as equal later.
  KESTROM_TRY(json_require_str(account, "deviceId"));
  KESTROM_TRY(json_require_str(json_member(account, "account"), "accountId"));
  KESTROM_TRY_ASSIGN(std::string session, json_require_str(snapshot, "session"));
  return SetupIdentity{std::move(session),
                       json_member(json_member(account, "account"), "accountId"),
                       json_member(account, "deviceId")};
}

Result<SetupIdentity, LibraryError> setup_identity_from_snapshot(const Value& snapshot) {
  KESTROM_TRY(snapshot_check_ready(snapshot));
  return setup_identity_take(snapshot);
}

Result<Value, LibraryError> snapshot_fetch_checked(const SetupIdentity& identity,
                                                   HostClient& client) {
  // Comes before the host call, so a paused setup ends without asking the host for anything.
  KESTROM_TRY(setup_paused_check());
  KESTROM_TRY_ASSIGN(Value snapshot, host_call(client, "status.snapshot", Value::object()));
  // Runs before the comparison, so someone who has been signed out gets the sign-in message and
  // not the one about a changed account.
  KESTROM_TRY(snapshot_account_check(snapshot));
  const Value& account = json_member(snapshot, "account");
  // All three must match: a new session, another account or another device each count as a change.
  // A snapshot without a session reads as empty and cannot match an identity from
  // setup_identity_take, which requires a session that is not empty.
  const bool same =
      member_text(snapshot, "session").value_or("") == identity.session &&
      json_member(json_member(account, "account"), "accountId") == identity.account_id &&
      json_member(account, "deviceId") == identity.device_id;
  if (!same) {
    return unexpected(LibraryError::conflict(std::string(otexts::kAccountOrEngineChanged)));
  }
  return snapshot;
}

// Adds the recovery test to snapshot_fetch_checked. The snapshot is fetched anew on each call, so
// callers should use the returned one and not an older copy.
Result<Value, LibraryError> snapshot_fetch_ready(const SetupIdentity& identity,
                                                 HostClient& client) {
  KESTROM_TRY_ASSIGN(Value snapshot, snapshot_fetch_checked(identity, client));
  KESTROM_TRY(snapshot_check_ready(snapshot));
  return snapshot;
}

// Reads a fresh snapshot and does not start a sync. The skill must appear both in the account list
// and in the local list, and each unmet condition ends in the same busy error.
Result<void, LibraryError> skill_sync_verified_check(
    HostClient& client, const SetupIdentity& identity, std::string_view skill_id,
    const std::optional<std::string>& expected_revision) {
  KESTROM_TRY_ASSIGN(const Value snapshot, snapshot_fetch_ready(identity, client));
  const Value& sync = json_member(snapshot, "sync");
  const auto has_id = [&](const Value& item) {
    // Compared as optionals, so an entry without a skillId never matches, not even an empty id.
    return member_text(item, "skillId") == std::optional<std::string>(skill_id);
  };
  const Value::Array& cloud = member_elements(sync, "cloud");
  const Value::Array& skills = member_elements(sync, "skills");
  const auto account = std::find_if(cloud.begin(), cloud.end(), has_id);
  const auto item = std::find_if(skills.begin(), skills.end(), has_id);
  const Value::Array& pending = member_elements(sync, "pending");
  // The two end() tests must stay first, because the later conditions dereference the iterators.
  // Being installed is not enough: with revision A here and revision B current in the account, the
  // skill does not count as synced, and neither does one with an entry still pending.
  bool verified =
      account != cloud.end() && item != skills.end() &&
      member_text(*account, "state") == std::optional<std::string>("active") &&
      member_text(*item, "status") == std::optional<std::string>("installed") &&
      member_is_true(*item, "enabled") &&
      json_member(*item, "installedRevisionId") == json_member(*account, "currentRevisionId") &&
      std::none_of(pending.begin(), pending.end(), has_id);
  // The test above shows only that this computer and the account agree. With an expected revision,
  // they must also agree on that one.
  if (verified && expected_revision) {
    verified = member_text(*item, "installedRevisionId") == expected_revision;
  }
  if (!verified) return unexpected(LibraryError::busy(std::string(otexts::kNotVerifiedAsSynced)));
  return {};
}

// Readiness is checked on both sides of the sync, since the account or session can change while it
// runs. The snapshot returned is the one taken afterwards.
Result<Value, LibraryError> onboard_first_sync(HostClient& client, const SetupIdentity& identity) {
  KESTROM_TRY(snapshot_fetch_ready(identity, client));
  print_line(otexts::kSyncing, TextStyle::Plain);
  KESTROM_TRY(sync_once_until_done(client));
  KESTROM_TRY_ASSIGN(Value snapshot, snapshot_fetch_ready(identity, client));
  const Value& sync = json_member(snapshot, "sync");
  const bool offline = member_is_true(snapshot, "offline");
  const bool paused = member_is_true(sync, "paused");
  const auto failure = member_text(sync, "failureCode");
  // A sync run that returns without error is not yet a success: being offline, being paused or
  // having a failure code each turns it into a busy error that names the reason.
  if (!offline && !paused && !failure) return snapshot;
  // The first reason that holds is the one named.
  const std::string reason = offline  ? std::string(otexts::kReasonOffline)
                             : paused ? std::string(otexts::kReasonPaused)
                                      : failure.value_or(std::string(otexts::kReasonAttention));
  return unexpected(LibraryError::busy(
      fmt::format(fmt::runtime(otexts::kSyncNotCompleted), fmt::arg("reason", reason))));
}

// Syncs again while the account still has skills waiting to arrive, and returns the newest
// snapshot. That snapshot may still show waiting skills, if a pass brought no progress or the
// passes ran out.
Result<Value, LibraryError> print_receiving_status(HostClient& client,
                                                   const SetupIdentity& identity) {
  // Enough for any account; a count that keeps falling cannot hold the setup for ever.
  constexpr int kReceivingPasses = 200;
  KESTROM_TRY_ASSIGN(Value snapshot, snapshot_fetch_ready(identity, client));
  for (int pass = 0; pass < kReceivingPasses; ++pass) {
    const Value& waiting =
        json_member(json_member(json_member(snapshot, "sync"), "receiving"), "waiting");
    const auto count = waiting.is_number() ? waiting.as_u64() : std::nullopt;
    // A missing count, one that is not a number and 0 all mean there is nothing to wait for.
    if (!count || *count == 0) break;
    print_line(fmt::format(fmt::runtime(otexts::kAddingFromAccount),
                           fmt::arg("count", count_noun(*count, "skill", "skills"))),
               TextStyle::Plain);
    KESTROM_TRY(onboard_first_sync(client, identity));
    KESTROM_TRY_ASSIGN(snapshot, snapshot_fetch_ready(identity, client));
    const Value& now =
        json_member(json_member(json_member(snapshot, "sync"), "receiving"), "waiting");
    const auto left = now.is_number() ? now.as_u64() : std::nullopt;
    // Going from 5 to 3 allows another pass, while 3 to 3 or 3 to 4 stops. A count that has
    // disappeared does not stop here but at the test at the top of the next pass.
    if (left && *left >= *count) break;  // no progress
  }
  return snapshot;
}

// Only prints, from the snapshot it is given, and asks the host for nothing. Its parts are
// independent of each other, so several can appear for one snapshot.
void print_account_skill_next_steps(const CommandLine& line, const Value& snapshot) {
  const Value& sync = json_member(snapshot, "sync");
  const Value::Array& skills = member_elements(sync, "skills");
  const Value::Array& cloud = member_elements(sync, "cloud");
  std::uint64_t synced = 0;
  for (const Value& item : skills) {
    const auto status = member_text(item, "status");
    // A pending skill counts as syncing here too, provided that it is enabled and has a local
    // entry.
    if (member_is_true(item, "enabled") && json_member(item, "local").is_object() &&
        (status == std::optional<std::string>("pending") ||
         status == std::optional<std::string>("installed"))) {
      ++synced;
    }
  }
  const bool active_in_account = std::any_of(cloud.begin(), cloud.end(), [](const Value& c) {
    return member_text(c, "state") == std::optional<std::string>("active");
  });
  // When no skill syncs here but the account has an active one, neither message is printed; the
  // lines further down can then explain what is holding a skill back.
  if (synced >= 1) {
    print_line(fmt::format(fmt::runtime(otexts::kSkillsSyncingHere),
                           fmt::arg("count", count_noun(synced, "skill", "skills")),
                           fmt::arg("verb", synced == 1 ? "is" : "are")),
               TextStyle::Success);
  } else if ((skills.empty() && cloud.empty()) || !active_in_account) {
    print_line(otexts::kAccountHasNoSkills, TextStyle::Plain);
  }
  if (auto detail = member_text(json_member(sync, "receiving"), "failureDetail")) {
    print_line(*detail, TextStyle::Warning);
  }
  for (const Value& item : skills) {
    // Keeps only skills that are available, have no local copy, were not excluded and carry a
    // failure code. A skill that is merely available, without a failure, gets no warning.
    if (!json_member(item, "local").is_null() ||
        member_text(item, "status") != std::optional<std::string>("available") ||
        !json_member(item, "excluded").is_null() || !member_text(item, "failureCode")) {
      continue;
    }
    std::string name;
    // The local entry is matched to the account entry by skillId to find its display name. Without
    // a match the name stays empty and the warning is still printed.
    for (const Value& account : cloud) {
      if (json_member(account, "skillId") == json_member(item, "skillId")) {
        name = member_text(account, "displayName").value_or("");
        break;
      }
    }
    print_line(fmt::format(fmt::runtime(otexts::kNotHereYet), fmt::arg("name", name),
                           fmt::arg("detail", member_text(item, "failureDetail").value_or(""))),
               TextStyle::Warning);
    const std::string install =
        fmt::format(fmt::runtime(otexts::kInstallCommand),
                    fmt::arg("id", member_text(item, "skillId").value_or("")));
    print_line(fmt::format(fmt::runtime(otexts::kAddUnderAnotherName),
                           fmt::arg("command", command_with_profile_args(line, install))),
               TextStyle::Plain);
  }
  const auto excluded =
      static_cast<std::uint64_t>(std::count_if(skills.begin(), skills.end(), [](const Value& i) {
        return member_text(i, "excluded").has_value();
      }));
  if (excluded >= 1) {
    print_line(
        fmt::format(fmt::runtime(otexts::kStaysOff),
                    fmt::arg("count", count_noun(excluded, "skill stays", "skills stay")),
                    fmt::arg("them", excluded == 1 ? "it" : "them"),
                    fmt::arg("command", command_with_profile_args(line, "sync start <skill>"))),
        TextStyle::Muted);
  }
}

// Sends only the token and not the content of the review, so the host has to know the review by
// that token. The readiness check comes first, which spares callers a separate one just before
// applying.
Result<Value, LibraryError> onboard_apply_review(HostClient& client, const SetupIdentity& identity,
                                                 const Value& review) {
  KESTROM_TRY(snapshot_fetch_ready(identity, client));
  KESTROM_TRY_ASSIGN(std::string token, json_require_str(review, "reviewToken"));
  Value params = Value::object();
  params.set("reviewToken", Value::string(std::move(token)));
  return host_call(client, "operation.apply", std::move(params));
}

std::uint64_t count_enabled_installed(const Value::Array& entries) {
  return static_cast<std::uint64_t>(
      std::count_if(entries.begin(), entries.end(), [](const Value& e) {
        return member_is_true(e, "enabled") &&
               member_text(e, "status") == std::optional<std::string>("installed");
      }));
}

// Treats an empty string like a missing one, so callers can rely on getting at least one
// character.
Result<std::string, LibraryError> json_require_str(const Value& object, std::string_view key) {
  auto text = member_text(object, key);
  if (!text || text->empty()) return unexpected(engine_did_not_provide(key));
  return std::move(*text);
}

// Repeats the options of the current run, so that a command copied from a hint works on the same
// profile and folders. With profile "work", "sync" becomes kestrom sync --profile 'work'; the
// default profile is left out.
std::string command_with_profile_args(const CommandLine& line, std::string_view command) {
  std::string out = fmt::format("kestrom {}", command);
  if (line.profile != "default") out += " --profile " + quoted_value(line.profile);
  const std::pair<std::string_view, const std::optional<std::string>*> options[] = {
      {"--profile-dir", &line.profile_dir},
      {"--library-home", &line.library_home},
      {"--issuer", &line.issuer},
  };
  // Options that were not given add nothing. The value is made displayable first and quoted last,
  // so the quotes enclose the text exactly as it is printed.
  for (const auto& [name, value] : options) {
    if (*value) out += fmt::format(" {} {}", name, quoted_value(shown_text(**value)));
  }
  return out;
}

}  // namespace kestrom::cli
