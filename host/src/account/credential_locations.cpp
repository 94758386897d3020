// Profile credential locations: which store serves a profile's account and its side secrets.
#include "kestrom/host/account/credential_locations.hpp"

#include <fmt/format.h>

#include "account/texts.hpp"
#include "kestrom/host/account/passphrase_vault.hpp"
#include "kestrom/platform/path_entry.hpp"

namespace kestrom::host {

namespace texts = account_texts;

namespace {

// profile.json is a few hundred bytes; anything far larger is not a profile record.
constexpr std::uint64_t kProfileReadLimit = 1 << 20;

std::string folder_entry(std::string_view folder, std::string_view name) {
  if (!folder.empty() && folder.back() == '/') return fmt::format("{}{}", folder, name);
  return fmt::format("{}/{}", folder, name);
}

// Whether profile.json chooses the vault; every read or parse failure means it does not.
bool profile_uses_vault(std::string_view profile_folder) {
  auto read = platform::path_read_file_limited(folder_entry(profile_folder, texts::kProfileFile),
                                               kProfileReadLimit);
  if (!read) return false;
  auto config = profile_config_from_text(read->bytes);
  return config && config->vault && *config->vault == texts::kVaultChoice;
}

std::string side_secret_target(const ProfileContext& context, std::string_view profile_name,
                               std::string_view profile_folder, std::string_view suffix) {
  const std::string scope = profile_credential_scope(context, profile_name, profile_folder);
  return credential_target_name(fmt::format("{}.{}", scope, suffix));
}

}  // namespace

std::unique_ptr<CredentialStore> profile_credential_locations(const ProfileContext& context,
                                                              std::string_view profile_name,
                                                              std::string_view profile_folder) {
  if (profile_uses_vault(profile_folder)) {
    return std::make_unique<PassphraseVault>(folder_entry(profile_folder, kVaultFileName),
                                             std::string(profile_name));
  }
  return std::make_unique<SecretServiceCredentialStore>(
      credential_target_name(profile_credential_scope(context, profile_name, profile_folder)));
}

std::unique_ptr<CredentialStore> profile_secret_store_open(const ProfileContext& context,
                                                           std::string_view profile_name,
                                                           std::string_view profile_folder,
                                                           std::string_view suffix) {
  // Side secrets are not kept while the profile uses the vault.
  if (profile_uses_vault(profile_folder)) return std::make_unique<UnavailableCredentialStore>();
  return profile_credential_target(context, profile_name, profile_folder, suffix);
}

std::unique_ptr<CredentialStore> profile_credential_target(const ProfileContext& context,
                                                           std::string_view profile_name,
                                                           std::string_view profile_folder,
                                                           std::string_view suffix) {
  return std::make_unique<SecretServiceCredentialStore>(
      side_secret_target(context, profile_name, profile_folder, suffix));
}

CredentialStoreState vault_io_error(platform::PlatformError&& error) {
  return CredentialStoreState{CredentialStoreState::Kind::Failed, error.message()};
}

}  // namespace kestrom::host
