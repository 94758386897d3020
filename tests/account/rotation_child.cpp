// Rotates the stored credential against the fake over and over until it is killed: the child of
// the session kill test. Arguments: the fake's address and the folder of the store and ledger.
#include <cstdio>

#include "account_support.hpp"
#include "kestrom/host/account/host_credentials.hpp"

int main(int argc, char** argv) {
  namespace host = kestrom::host;
  if (argc != 3) return 2;
  const std::string address = argv[1];
  const std::string folder = argv[2];
  auto store = std::make_shared<kestrom::account_test::FileCredentialStore>(folder + "/store");
  host::HostCredentialsParts parts{.client = kestrom::account_test::loopback_client(address),
                                   .client_id = "oodctuy-rjeq-gpytvap-w8",
                                   .store = store};
  host::HostCredentials credentials(std::move(parts));
  credentials.revocation_ledger_load(folder + "/revocations-pending.json");
  for (;;) {
    const auto account = credentials.signed_in_account_id();
    if (!account) return 3;
    auto rotated = credentials.credentials_refresh({account->account_id, account->device_id});
    if (!rotated) return 4;
  }
}
