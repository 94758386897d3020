// The secret stores of a profile behind one interface: the Secret Service (the system's store on
// Linux, through libsecret), a store that keeps nothing, and an in-memory store for tests. None
// of them ever writes a secret to a plain file: without a Secret Service the platform store
// answers Absent ("no secure storage in this session") and the passphrase vault serves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/host/account/records.hpp"
#include "kestrom/host/host_error.hpp"

namespace kestrom::host {

// The largest record the platform store keeps.
inline constexpr std::size_t kPlatformRecordLimit = 2'560;

// Bytes that held a secret: overwritten with zeros before their memory is released. Moves leave
// the source empty; there is no copy.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string_view bytes);
  // Takes the text over; its buffer is zeroed when this object ends.
  static SecretBytes adopt(std::string&& bytes);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  std::string_view view() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }

 private:
  void wipe();
  std::string bytes_;
};

// Overwrites the text's bytes with zeros (explicit_bzero), then empties it.
void secret_text_wipe(std::string& text);

// "kestromai.host/" followed by the scope; the GitHub token's target adds ".github".
std::string credential_target_name(std::string_view scope);
std::string github_token_target_name(std::string_view scope);

enum class PassphraseUse : std::uint8_t { Unlock, Create };

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored payload, none when nothing is stored, or why the store cannot answer.
  virtual Result<std::optional<SecretBytes>, CredentialStoreState> load() = 0;
  // Replaces the stored payload; a failure leaves the earlier one in place.
  virtual Result<void, CredentialStoreState> save(std::string_view payload) = 0;
  // Removes the payload; nothing stored counts as removed.
  virtual Result<void, CredentialStoreState> delete_record() = 0;
  virtual std::string_view backend_name() const = 0;
  virtual Result<void, CredentialStoreState> set_passphrase(std::string_view passphrase,
                                                            PassphraseUse use) = 0;
  virtual bool exists() const = 0;
  virtual bool is_unlocked() const = 0;
  virtual bool is_platform() const = 0;
  virtual Result<void, CredentialStoreState> reset() = 0;
};

// The Secret Service entry of one target (the backend named "Secret Service"). Holds no state:
// every call asks the service.
class SecretServiceCredentialStore final : public CredentialStore {
 public:
  explicit SecretServiceCredentialStore(std::string target) : target_(std::move(target)) {}

  Result<std::optional<SecretBytes>, CredentialStoreState> load() override;
  Result<void, CredentialStoreState> save(std::string_view payload) override;
  Result<void, CredentialStoreState> delete_record() override;
  std::string_view backend_name() const override;
  Result<void, CredentialStoreState> set_passphrase(std::string_view, PassphraseUse) override;
  bool exists() const override { return true; }
  bool is_unlocked() const override { return false; }
  bool is_platform() const override { return true; }
  Result<void, CredentialStoreState> reset() override { return delete_record(); }

  const std::string& target() const { return target_; }

 private:
  std::string target_;
};

// Keeps nothing; saving is refused.
class UnavailableCredentialStore final : public CredentialStore {
 public:
  Result<std::optional<SecretBytes>, CredentialStoreState> load() override;
  Result<void, CredentialStoreState> save(std::string_view payload) override;
  Result<void, CredentialStoreState> delete_record() override { return {}; }
  std::string_view backend_name() const override;
  Result<void, CredentialStoreState> set_passphrase(std::string_view, PassphraseUse) override;
  bool exists() const override { return true; }
  bool is_unlocked() const override { return false; }
  bool is_platform() const override { return false; }
  Result<void, CredentialStoreState> reset() override { return {}; }
};

// The platform store's behaviour in memory, for unit tests: the same size limit, and failures a
// test queues for the next load, save or delete.
class MemoryCredentialStore final : public CredentialStore {
 public:
  Result<std::optional<SecretBytes>, CredentialStoreState> load() override;
  Result<void, CredentialStoreState> save(std::string_view payload) override;
  Result<void, CredentialStoreState> delete_record() override;
  std::string_view backend_name() const override;
  Result<void, CredentialStoreState> set_passphrase(std::string_view, PassphraseUse) override;
  bool exists() const override { return true; }
  bool is_unlocked() const override { return false; }
  bool is_platform() const override { return true; }
  Result<void, CredentialStoreState> reset() override { return delete_record(); }

  // Test controls.
  void load_failure_set(std::optional<CredentialStoreState> failure);
  // The save after `successes` more successful ones fails with `failure`.
  void save_failure_set(CredentialStoreState failure, int successes = 0);
  void delete_failure_set(std::optional<CredentialStoreState> failure);
  std::optional<std::string> stored_copy() const;
  int saves() const;

 private:
  mutable std::mutex mutex_;
  std::optional<SecretBytes> payload_;
  std::optional<CredentialStoreState> load_failure_;
  std::optional<CredentialStoreState> save_failure_;
  int save_failure_after_ = 0;
  std::optional<CredentialStoreState> delete_failure_;
  int saves_ = 0;
};

// The host error of a store that could not remove the local sign-in: code "secure_storage",
// the state's message followed by "; local sign-in could not be removed".
HostError host_error_secure_storage(const CredentialStoreState& state);

}  // namespace kestrom::host
