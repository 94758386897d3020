// Where a profile's secrets live: the account store the host starts with, the store of a side
// secret (the GitHub token) as ordinary operations use it, and the platform entry of a side secret
// that the vault operations clean up whatever the profile chose. Opening never reads, creates or
// unlocks a credential, and never fails: a profile.json that cannot be read means the platform
// store.
#pragma once

#include <memory>
#include <string_view>

#include "kestrom/host/account/credential_store.hpp"
#include "kestrom/host/profile.hpp"
#include "kestrom/platform/error.hpp"

namespace kestrom::host {

// The passphrase vault over the folder's credentials.vault when profile.json has `vault`
// "passphrase" (exactly), else the platform store of the profile's credential scope.
std::unique_ptr<CredentialStore> profile_credential_locations(const ProfileContext& context,
                                                              std::string_view profile_name,
                                                              std::string_view profile_folder);
// The store that does not keep side secrets while the profile uses the vault, else the platform
// store of scope + "." + suffix.
std::unique_ptr<CredentialStore> profile_secret_store_open(const ProfileContext& context,
                                                           std::string_view profile_name,
                                                           std::string_view profile_folder,
                                                           std::string_view suffix);
// The platform store of scope + "." + suffix, without reading profile.json.
std::unique_ptr<CredentialStore> profile_credential_target(const ProfileContext& context,
                                                           std::string_view profile_name,
                                                           std::string_view profile_folder,
                                                           std::string_view suffix);

// A failure of the vault's file as the store state Failed with the file layer's own words.
CredentialStoreState vault_io_error(platform::PlatformError&& error);

}  // namespace kestrom::host
