// The hosted service's client and the profile's credential for the engine handlers. A file of
// its own: it is what reaches the credential stores, the passphrase vault among them.
#include "account/texts.hpp"
#include "kestrom/contracts/product.hpp"
#include "kestrom/host/account/credential_locations.hpp"
#include "kestrom/host/account/host_credentials.hpp"
#include "kestrom/host/account/hosted_http.hpp"
#include "kestrom/host/dispatch.hpp"

namespace kestrom::host {

void engine_handlers_account_open(EngineHandlersOptions& options, const ProfileLocation& location,
                                  std::function<void(std::string_view)> log) {
  const LoopbackOrigin loopback =
      loopback_issuer_allowed(options.context) ? LoopbackOrigin::Accepted : LoopbackOrigin::Refused;
  auto http = http_agent_new(options.issuer, loopback);
  if (!http) {
    if (log) log(http.error().message);
    return;
  }
  std::shared_ptr<CredentialStore> store =
      profile_credential_locations(options.context, location.name, location.folder);
  auto credentials = std::make_shared<HostCredentials>(HostCredentialsParts{
      .client = *http,
      .client_id = std::string(product::kPublicClientId),
      .store = std::move(store),
      .log = log,
  });
  credentials->revocation_ledger_load(
      (std::filesystem::path(location.folder) / account_texts::kLedgerFile).string());
  options.http = std::move(*http);
  options.credentials = std::move(credentials);
}

}  // namespace kestrom::host
