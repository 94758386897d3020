// The passphrase vault: the account's credential record encrypted in the profile folder's
// credentials.vault (format "kestrom.vault.v1"), under a key that Argon2id derives from a
// passphrase the person types. The key lives only in this process: every host starts locked, and
// nothing of the key is ever written. The file binds the profile name, the derivation parameters
// and the salt into every encryption as associated data, so a file opens only for the profile that
// wrote it and with the parameters it states.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kestrom/host/account/credential_store.hpp"

namespace kestrom::host {

inline constexpr std::string_view kVaultFileName = "credentials.vault";
inline constexpr std::size_t kVaultSaltBytes = 16;
inline constexpr std::size_t kVaultKeyBytes = 32;
inline constexpr std::size_t kVaultNonceBytes = 24;
// Counted in Unicode scalar values.
inline constexpr std::size_t kVaultPassphraseMinimum = 12;

struct VaultParameters {
  std::uint32_t memory_kib = 65'536;
  std::uint32_t passes = 3;
  std::uint32_t lanes = 1;
  friend bool operator==(const VaultParameters&, const VaultParameters&) = default;
};

// Whether an existing file's parameters are accepted: passes 3..16, memory 65536..1048576 KiB,
// lanes 1..8.
bool vault_parameters_accepted(const VaultParameters& parameters);
// Whether they ask for no more work than the vault writes (its defaults, the only ones it writes).
bool vault_parameters_within_written(const VaultParameters& parameters);

// A derived key; zeroed whenever it is replaced or dropped.
class VaultKey {
 public:
  VaultKey() = default;
  VaultKey(VaultKey&& other) noexcept;
  VaultKey& operator=(VaultKey&& other) noexcept;
  VaultKey(const VaultKey&) = delete;
  VaultKey& operator=(const VaultKey&) = delete;
  ~VaultKey();

  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }

 private:
  std::array<unsigned char, kVaultKeyBytes> bytes_{};
};

// Argon2id (version 0x13) of the passphrase's bytes with the salt and parameters, 32 bytes out,
// one thread per lane. Its own copy of the passphrase is zeroed after use.
Result<VaultKey, CredentialStoreState> vault_key_derive(std::string_view passphrase,
                                                        std::string_view salt,
                                                        const VaultParameters& parameters);

// The associated data of every encryption: "kestrom.vault.v1\n{profile}\nargon2id m={m} t={t}
// p={p}\n{salt text}".
std::string vault_associated_data(std::string_view profile_name, const VaultParameters& parameters,
                                  std::string_view salt_text);

class PassphraseVault final : public CredentialStore {
 public:
  PassphraseVault(std::string vault_path, std::string profile_name)
      : path_(std::move(vault_path)), profile_name_(std::move(profile_name)) {}

  Result<std::optional<SecretBytes>, CredentialStoreState> load() override;
  Result<void, CredentialStoreState> save(std::string_view payload) override;
  Result<void, CredentialStoreState> delete_record() override;
  std::string_view backend_name() const override;
  // Create makes a new vault with the default parameters and a fresh salt; Unlock derives the
  // key with the file's parameters and keeps it only when it opens the file.
  Result<void, CredentialStoreState> set_passphrase(std::string_view passphrase,
                                                    PassphraseUse use) override;
  bool exists() const override;
  bool is_unlocked() const override;
  bool is_platform() const override { return false; }
  Result<void, CredentialStoreState> reset() override;

  const std::string& path() const { return path_; }
  const std::string& profile_name() const { return profile_name_; }

 private:
  struct UnlockedKey {
    std::string salt;  // 16 bytes
    VaultKey key;
    VaultParameters parameters;
  };
  Result<void, CredentialStoreState> write_locked(std::string_view payload);

  std::string path_;
  std::string profile_name_;
  mutable std::mutex mutex_;
  std::optional<UnlockedKey> held_;
};

}  // namespace kestrom::host
