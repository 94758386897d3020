// The engine's handlers of the host: `rpc_dispatch` with its method map, the library claim and
// the account check, review tokens, and the arms of the library, root, setup and recovery
// methods. The program builds one and hands it to serve.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kestrom/contracts/clock.hpp"
#include "kestrom/host/profile.hpp"
#include "kestrom/host/serve.hpp"

namespace kestrom::core {
class SyncClock;
}  // namespace kestrom::core

namespace kestrom::host {

class GitHubTreeFetch;
class GroupPersonalCopies;
class CredentialStore;
class HostCredentials;
class HostedHttpClient;
class PublicInspections;

// The account and device a sign-in belongs to.
struct AccountIdentity {
  std::string account_id;
  std::string device_id;
  friend bool operator==(const AccountIdentity&, const AccountIdentity&) = default;
};

struct EngineHandlersOptions {
  ProfileContext context;
  // The profile's service origin, which the stored sync connection was made for.
  std::string issuer;
  // The signed-in account and device; none when signed out, when the credential store is locked
  // or unreadable.
  std::function<std::optional<AccountIdentity>()> signed_in;
  // The hosted service's client and the signed-in account's credential. With both the host keeps
  // one sync context for the signed-in account (and `signed_in` reads the credential when it is
  // not given); without them every personal-sync method answers that nobody is signed in.
  std::shared_ptr<HostedHttpClient> http;
  std::shared_ptr<HostCredentials> credentials;
  // The sync engine's clock; the system's when none.
  const core::SyncClock* sync_clock = nullptr;
  // Review expiries are told to clients in wall-clock seconds.
  const contracts::Clock* wall_clock = &contracts::system_clock();
  // The account methods (sign-in, sign-out, the vault); none answers them as unknown.
  std::shared_ptr<AccountRequests> account;
  // Called under the engine lock once a sign-in has completed and the engine follows the new
  // account: the personal sync's runtime forgets the accounts it saw signed out here.
  std::function<void(HostState&)> sign_in_completed;
  // Called under the engine lock during sign-out, before the credential is removed.
  std::function<void(HostState&)> engine_sign_out;
  // The GitHub client the update review fetches a tracked repository folder through, and the
  // groups side that makes reviewed personal copies; none answers that they are not available.
  std::shared_ptr<GitHubTreeFetch> github_trees;
  std::shared_ptr<GroupPersonalCopies> group_copies;
  // The public catalogue's inspections, which review.hostedImport installs from.
  std::shared_ptr<PublicInspections> public_inspections;
  // Opens the profile's store of a side secret by its suffix ("github"); the profile's own store
  // (profile_secret_store_open) when none. Tests give a store in memory.
  std::function<std::unique_ptr<CredentialStore>(std::string_view suffix)> secret_store_open;
  // One diagnostic line, without its "host <pid>: " prefix; standard error by default.
  std::function<void(const std::string&)> log;
};

std::shared_ptr<HostHandlers> engine_handlers_make(EngineHandlersOptions options);

}  // namespace kestrom::host
