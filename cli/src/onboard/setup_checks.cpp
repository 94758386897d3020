// The readiness checks of the guided dialogues and their hint commands.
#include "onboard/setup_checks.hpp"

#include <fmt/format.h>

#include "everyday/library_view.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/lifecycle/text.hpp"
#include "onboard/texts.hpp"
#include "prompts/terminal_prompts.hpp"

namespace kestrom::cli {
namespace {

namespace otexts = onboard_texts;
using contracts::json::Value;
using core::LibraryError;

LibraryError engine_did_not_provide(std::string_view key) {
  return LibraryError::unsupported(
      fmt::format(fmt::runtime(otexts::kEngineDidNotProvide), fmt::arg("key", key)));
}

// Between single quotes, each single quote inside written '"'"': one inert shell word.
std::string quoted_value(std::string_view value) {
  std::string out = "'";
  for (const char c : value) {
    if (c == '\'') {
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

Result<SetupIdentity, LibraryError> setup_identity_take(const Value& snapshot) {
  KESTROM_TRY(snapshot_account_check(snapshot));
  const Value& account = json_member(snapshot, "account");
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
  KESTROM_TRY(setup_paused_check());
  KESTROM_TRY_ASSIGN(Value snapshot, host_call(client, "status.snapshot", Value::object()));
  KESTROM_TRY(snapshot_account_check(snapshot));
  const Value& account = json_member(snapshot, "account");
  const bool same =
      member_text(snapshot, "session").value_or("") == identity.session &&
      json_member(json_member(account, "account"), "accountId") == identity.account_id &&
      json_member(account, "deviceId") == identity.device_id;
  if (!same) {
    return unexpected(LibraryError::conflict(std::string(otexts::kAccountOrEngineChanged)));
  }
  return snapshot;
}

Result<Value, LibraryError> snapshot_fetch_ready(const SetupIdentity& identity,
                                                 HostClient& client) {
  KESTROM_TRY_ASSIGN(Value snapshot, snapshot_fetch_checked(identity, client));
  KESTROM_TRY(snapshot_check_ready(snapshot));
  return snapshot;
}

Result<std::string, LibraryError> json_require_str(const Value& object, std::string_view key) {
  auto text = member_text(object, key);
  if (!text || text->empty()) return unexpected(engine_did_not_provide(key));
  return std::move(*text);
}

std::string command_with_profile_args(const CommandLine& line, std::string_view command) {
  std::string out = fmt::format("kestrom {}", command);
  if (line.profile != "default") out += " --profile " + quoted_value(line.profile);
  const std::pair<std::string_view, const std::optional<std::string>*> options[] = {
      {"--profile-dir", &line.profile_dir},
      {"--library-home", &line.library_home},
      {"--issuer", &line.issuer},
  };
  for (const auto& [name, value] : options) {
    if (*value) out += fmt::format(" {} {}", name, quoted_value(shown_text(**value)));
  }
  return out;
}

}  // namespace kestrom::cli
