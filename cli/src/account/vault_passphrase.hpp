// The passphrase of a profile's passphrase vault: read without echo (twice for a new vault) or
// from a descriptor, handed to the host in one `vault.unlock` frame built by hand, and wiped from
// every buffer that held it. Also the name this computer gets in the account's device list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/lifecycle/runner.hpp"

namespace kestrom::cli {

struct HostClient;

// A secret in memory: its whole allocated capacity is overwritten with zeros before it is freed,
// and it is never copied.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe(); }

  std::string_view view() const { return text_; }
  void wipe();

 private:
  std::string text_;
};

// Overwrites the whole capacity of `buffer` with zeros and empties it.
void secret_buffer_wipe(std::string& buffer);

enum class VaultState : std::uint8_t { Existing, New };

// From the terminal without echo (a new vault asks twice and compares), or from a descriptor
// other than 0-2 (one line, no second entry).
Result<SecretText, core::LibraryError> read_vault_passphrase(std::optional<std::int32_t> descriptor,
                                                             VaultState state);

// The `vault.unlock` frame's text, exactly: {"id":N,"method":"vault.unlock","params":{"create":
// true|false,"passphrase":"..."}}. The caller wipes it.
Result<std::string, core::LibraryError> vault_unlock_frame_text(std::uint64_t id,
                                                                std::string_view passphrase,
                                                                VaultState state);
// Sends the frame on the client's connection and reads its reply; every buffer that held the
// passphrase is wiped whatever the outcome.
Result<contracts::json::Value, core::LibraryError> host_vault_unlock(HostClient& client,
                                                                     std::string_view passphrase,
                                                                     VaultState state);

// "kestrom CLI on {host name} (Linux)", at most 100 characters.
std::string default_device_name(lifecycle::CommandRunner& runner);

}  // namespace kestrom::cli
