/*
 * Obtains the vault passphrase from a descriptor or a terminal prompt, sends it to the host to
 * create or unlock the vault, and builds the default device name. A passphrase is checked for
 * UTF-8 before it is returned, because it later travels as JSON text. host_vault_unlock has the
 * request put together in a plain string, writes it, wipes it and only then reads the reply.
 * secret_buffer_wipe is the shared way to clear both SecretText contents and these temporary
 * buffers.
 */
#include "account/vault_passphrase.hpp"

#include <fmt/format.h>

#include "account/texts.hpp"
#include "everyday/library_view.hpp"
#include "host/host_client.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/host/frames.hpp"
#include "kestrom/platform/process.hpp"
#include "kestrom/platform/terminal.hpp"
#include "prompts/person_input.hpp"

namespace kestrom::cli {
namespace {

namespace texts = account_texts;
using contracts::json::Value;
using core::LibraryError;

// Longer than any passphrase a person types; the host decides what it accepts.
constexpr std::size_t kPassphraseLimit = 64 * 1024;
// Counted in characters, not bytes: 100 characters can take up to 400 bytes of UTF-8.
constexpr std::size_t kDeviceNameLimit = 100;

Result<SecretText, LibraryError> passphrase_prompted(std::string_view prompt) {
  auto line = person_secret_read(prompt, kPassphraseLimit);
  if (!line) {
    return unexpected(LibraryError::input(fmt::format(fmt::runtime(texts::kTerminalRequired),
                                                      fmt::arg("error", line.error().text()))));
  }
  return SecretText(std::move(*line));
}

// The first `limit` characters of UTF-8 text (whole characters only).
std::string first_characters(std::string text, std::size_t limit) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes do not start a character and are not counted. With "añb" and a limit of
    // 2, the bytes at 0 and 1 start characters, the one at 2 is skipped, and the b at 3 is one too
    // many, so the text is cut to 3 bytes: "añ".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen++ == limit) {
      text.resize(i);
      break;
    }
  }
  return text;
}

// A value that is not UTF-8 counts as unset. An empty value is returned as found.
std::optional<std::string> usable_variable(std::string_view name) {
  auto value = platform::environment_variable(name);
  if (!value || !contracts::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace

// The old secret is wiped before its buffer is replaced. The source is wiped as well, since moving
// a short string can leave its characters behind in the object; without the self check an object
// assigned to itself would be erased.
SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

void SecretText::wipe() { secret_buffer_wipe(text_); }

void secret_buffer_wipe(std::string& buffer) {
  // The spare capacity may hold bytes of an earlier, longer content: all of it is cleared.
  buffer.resize(buffer.capacity());
  // Runs between the two size changes: the resize brings the spare capacity within size(), and
  // clear() leaves the string empty but keeps its allocation.
  host::secure_zero_bytes(buffer.data(), buffer.size());
  buffer.clear();
}

namespace {

// The passphrase travels to the host as JSON text, which holds only UTF-8.
Result<void, LibraryError> passphrase_utf8_check(const SecretText& passphrase) {
  if (contracts::is_valid_utf8(passphrase.view())) return {};
  return unexpected(LibraryError::input(std::string(texts::kPassphraseNotUtf8)));
}

}  // namespace

// A descriptor takes precedence over the terminal and is read once, whatever the state. Only a new
// vault typed at a terminal is asked for twice, as a typing slip there would become the
// passphrase.
Result<SecretText, LibraryError> read_vault_passphrase(std::optional<std::int32_t> descriptor,
                                                       VaultState state) {
  if (descriptor) {
    // 0-2 are the terminal's or a pipe's: a passphrase there would be echoed or logged.
    if (*descriptor >= 0 && *descriptor <= 2) {
      return unexpected(LibraryError::input(std::string(texts::kPassphraseFdStandard)));
    }
    auto line = platform::descriptor_read_line(*descriptor, kPassphraseLimit);
    if (!line) {
      return unexpected(LibraryError::input(fmt::format(fmt::runtime(texts::kPassphraseFdRead),
                                                        fmt::arg("fd", *descriptor),
                                                        fmt::arg("error", line.error().text()))));
    }
    SecretText passphrase(std::move(line->line));
    KESTROM_TRY(passphrase_utf8_check(passphrase));
    return passphrase;
  }
  KESTROM_TRY_ASSIGN(
      SecretText first,
      passphrase_prompted(state == VaultState::New ? texts::kNewVaultPrompt : texts::kVaultPrompt));
  // Checked before the repeat prompt, so an unusable passphrase is not typed twice.
  KESTROM_TRY(passphrase_utf8_check(first));
  if (state == VaultState::Existing) return first;
  auto second = person_secret_read(texts::kRepeatPrompt, kPassphraseLimit);
  if (!second) return unexpected(LibraryError::input(second.error().text()));
  const SecretText repeated(std::move(*second));
  // The second entry needs no UTF-8 check of its own: it is accepted only if equal to the first,
  // which has passed.
  if (repeated.view() != first.view()) {
    return unexpected(LibraryError::input(std::string(texts::kPassphrasesDiffer)));
  }
  return first;
}

// Written by hand so that the passphrase stays in buffers this code can wipe. For id 7 and a new
// vault the frame starts {"id":7,"method":"vault.unlock","params":{"create":true. The returned
// text holds the passphrase, and the caller has to wipe it.
Result<std::string, LibraryError> vault_unlock_frame_text(std::uint64_t id,
                                                          std::string_view passphrase,
                                                          VaultState state) {
  std::string encoded;
  encoded.reserve(passphrase.size() * 6 + 128);
  contracts::json::write_json_string(encoded, passphrase);
  std::string frame;
  // The fixed parts, a 20-digit id and "false" come to 91 bytes, so 96 is enough to avoid
  // regrowth. Longer keys or new parameters need a larger number.
  frame.reserve(encoded.size() + 96);
  frame += R"({"id":)";
  frame += std::to_string(id);
  frame += R"(,"method":"vault.unlock","params":{"create":)";
  frame += state == VaultState::New ? "true" : "false";
  frame += R"(,"passphrase":)";
  frame += encoded;
  frame += "}}";
  secret_buffer_wipe(encoded);
  return frame;
}

Result<Value, LibraryError> host_vault_unlock(HostClient& client, std::string_view passphrase,
                                              VaultState state) {
  const std::uint64_t id = client.next_id++;
  auto frame = vault_unlock_frame_text(id, passphrase, state);
  if (!frame) return unexpected(frame.error());
  auto written = host::frame_write_bytes(client.connection, *frame);
  // Comes before the result is examined, so the frame is cleared after a failed write too.
  secret_buffer_wipe(*frame);
  if (!written) {
    return unexpected(LibraryError::busy(fmt::format(fmt::runtime(texts::kHostConnection),
                                                     fmt::arg("error", written.error().message))));
  }
  return read_host_reply(client, id, "vault.unlock");
}

// Tries HOSTNAME, then COMPUTERNAME, then the hostname program, and falls back to a fixed name, so
// it returns a name in every case.
std::string default_device_name(lifecycle::CommandRunner& runner) {
  std::optional<std::string> name = usable_variable("HOSTNAME");
  if (!name) name = usable_variable("COMPUTERNAME");
  if (!name) {
    auto output = runner.run("hostname", {});
    // The runner marks bytes that are not UTF-8 with U+FFFD; such a name is not shown.
    if (output && output->stdout_text.find("\xEF\xBF\xBD") == std::string::npos) {
      // Trimming removes the line break that hostname prints after the name.
      name = std::string(unicode_space_trimmed(output->stdout_text));
    } else {
      name = std::string(texts::kThisComputer);
    }
  }
  // Covers an empty or blank result of the program and also a variable that is set but empty,
  // which ends the search above.
  if (name->empty()) name = std::string(texts::kThisComputer);
  // The limit applies to the finished text. The fixed words take 23 characters, so a computer name
  // of up to 77 fits whole; a longer one first costs the closing system name.
  return first_characters(fmt::format(fmt::runtime(texts::kDeviceName), fmt::arg("name", *name),
                                      fmt::arg("system", texts::kSystemName)),
                          kDeviceNameLimit);
}

}  // namespace kestrom::cli
