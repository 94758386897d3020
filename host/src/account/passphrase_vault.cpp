// The passphrase vault. Key derivation and the trial decryption of an unlock run without the lock;
// only the swap of the held key takes it. A write holds the lock from encryption through the
// file's replacement, so concurrent saves land one after the other.
//
// The durability order of a write:
//  1. The record is encrypted under a fresh nonce with the held key.
//  2. The file is replaced through the platform's atomic replace (a 0600 temporary sibling,
//     flushed, renamed over credentials.vault, the folder flushed), so a crash leaves the old
//     vault or the new one, never a mix.
#include "kestrom/host/account/passphrase_vault.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <limits>
#include <vector>

#include "account/argon2_library.hpp"
#include "account/texts.hpp"
#include "kestrom/contracts/base64.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/host/account/credential_locations.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/replace.hpp"

namespace kestrom::host {

namespace texts = account_texts;
namespace json = contracts::json;

namespace {

using StoreKind = CredentialStoreState::Kind;

// Far above any record the account keeps; a larger file is not a vault of ours.
constexpr std::uint64_t kVaultFileLimit = 1 << 20;

// Returns only the error side of a Result, so one helper serves functions with different value
// types.
Unexpected<CredentialStoreState> store_failure(StoreKind kind, std::string detail) {
  return unexpected(CredentialStoreState{kind, std::move(detail)});
}

// The kind is Failed, which lets a caller tell a malformed file from a rejected passphrase:
// vault_open reports the latter as Locked.
Unexpected<CredentialStoreState> damaged(std::string_view reason) {
  return store_failure(StoreKind::Failed, fmt::format(fmt::runtime(texts::kVaultDamaged), reason));
}

// Answers load and write_locked when no key is held. A wrong passphrase has the same kind but its
// own text.
Unexpected<CredentialStoreState> locked() {
  return store_failure(StoreKind::Locked, std::string(texts::kVaultLocked));
}

// A byte buffer that is zeroed over its whole capacity before it is freed.
struct WipedBuffer {
  // The size is fixed here. Growing the vector later would free the old block without wiping it.
  explicit WipedBuffer(std::size_t size) : bytes(size) {}
  ~WipedBuffer() {
    // sodium_memzero is used because a compiler may drop an ordinary memset on memory that is
    // about to be freed. A buffer of size zero has nothing to wipe and is skipped.
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.capacity());
  }
  std::vector<unsigned char> bytes;
};

// Counts UTF-8 code points rather than bytes, so the minimum passphrase length means the same in
// every script. The text is not validated.
std::size_t scalar_value_count(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    // Continuation bytes have the form 10xxxxxx and are skipped. "é" is C3 A9: C3 masks to C0 and
    // counts, A9 masks to 80 and does not, giving 1.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// The members as they stand in the file. Salt, nonce and ciphertext are still base64 text here;
// the salt must stay available in that form because its text, not its bytes, goes into the
// associated data.
struct VaultFile {
  std::string format;
  std::string kdf;
  VaultParameters parameters;
  std::string salt;
  std::string nonce;
  std::string ciphertext;
};

// A missing member, a non-number and a number above 4294967295 all give none. Without the upper
// check the cast would wrap, and 4294967296 would be read as 0.
std::optional<std::uint32_t> u32_member(const json::Value& object, std::string_view name) {
  const json::Value* member = object.find(name);
  if (member == nullptr || !member->is_number()) return std::nullopt;
  const auto value = member->as_u64();
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<std::string> string_member(const json::Value& object, std::string_view name) {
  const json::Value* member = object.find(name);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string(member->as_string());
}

// Checks only that all eight members are present with the right type; there are no defaults for a
// missing one. What the values mean is judged later: the format and kdf in vault_file_read, the
// costs and salt in set_passphrase, the nonce and ciphertext in vault_open.
std::optional<VaultFile> vault_file_parse(std::string_view bytes) {
  auto value = json::value_from_json(bytes);
  if (!value || !value->is_object()) return std::nullopt;
  VaultFile file;
  auto format = string_member(*value, "format");
  auto kdf = string_member(*value, "kdf");
  auto memory = u32_member(*value, "memoryKiB");
  auto passes = u32_member(*value, "passes");
  auto lanes = u32_member(*value, "lanes");
  auto salt = string_member(*value, "salt");
  auto nonce = string_member(*value, "nonce");
  auto ciphertext = string_member(*value, "ciphertext");
  if (!format || !kdf || !memory || !passes || !lanes || !salt || !nonce || !ciphertext) {
    return std::nullopt;
  }
  file.format = std::move(*format);
  file.kdf = std::move(*kdf);
  // Filled by position. The three values have the same type, so a swapped order would still
  // compile and derive a different key.
  file.parameters = VaultParameters{*memory, *passes, *lanes};
  file.salt = std::move(*salt);
  file.nonce = std::move(*nonce);
  file.ciphertext = std::move(*ciphertext);
  return file;
}

// Keys in their written order, two spaces of indent, no final line feed.
std::string vault_file_text(const VaultFile& file) {
  std::string out = "{\n  \"format\": ";
  json::write_json_string(out, file.format);
  out += ",\n  \"kdf\": ";
  json::write_json_string(out, file.kdf);
  // The numbers are written without quotes because u32_member refuses a string when the file is
  // read back.
  out += fmt::format(",\n  \"memoryKiB\": {},\n  \"passes\": {},\n  \"lanes\": {}",
                     file.parameters.memory_kib, file.parameters.passes, file.parameters.lanes);
  out += ",\n  \"salt\": ";
  json::write_json_string(out, file.salt);
  out += ",\n  \"nonce\": ";
  json::write_json_string(out, file.nonce);
  out += ",\n  \"ciphertext\": ";
  json::write_json_string(out, file.ciphertext);
  out += "\n}";
  return out;
}

// None when there is no file.
Result<std::optional<VaultFile>, CredentialStoreState> vault_file_read(const std::string& path) {
  auto read = platform::path_read_file_limited(path, kVaultFileLimit);
  if (!read) {
    // Only "not found" counts as no vault. set_passphrase takes an empty result as leave to create
    // a new file, so any other read error must stay an error or an existing vault could be
    // overwritten.
    if (read.error().is_not_found()) return std::optional<VaultFile>{};
    return unexpected(vault_io_error(std::move(read.error())));
  }
  auto file = vault_file_parse(read->bytes);
  if (!file) return damaged(texts::kVaultUnreadable);
  // vault_associated_data uses the kVaultFormat constant and not the file's own text, so this
  // comparison is what ties the file's format member to the one that is authenticated.
  if (file->format != texts::kVaultFormat || file->kdf != texts::kVaultKdf) {
    return damaged(texts::kVaultUnknownFormat);
  }
  return std::optional<VaultFile>(std::move(*file));
}

// The payload, or none when the vault holds an empty one.
Result<std::optional<SecretBytes>, CredentialStoreState> vault_open(const VaultFile& file,
                                                                    std::string_view profile_name,
                                                                    const VaultKey& key) {
  const auto nonce = contracts::base64_decode_canonical(file.nonce);
  // The decrypt call takes the nonce as a bare pointer without a length, so the size has to be
  // checked before it.
  if (!nonce || nonce->size() != kVaultNonceBytes) return damaged(texts::kVaultNonce);
  const auto sealed = contracts::base64_decode_canonical(file.ciphertext);
  if (!sealed) return damaged(texts::kVaultCiphertext);
  // Rebuilt from the caller's profile name and the file's own costs and salt. A vault copied from
  // another profile, or one with an edited cost, fails to open even with the right key.
  const std::string associated = vault_associated_data(profile_name, file.parameters, file.salt);
  // A text too short to hold the tag fails the authentication like any other change.
  constexpr std::size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
  // The ciphertext includes the 16-byte tag: 40 sealed bytes need room for 24. With the tag alone
  // the payload is empty, and one byte is kept so that data() still points at real storage.
  WipedBuffer plain(sealed->size() > kTag ? sealed->size() - kTag : 1);
  unsigned long long plain_size = 0;
  const int opened =
      sealed->size() < kTag
          ? -1
          : crypto_aead_xchacha20poly1305_ietf_decrypt(
                plain.bytes.data(), &plain_size, nullptr,
                reinterpret_cast<const unsigned char*>(sealed->data()), sealed->size(),
                reinterpret_cast<const unsigned char*>(associated.data()), associated.size(),
                reinterpret_cast<const unsigned char*>(nonce->data()), key.data());
  // Authentication cannot tell a wrong key from altered contents, so both come back as Locked with
  // the same text.
  if (sealed->size() < kTag || opened != 0) {
    return store_failure(StoreKind::Locked, std::string(texts::kVaultWrongPassphrase));
  }
  // An empty payload is what a new vault and a deleted record hold, so load answers it just as it
  // answers a missing file.
  if (plain_size == 0) return std::optional<SecretBytes>{};
  return std::optional<SecretBytes>(SecretBytes(std::string_view(
      reinterpret_cast<const char*>(plain.bytes.data()), static_cast<std::size_t>(plain_size))));
}

}  // namespace

// The range a file's costs must lie in before any derivation: 3 to 16 passes, 64 MiB to 1 GiB of
// memory, 1 to 8 lanes. The ends are included, so 65,536 KiB passes and 65,535 does not.
bool vault_parameters_accepted(const VaultParameters& p) {
  return p.passes >= 3 && p.passes <= 16 && p.memory_kib >= 65'536 && p.memory_kib <= 1'048'576 &&
         p.lanes >= 1 && p.lanes <= 8;
}

// Compares with the default parameters, the same ones a new vault is created with; a single value
// above its default is enough to refuse. Raising the defaults keeps existing vaults usable, while
// lowering one would refuse vaults already written with the higher value.
bool vault_parameters_within_written(const VaultParameters& p) {
  const VaultParameters written;
  return p.memory_kib <= written.memory_kib && p.passes <= written.passes &&
         p.lanes <= written.lanes;
}

// Moving the bytes really copies them, so the source is zeroed by hand to leave a single copy of
// the key. A moved-from key is all zeros and must not be used to encrypt.
VaultKey::VaultKey(VaultKey&& other) noexcept : bytes_(other.bytes_) {
  sodium_memzero(other.bytes_.data(), other.bytes_.size());
}

VaultKey& VaultKey::operator=(VaultKey&& other) noexcept {
  // Without this test a self-move would zero the key it is meant to keep.
  if (this != &other) {
    bytes_ = other.bytes_;
    sodium_memzero(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

VaultKey::~VaultKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

Result<VaultKey, CredentialStoreState> vault_key_derive(std::string_view passphrase,
                                                        std::string_view salt,
                                                        const VaultParameters& parameters) {
  // The library is opened first, so a failure here returns before the passphrase has been copied.
  KESTROM_TRY_ASSIGN(const Argon2Api* argon2, argon2_api());
  // argon2 clears the password it is given (ARGON2_FLAG_CLEAR_PASSWORD), so it gets a copy.
  WipedBuffer password(passphrase.size());
  std::copy(passphrase.begin(), passphrase.end(), password.bytes.begin());
  std::vector<unsigned char> salt_bytes(salt.begin(), salt.end());
  VaultKey key;
  argon2_context context{};
  // Argon2 writes straight into the key's own storage, which leaves no second output buffer to
  // wipe.
  context.out = key.data();
  context.outlen = kVaultKeyBytes;
  context.pwd = password.bytes.data();
  context.pwdlen = static_cast<std::uint32_t>(password.bytes.size());
  context.salt = salt_bytes.data();
  context.saltlen = static_cast<std::uint32_t>(salt_bytes.size());
  context.t_cost = parameters.passes;
  context.m_cost = parameters.memory_kib;
  context.lanes = parameters.lanes;
  // The lane count is part of the hash and changes the key; the thread count only sets how many
  // lanes are computed at once.
  context.threads = parameters.lanes;
  // The version also goes into the hash. Another value would derive another key from the same
  // passphrase, and existing vaults would no longer open.
  context.version = ARGON2_VERSION_13;
  context.flags = ARGON2_FLAG_CLEAR_PASSWORD;
  const int derived = argon2->id_ctx(&context);
  if (derived != ARGON2_OK) {
    // The key's destructor zeroes whatever the failed derivation left in it.
    return store_failure(StoreKind::Failed, argon2->error_message(derived));
  }
  return key;
}

// Encryption and decryption both call this, and the text must match byte for byte. Changing its
// template or the way an argument is formatted makes every vault already on disk fail
// authentication.
std::string vault_associated_data(std::string_view profile_name, const VaultParameters& parameters,
                                  std::string_view salt_text) {
  return fmt::format(fmt::runtime(texts::kVaultAssociatedData),
                     fmt::arg("format", texts::kVaultFormat), fmt::arg("profile", profile_name),
                     fmt::arg("m", parameters.memory_kib), fmt::arg("t", parameters.passes),
                     fmt::arg("p", parameters.lanes), fmt::arg("salt", salt_text));
}

// A missing file gives none even while the vault is locked; Locked is reported only when there is
// something to open. The mutex is held through the decryption, so the key cannot be replaced or
// wiped while it is in use.
Result<std::optional<SecretBytes>, CredentialStoreState> PassphraseVault::load() {
  KESTROM_TRY_ASSIGN(auto file, vault_file_read(path_));
  if (!file) return std::optional<SecretBytes>{};
  std::lock_guard lock(mutex_);
  if (!held_) return locked();
  return vault_open(*file, profile_name_, held_->key);
}

Result<void, CredentialStoreState> PassphraseVault::save(std::string_view payload) {
  std::lock_guard lock(mutex_);
  return write_locked(payload);
}

// Stores an empty payload under the held key instead of removing the file, so the passphrase and
// salt stay valid and exists() remains true. It therefore needs an unlocked vault, unless there is
// no file, which counts as done.
Result<void, CredentialStoreState> PassphraseVault::delete_record() {
  KESTROM_TRY_ASSIGN(auto file, vault_file_read(path_));
  if (!file) return {};
  std::lock_guard lock(mutex_);
  return write_locked({});
}

// The name refers to the mutex: the caller must already hold mutex_, and this method does not take
// it. The file is rebuilt entirely from held_ and the payload; what is on disk is not read.
Result<void, CredentialStoreState> PassphraseVault::write_locked(std::string_view payload) {
  if (!held_) return locked();
  VaultFile file;
  file.format = texts::kVaultFormat;
  file.kdf = texts::kVaultKdf;
  // The costs and salt must be those the held key was derived from, because the next unlock
  // derives the key again from what is written here.
  file.parameters = held_->parameters;
  file.salt = contracts::base64_encode(held_->salt);
  // The key stays the same across saves, so the nonce has to change with each one: repeating a
  // nonce under one key breaks the cipher's protection.
  std::array<std::uint8_t, kVaultNonceBytes> nonce{};
  contracts::system_random().fill(nonce);
  const std::string associated = vault_associated_data(profile_name_, file.parameters, file.salt);
  // Room for the payload plus the tag: 100 bytes become 116. An empty payload still yields 16
  // bytes, which is enough for a later unlock to prove its key.
  std::string sealed(payload.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long sealed_size = 0;
  const int encrypted = crypto_aead_xchacha20poly1305_ietf_encrypt(
      reinterpret_cast<unsigned char*>(sealed.data()), &sealed_size,
      reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
      reinterpret_cast<const unsigned char*>(associated.data()), associated.size(), nullptr,
      nonce.data(), held_->key.data());
  if (encrypted != 0) {
    return store_failure(StoreKind::Failed, std::string(texts::kVaultEncryptionFailed));
  }
  sealed.resize(static_cast<std::size_t>(sealed_size));
  file.nonce = contracts::base64_encode(
      std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
  file.ciphertext = contracts::base64_encode(sealed);
  platform::ReplaceOptions options;
  options.tag = texts::kVaultReplaceTag;
  options.mode = 0600;
  auto replaced = platform::path_replace_file_atomically(path_, vault_file_text(file), options);
  // The key stays held after a failed write, so a save can be tried again without another unlock.
  if (!replaced) return unexpected(vault_io_error(std::move(replaced.error())));
  return {};
}

std::string_view PassphraseVault::backend_name() const { return texts::kVaultName; }

// Creates or unlocks, depending on whether the file exists. Unlock without a file and Create with
// one are refused, so neither a mistyped location nor an existing vault leads to a silent new
// vault.
Result<void, CredentialStoreState> PassphraseVault::set_passphrase(std::string_view passphrase,
                                                                   PassphraseUse use) {
  // Applies to unlocking as well as creating, and comes first, before the file is read or a slow
  // derivation is started.
  if (scalar_value_count(passphrase) < kVaultPassphraseMinimum) {
    return store_failure(StoreKind::Failed, std::string(texts::kVaultShortPassphrase));
  }
  KESTROM_TRY_ASSIGN(auto file, vault_file_read(path_));
  if (!file) {
    if (use == PassphraseUse::Unlock) {
      return store_failure(StoreKind::Unavailable, std::string(texts::kVaultNone));
    }
    std::string salt(kVaultSaltBytes, '\0');
    contracts::system_random().fill(
        std::span(reinterpret_cast<std::uint8_t*>(salt.data()), salt.size()));
    const VaultParameters defaults;
    KESTROM_TRY_ASSIGN(VaultKey key, vault_key_derive(passphrase, salt, defaults));
    // Held from the installation of the key through the first write. That write of an empty
    // payload puts an authenticated text on disk, against which later passphrases are checked.
    std::lock_guard lock(mutex_);
    held_.reset();
    held_.emplace(UnlockedKey{std::move(salt), std::move(key), defaults});
    // Unlocked from here on, even when this first write fails.
    return write_locked({});
  }
  if (use == PassphraseUse::Create) {
    return store_failure(StoreKind::Failed, std::string(texts::kVaultExists));
  }
  // The costs come from the file and are not authenticated until vault_open runs, which needs the
  // key they produce. They must be checked before they are used.
  if (!vault_parameters_accepted(file->parameters)) return damaged(texts::kVaultBadParameters);
  // This vault writes only its defaults: more work asked for than that is an edit, refused before
  // the derivation spends it (a gibibyte and sixteen passes take many seconds).
  if (!vault_parameters_within_written(file->parameters)) {
    return damaged(texts::kVaultExcessiveParameters);
  }
  auto salt = contracts::base64_decode_canonical(file->salt);
  if (!salt || salt->size() != kVaultSaltBytes) return damaged(texts::kVaultSalt);
  KESTROM_TRY_ASSIGN(VaultKey key, vault_key_derive(passphrase, *salt, file->parameters));
  // The opened payload is only the proof that the key is right; it is zeroed as it goes.
  KESTROM_TRY(vault_open(*file, profile_name_, key));
  // Reached only once the key has opened the file. A wrong passphrase returns earlier, so a key
  // that was already held stays in place.
  std::lock_guard lock(mutex_);
  held_.reset();
  held_.emplace(UnlockedKey{std::move(*salt), std::move(key), file->parameters});
  return {};
}

// Tells only that the path exists, not that the file can be read or that the vault is unlocked.
bool PassphraseVault::exists() const { return platform::path_exists(path_); }

bool PassphraseVault::is_unlocked() const {
  std::lock_guard lock(mutex_);
  return held_.has_value();
}

// Needs no passphrase. The key is dropped first, in its own block, so it is gone even if the
// removal fails and the mutex is not held during the file operation.
Result<void, CredentialStoreState> PassphraseVault::reset() {
  {
    std::lock_guard lock(mutex_);
    held_.reset();
  }
  auto removed = platform::path_remove_file(path_);
  // A file that is already gone counts as success, so reset can be repeated.
  if (!removed && !removed.error().is_not_found()) {
    return unexpected(vault_io_error(std::move(removed.error())));
  }
  return {};
}

}  // namespace kestrom::host
