// The account commands. Every refusal that needs no reply (the interactive commands' --json, an
// unreadable passphrase descriptor, an unconfirmed reset) is made before connecting, so it never
// starts a temporary host.
#include "account/account_commands.hpp"

#include <fmt/format.h>

#include "account/sign_in.hpp"
#include "account/texts.hpp"
#include "account/vault_passphrase.hpp"
#include "dispatch/host_commands.hpp"
#include "everyday/library_view.hpp"
#include "host/host_client.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/host/handshake.hpp"
#include "kestrom/platform/terminal.hpp"
#include "onboard/recovery.hpp"
#include "output/terminal_output.hpp"
#include "prompts/person_input.hpp"

namespace kestrom::cli {
namespace {

namespace texts = account_texts;
using contracts::json::Value;
using core::LibraryError;

// A person's answer, or a token: both fit easily.
constexpr std::size_t kAnswerLimit = 4096;
constexpr std::size_t kTokenLimit = 4096;
// `xdg-open` hands the address to the browser and returns; one that hangs is not waited for.
constexpr std::chrono::seconds kBrowserOpenLimit{20};

// Only a member that member_text finds no text for is replaced; there is no check here for a text
// that is present but empty.
std::string text_or_unknown(const Value& object, std::string_view key) {
  return member_text(object, key).value_or(std::string(texts::kUnknown));
}

// Serves commands that have nothing more to do with the host once the sign-in ends.
// run_auth_login_command connects for itself, because it still needs the client afterwards. The
// request's mode stays at its default unless the caller sets it.
AccountRunResult sign_in_of(const CommandLine& line, SignInRequest request) {
  KESTROM_TRY_ASSIGN(HostClient client, host_connect_for_command(line, ProfileFolderUse::Changes));
  lifecycle::SystemCommandRunner runner(kBrowserOpenLimit);
  return run_sign_in(client, request, runner);
}

}  // namespace

// Everything the request needs, the default device name included, is gathered before the host is
// connected. What follows the sign-in depends on the terminal: either its text is returned with an
// optional hint, or it is printed at once and the next steps go on over the same client.
AccountRunResult run_auth_login_command(const CommandLine& line) {
  if (line.json) return unexpected(LibraryError::input(std::string(texts::kLoginHasNoJson)));
  lifecycle::SystemCommandRunner runner(kBrowserOpenLimit);
  SignInRequest request;
  request.mode = line.device_code ? ApprovalMode::DeviceCode : ApprovalMode::Browser;
  request.browser = line.no_browser ? BrowserOpening::DoNotOpen : BrowserOpening::Open;
  request.device_name = line.device_name ? *line.device_name : default_device_name(runner);
  request.publishing = line.publishing;
  // Decided before the sign-in, because run_sign_in receives the request with this flag, and
  // tested again below so that both act on one answer.
  request.next_steps_follow = terminal_is_interactive();
  KESTROM_TRY_ASSIGN(HostClient client, host_connect_for_command(line, ProfileFolderUse::Changes));
  KESTROM_TRY_ASSIGN(CommandOutput signed_in, run_sign_in(client, request, runner));
  // A stop asked for during the sign-in also ends here: the sign-in's result is still returned,
  // but no further step is started.
  if (!request.next_steps_follow || stop_requested()) {
    // The hint is added only when the host's hello answer announced this capability.
    if (host::welcome_has_capability(client.hello_answer, "sync.receive")) {
      signed_in.text += texts::kAccountSkillsHint;
    }
    return signed_in;
  }
  // On a terminal the next steps follow the sign-in's own lines.
  print_text_block(signed_in.text);
  // The text has just been printed, so it is emptied to keep the returned output from showing it a
  // second time. The rest of the output is returned as run_sign_in left it.
  signed_in.text.clear();
  // A failure here becomes the command's result, although the sign-in is already done and its
  // lines are already on the terminal.
  KESTROM_TRY(print_sign_in_next_steps(line, client));
  return signed_in;
}

AccountRunResult run_auth_upgrade_command(const CommandLine& line) {
  if (line.json) return unexpected(LibraryError::input(std::string(texts::kUpgradeHasNoJson)));
  SignInRequest request;
  request.browser = line.no_browser ? BrowserOpening::DoNotOpen : BrowserOpening::Open;
  // Exactly one scope is asked for: group editing when its flag is set, publishing in every other
  // case.
  request.upgrade_scope = line.group_editing ? "groupEditing" : "publishing";
  return sign_in_of(line, std::move(request));
}

// Turns one `auth.status` reply into one of three texts, while the reply itself is returned
// unchanged as the output's value. The text is finished before the reply is moved, since `account`
// can refer into it.
AccountRunResult run_auth_status_command(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(HostClient client,
                     host_connect_for_command(line, ProfileFolderUse::ReadsOnly));
  KESTROM_TRY_ASSIGN(Value reply, host_call(client, "auth.status", Value::object()));
  const Value& account = json_member(reply, "account");
  const std::string issuer = member_text(reply, "issuer").value_or("");
  std::string text;
  // The order matters: a reason for a locked vault is shown only when the account is not reported
  // as signed in, and plain "not signed in" is what remains when neither member is there.
  if (member_is_true(account, "signedIn")) {
    text = fmt::format(
        fmt::runtime(texts::kStatusSignedIn), fmt::arg("issuer", issuer),
        fmt::arg("name", text_or_unknown(json_member(account, "account"), "displayName")),
        fmt::arg("device", text_or_unknown(account, "deviceId")),
        fmt::arg("vault", text_or_unknown(account, "vault")));
  } else if (auto locked = member_text(account, "vaultLocked")) {
    text = fmt::format(fmt::runtime(texts::kStatusVaultLocked), fmt::arg("issuer", issuer),
                       fmt::arg("reason", *locked));
  } else {
    text = fmt::format(fmt::runtime(texts::kStatusNotSignedIn), fmt::arg("issuer", issuer));
  }
  return CommandOutput{std::move(text), std::move(reply)};
}

// The passphrase comes from the given descriptor or, failing that, from the person. The two are
// read at different moments: the descriptor before connecting, the person only after the host has
// said whether a vault exists.
AccountRunResult run_auth_unlock_command(const CommandLine& line) {
  // A descriptor is read before connecting: a failed read never starts a temporary host.
  std::optional<SecretText> given;
  // The host has not been asked yet, so the read is made as for an existing vault; the real state
  // is found below and is the one sent with the unlock.
  if (line.passphrase_fd) {
    KESTROM_TRY_ASSIGN(SecretText read,
                       read_vault_passphrase(line.passphrase_fd, VaultState::Existing));
    given.emplace(std::move(read));
  }
  KESTROM_TRY_ASSIGN(HostClient client, host_connect_for_command(line, ProfileFolderUse::Changes));
  KESTROM_TRY_ASSIGN(Value status, host_call(client, "auth.status", Value::object()));
  const Value& initialized = json_member(json_member(status, "account"), "vaultInitialized");
  // Only an explicit false means a new vault. With `vaultInitialized` false the state is New; with
  // true, a missing member or a value of another type it is Existing, so an incomplete reply is
  // not taken as leave to create one.
  const VaultState state =
      initialized.is_bool() && !initialized.as_bool() ? VaultState::New : VaultState::Existing;
  // Asked for this late because the prompt depends on the state just worked out.
  if (!given) {
    KESTROM_TRY_ASSIGN(SecretText typed, read_vault_passphrase(std::nullopt, state));
    given.emplace(std::move(typed));
  }
  auto reply = host_vault_unlock(client, given->view(), state);
  // Wiped before the reply is examined, so the failure return below comes after the wipe too. It
  // must stay after the unlock call, which reads the passphrase through a view.
  given->wipe();
  if (!reply) return unexpected(std::move(reply.error()));
  return CommandOutput{
      std::string(state == VaultState::New ? texts::kVaultCreated : texts::kVaultUnlocked),
      std::move(*reply)};
}

// The text is put together from the reply: whether the server confirmed the revocation picks the
// first part, the second is always added, and the third appears only when the host reports that
// the GitHub token was kept.
AccountRunResult run_auth_logout_command(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(HostClient client, host_connect_for_command(line, ProfileFolderUse::Changes));
  KESTROM_TRY_ASSIGN(Value reply, host_call(client, "auth.logout", Value::object()));
  std::string text(member_is_true(reply, "serverRevocationConfirmed") ? texts::kLogoutRevoked
                                                                      : texts::kLogoutLocal);
  text += texts::kLogoutKept;
  if (member_is_true(reply, "githubTokenKept")) text += texts::kLogoutTokenKept;
  return CommandOutput{std::move(text), std::move(reply)};
}

namespace {

// Both vault choices come through here and differ only in the kind sent and the line shown. The
// host's reply is used only for its failure; the value is built here, for example {"vault":
// "platform"}.
AccountRunResult vault_select(const CommandLine& line, std::string_view kind,
                              std::string_view text) {
  KESTROM_TRY_ASSIGN(HostClient client, host_connect_for_command(line, ProfileFolderUse::Changes));
  Value params = Value::object();
  params.set("kind", Value::string(std::string(kind)));
  KESTROM_TRY(host_call(client, "vault.select", std::move(params)));
  Value value = Value::object();
  value.set("vault", Value::string(std::string(kind)));
  return CommandOutput{std::string(text), std::move(value)};
}

}  // namespace

AccountRunResult run_auth_vault_platform_command(const CommandLine& line) {
  return vault_select(line, "platform", texts::kVaultPlatform);
}

AccountRunResult run_auth_vault_passphrase_command(const CommandLine& line) {
  return vault_select(line, "passphrase", texts::kVaultPassphrase);
}

// The question goes to standard error and the answer is read before connecting. A --json run is
// refused first, since this command has no way round the typed answer.
AccountRunResult run_auth_vault_reset_command(const CommandLine& line) {
  if (line.json) return unexpected(LibraryError::input(std::string(texts::kVaultResetHasNoJson)));
  eprint_line(texts::kVaultResetQuestion, TextStyle::Warning);
  auto answer = person_line_read(kAnswerLimit);
  if (!answer) return unexpected(LibraryError::input(answer.error().text()));
  // Blanks around the answer are ignored, but the rest must equal the word exactly, case included.
  if (unicode_space_trimmed(answer->line) != texts::kResetWord) {
    return unexpected(LibraryError::input(std::string(texts::kNotConfirmed)));
  }
  KESTROM_TRY_ASSIGN(HostClient client, host_connect_for_command(line, ProfileFolderUse::Changes));
  Value params = Value::object();
  // The host gets a fixed confirmation text of its own, not what the person typed.
  params.set("confirm", Value::string(std::string(texts::kVaultResetConfirmation)));
  KESTROM_TRY_ASSIGN(Value reply, host_call(client, "vault.reset", std::move(params)));
  return CommandOutput{std::string(texts::kVaultResetDone), std::move(reply)};
}

// The presence of a login in the reply is what decides between the "stored" and "no token" texts.
AccountRunResult run_github_token_status_command(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(HostClient client,
                     host_connect_for_command(line, ProfileFolderUse::ReadsOnly));
  KESTROM_TRY_ASSIGN(Value reply, host_call(client, "github.token.status", Value::object()));
  const auto login = member_text(reply, "login");
  std::string text = login
                         ? fmt::format(fmt::runtime(texts::kTokenStored), fmt::arg("login", *login))
                         : std::string(texts::kNoToken);
  return CommandOutput{std::move(text), std::move(reply)};
}

// The token is read from standard input and checked before connecting, so an unreadable or badly
// encoded one never reaches the host.
AccountRunResult run_github_token_set_command(const CommandLine& line) {
  auto read = platform::standard_input_read_prefix(kTokenLimit);
  if (!read) {
    return unexpected(LibraryError::input(
        fmt::format(fmt::runtime(texts::kTokenRead), fmt::arg("error", read.error().text()))));
  }
  // Moved into a SecretText at once, so that the buffer can be wiped when the request has been
  // built.
  SecretText input(std::move(*read));
  if (!contracts::is_valid_utf8(input.view())) {
    return unexpected(LibraryError::input(
        fmt::format(fmt::runtime(texts::kTokenRead), fmt::arg("error", texts::kNotUtf8))));
  }
  KESTROM_TRY_ASSIGN(HostClient client, host_connect_for_command(line, ProfileFolderUse::Changes));
  Value params = Value::object();
  // Trimming drops the newline that a piped token usually ends with. The trimmed view points into
  // `input`, so the copy has to be made before the wipe on the next line.
  params.set("token", Value::string(std::string(unicode_space_trimmed(input.view()))));
  input.wipe();
  KESTROM_TRY_ASSIGN(Value reply, host_call(client, "github.token.set", std::move(params)));
  std::string text = fmt::format(fmt::runtime(texts::kTokenStoredFor),
                                 fmt::arg("login", text_or_unknown(reply, "login")));
  return CommandOutput{std::move(text), std::move(reply)};
}

// Needs no text of its own choosing: the same line is passed whatever the reply holds.
AccountRunResult run_github_token_clear_command(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(HostClient client, host_connect_for_command(line, ProfileFolderUse::Changes));
  return host_call_with_line(client, "github.token.clear", Value::object(), texts::kTokenRemoved);
}

}  // namespace kestrom::cli
