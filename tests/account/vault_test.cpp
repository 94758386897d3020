// The passphrase vault on real files: the file's exact form and mode, locking and unlocking, a
// wrong passphrase and another profile's file, the passphrase's length in Unicode scalar values,
// damaged files, and the profile's choice of credential store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "account_support.hpp"
#include "kestrom/host/account/credential_locations.hpp"
#include "kestrom/host/account/passphrase_vault.hpp"

namespace kestrom::account_test {
namespace {

using host::CredentialStoreState;
using host::PassphraseUse;
using host::PassphraseVault;
using Kind = CredentialStoreState::Kind;

// 21 characters, well over the minimum of 12, so failures with it come from something other than
// its length.
constexpr std::string_view kPassphrase = "correct horse battery";

// A file that cannot be opened reads as empty text, so a comparison fails instead of the helper.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void file_write(const std::string& path, std::string_view bytes) {
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // the caller opens it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Finds string members written with one space after the colon, as the vault writes them; numbers
// such as "passes" do not match. A missing key gives an empty string.
std::string member(const std::string& text, const std::string& key) {
  std::smatch found;
  const std::regex pattern("\"" + key + "\": \"([^\"]*)\"");
  return std::regex_search(text, found, pattern) ? found[1].str() : std::string();
}

// Builds the full message around a reason: "nonce" gives "the passphrase vault file is damaged
// (nonce); ...". The tests thereby also check the advice to reset.
std::string damaged(std::string_view reason) {
  return "the passphrase vault file is damaged (" + std::string(reason) +
         "); `kestrom auth vault reset` removes it and you sign in again";
}

TEST(PassphraseVault, WritesItsExactFormAndOpensOnlyWithThePassphraseAndTheProfile) {
  TempFolder folder;
  const std::string path = folder / "credentials.vault";
  PassphraseVault vault(path, "default");
  // Constructing a vault creates no file; the Create call below does.
  EXPECT_FALSE(vault.exists());
  EXPECT_EQ(vault.backend_name(), "passphrase vault");
  ASSERT_TRUE(vault.set_passphrase(kPassphrase, PassphraseUse::Create));
  EXPECT_TRUE(vault.is_unlocked());
  EXPECT_TRUE(vault.exists());
  // The answer has two layers: the outer one says that the load worked, the inner one whether a
  // record is stored. A new vault loads well and holds none.
  auto empty = vault.load();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);

  const std::string created = file_text(path);
  // The whole text has to match, so member order, indentation and the lack of a final newline are
  // all fixed. The salt's 22 characters and "==" are 16 bytes; the nonce's 32 characters without
  // padding are 24 bytes.
  const std::regex form(
      "\\{\n  \"format\": \"kestrom\\.vault\\.v1\",\n  \"kdf\": \"argon2id\",\n  \"memoryKiB\": "
      "65536,\n  \"passes\": 3,\n  \"lanes\": 1,\n  \"salt\": \"[A-Za-z0-9+/]{22}==\",\n  "
      "\"nonce\": \"[A-Za-z0-9+/]{32}\",\n  \"ciphertext\": \"[A-Za-z0-9+/=]+\"\n\\}");
  EXPECT_TRUE(std::regex_match(created, form)) << created;
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask keeps the permission bits and drops the file type. 0600 lets the owner alone read and
  // write.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The associated data joins the format, the profile name, the derivation parameters and the salt
  // as base64 text. Default parameters give m=65536 t=3 p=1. A change to any of these makes the
  // ciphertext fail to open.
  EXPECT_EQ(host::vault_associated_data("default", {}, member(created, "salt")),
            "kestrom.vault.v1\ndefault\nargon2id m=65536 t=3 p=1\n" + member(created, "salt"));

  // The same record is saved twice to show what varies. The salt stays, because the held key was
  // derived from it and a new one would need the passphrase again. The nonce changes with every
  // save, so equal records give different ciphertexts.
  ASSERT_TRUE(vault.save("{\"record\":1}"));
  const std::string first = file_text(path);
  ASSERT_TRUE(vault.save("{\"record\":1}"));
  const std::string second = file_text(path);
  EXPECT_EQ(member(first, "salt"), member(created, "salt"));
  EXPECT_EQ(member(second, "salt"), member(created, "salt"));
  EXPECT_NE(member(first, "nonce"), member(second, "nonce"));
  EXPECT_NE(member(first, "ciphertext"), member(second, "ciphertext"));

  // A new host starts locked.
  PassphraseVault restarted(path, "default");
  EXPECT_FALSE(restarted.is_unlocked());
  auto locked = restarted.load();
  ASSERT_FALSE(locked);
  EXPECT_EQ(host::credential_store_state_message(locked.error()),
            "secure storage is locked: the passphrase vault is locked; run `kestrom auth unlock`");
  // Without the key, saving and deleting are both refused, and the file stays as it was byte for
  // byte.
  ASSERT_FALSE(restarted.save("x"));
  ASSERT_FALSE(restarted.delete_record());
  EXPECT_EQ(file_text(path), second);

  // One character more than the right passphrase. The derived key is simply a different one, so
  // the error cannot tell a wrong passphrase from an altered file.
  auto wrong = restarted.set_passphrase("correct horse battery!", PassphraseUse::Unlock);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), (CredentialStoreState{
                               Kind::Locked, "wrong passphrase, or the vault file was changed"}));
  EXPECT_FALSE(restarted.is_unlocked());

  // The passphrase is right, but the profile name is part of the associated data, so a vault
  // written for "default" does not open as "work".
  PassphraseVault other_profile(path, "work");
  auto foreign = other_profile.set_passphrase(kPassphrase, PassphraseUse::Unlock);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), (CredentialStoreState{
                                 Kind::Locked, "wrong passphrase, or the vault file was changed"}));

  ASSERT_TRUE(restarted.set_passphrase(kPassphrase, PassphraseUse::Unlock));
  auto opened = restarted.load();
  // Both layers are checked before the record is read: the load worked and there is a record.
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ((*opened)->view(), "{\"record\":1}");
  // A wrong passphrase on an unlocked vault keeps the key it holds.
  ASSERT_FALSE(restarted.set_passphrase("correct horse battery!", PassphraseUse::Unlock));
  EXPECT_TRUE(restarted.is_unlocked());

  // A changed ciphertext no longer opens.
  std::string changed = second;
  // 15 is the length of the text searched for, up to and including the value's opening quote, so
  // this is the first character of the ciphertext.
  const auto at = changed.find("\"ciphertext\": \"") + 15;
  // Swapping A and B is sure to change the character and keeps the base64 valid, so the failure
  // comes from opening the ciphertext and not from decoding it.
  changed[at] = changed[at] == 'A' ? 'B' : 'A';
  file_write(path, changed);
  auto tampered = restarted.load();
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().detail, "wrong passphrase, or the vault file was changed");

  // delete keeps the file with an empty payload; reset forgets the key and removes the file.
  ASSERT_TRUE(restarted.delete_record());
  // The delete went through although the stored ciphertext no longer opens: it needs the held key,
  // not the old record.
  EXPECT_TRUE(restarted.exists());
  auto deleted = restarted.load();
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(*deleted);
  ASSERT_TRUE(restarted.reset());
  EXPECT_FALSE(restarted.is_unlocked());
  EXPECT_FALSE(restarted.exists());
  // With the file gone, a second reset, a delete and a load all succeed on a locked vault. The
  // load reports no record instead of a lock, since there is nothing to unlock.
  ASSERT_TRUE(restarted.reset());
  ASSERT_TRUE(restarted.delete_record());
  auto gone = restarted.load();
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST(PassphraseVault, CountsThePassphraseInScalarValuesAndKnowsCreateFromUnlock) {
  TempFolder folder;
  const std::string path = folder / "credentials.vault";
  PassphraseVault vault(path, "default");
  // Eleven scalar values in 22 bytes, then twelve.
  const std::string eleven = "ééééééééééé";
  // Counted in bytes, both would pass, as 22 is already more than 12. Counted in scalar values,
  // eleven is refused and twelve accepted.
  const std::string twelve = eleven + "é";
  // The length is checked before the file: Unlock gets the same message as Create here, though no
  // vault exists yet.
  for (const auto use : {PassphraseUse::Create, PassphraseUse::Unlock}) {
    auto refused = vault.set_passphrase(eleven, use);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              (CredentialStoreState{Kind::Failed, "use a passphrase of at least 12 characters"}));
  }
  // A refused Create leaves no file behind.
  EXPECT_FALSE(vault.exists());
  auto none = vault.set_passphrase(twelve, PassphraseUse::Unlock);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), (CredentialStoreState{Kind::Unavailable,
                                                "no passphrase vault exists yet; create one"}));
  ASSERT_TRUE(vault.set_passphrase(twelve, PassphraseUse::Create));
  // Even the same passphrase cannot create twice, so an existing vault and its record are not
  // overwritten.
  auto again = vault.set_passphrase(twelve, PassphraseUse::Create);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            (CredentialStoreState{Kind::Failed, "a passphrase vault already exists"}));
  // Too short a passphrase is reported as such on an existing vault too, not as a wrong one.
  auto short_unlock = vault.set_passphrase(eleven, PassphraseUse::Unlock);
  ASSERT_FALSE(short_unlock);
  EXPECT_EQ(short_unlock.error().detail, "use a passphrase of at least 12 characters");
}

TEST(PassphraseVault, RefusesDamagedFilesBeforeDerivingAKey) {
  TempFolder folder;
  const std::string path = folder / "credentials.vault";
  const std::string salt = "AAAAAAAAAAAAAAAAAAAAAA==";
  // The parameters are plain ints so that a case can write -1. The unknown member "extra" is
  // tolerated, since files carrying it reach the later checks. Nonce and ciphertext are empty
  // because every case is refused before they matter.
  const auto file = [&](std::string_view format, int memory, int passes, int lanes,
                        std::string_view salt_text) {
    return fmt::format(
        "{{\"format\":\"{}\",\"kdf\":\"argon2id\",\"memoryKiB\":{},\"passes\":{},\"lanes\":{},"
        "\"salt\":\"{}\",\"nonce\":\"\",\"ciphertext\":\"\",\"extra\":true}}",
        format, memory, passes, lanes, salt_text);
  };
  // The reasons follow the order of the checks: JSON and its members, format, bounds, the limit of
  // what the vault writes, then the salt. The bounds are 65536 to 1048576 KiB, 3 to 16 passes and
  // 1 to 8 lanes; the refused values 65535, 1048577, 2, 17, 0 and 9 lie one step outside.
  const struct {
    std::string bytes;
    std::string_view reason;
  } cases[] = {
      {"not json", "unreadable"},
      {"{\"format\":\"kestrom.vault.v1\"}", "unreadable"},
      {file("kestrom.vault.v1", -1, 3, 1, salt), "unreadable"},
      {file("kestrom.vault.v2", 65536, 3, 1, salt), "unknown format"},
      {file("Kestrom.vault.v1", 65536, 3, 1, salt), "unknown format"},
      {file("kestrom.vault.v1", 65536, 2, 1, salt), "unsupported key derivation parameters"},
      {file("kestrom.vault.v1", 65536, 17, 1, salt), "unsupported key derivation parameters"},
      {file("kestrom.vault.v1", 65535, 3, 1, salt), "unsupported key derivation parameters"},
      {file("kestrom.vault.v1", 1048577, 3, 1, salt), "unsupported key derivation parameters"},
      {file("kestrom.vault.v1", 65536, 3, 0, salt), "unsupported key derivation parameters"},
      {file("kestrom.vault.v1", 65536, 3, 9, salt), "unsupported key derivation parameters"},
      // Within those bounds, but more work than the vault ever writes: refused before deriving.
      {file("kestrom.vault.v1", 1048576, 16, 1, salt),
       "key derivation parameters above those kestrom writes"},
      {file("kestrom.vault.v1", 65537, 3, 1, salt),
       "key derivation parameters above those kestrom writes"},
      {file("kestrom.vault.v1", 65536, 4, 1, salt),
       "key derivation parameters above those kestrom writes"},
      {file("kestrom.vault.v1", 65536, 3, 2, salt),
       "key derivation parameters above those kestrom writes"},
      {file("kestrom.vault.v1", 65536, 3, 1, "AAAA"), "salt"},
      {file("kestrom.vault.v1", 65536, 3, 1, "AAAAAAAAAAAAAAAAAAAAAA="), "salt"},
  };
  for (const auto& c : cases) {
    file_write(path, c.bytes);
    // A new vault for each case, so no key or state carries over from the one before.
    PassphraseVault vault(path, "default");
    auto unlocked = vault.set_passphrase(kPassphrase, PassphraseUse::Unlock);
    ASSERT_FALSE(unlocked) << c.bytes;
    EXPECT_EQ(unlocked.error(), (CredentialStoreState{Kind::Failed, damaged(c.reason)})) << c.bytes;
  }
  // Two separate rules: the first takes the whole supported range, the second what the vault
  // itself writes. The largest supported set passes the first and fails the second, so unlocking
  // refuses it.
  EXPECT_TRUE(host::vault_parameters_accepted({65536, 3, 1}));
  EXPECT_TRUE(host::vault_parameters_accepted({1048576, 16, 8}));
  EXPECT_TRUE(host::vault_parameters_within_written({65536, 3, 1}));
  EXPECT_FALSE(host::vault_parameters_within_written({1048576, 16, 8}));

  // A file with a right key but a damaged nonce or ciphertext: damaged on load.
  PassphraseVault vault(path, "default");
  ::unlink(path.c_str());
  // The unlink has to come first: the last damaged case is still at this path, and Create refuses
  // an existing file.
  ASSERT_TRUE(vault.set_passphrase(kPassphrase, PassphraseUse::Create));
  const std::string good = file_text(path);
  const std::string nonce = member(good, "nonce");
  const std::string ciphertext = member(good, "ciphertext");
  std::string bad_nonce = good;
  // "AAAA" is valid base64 but decodes to 3 bytes instead of 24. The vault stays unlocked, and
  // load reads the file again, so it meets the damage.
  bad_nonce.replace(bad_nonce.find(nonce), nonce.size(), "AAAA");
  file_write(path, bad_nonce);
  auto nonce_load = vault.load();
  ASSERT_FALSE(nonce_load);
  EXPECT_EQ(nonce_load.error().detail, damaged("nonce"));
  std::string bad_ciphertext = good;
  // "A===" does not decode at all, so it is reported as damage. The altered character in the first
  // test still decoded and gave the wrong-passphrase message.
  bad_ciphertext.replace(bad_ciphertext.find(ciphertext), ciphertext.size(), "A===");
  file_write(path, bad_ciphertext);
  auto ciphertext_load = vault.load();
  ASSERT_FALSE(ciphertext_load);
  EXPECT_EQ(ciphertext_load.error().detail, damaged("ciphertext"));
}

// Two digits a byte, leading zeros kept, so 32 bytes give 64 characters in the form the command
// prints.
std::string key_hex(const host::VaultKey& key) {
  std::string out;
  for (std::size_t i = 0; i < host::kVaultKeyBytes; ++i)
    out += fmt::format("{:02x}", key.data()[i]);
  return out;
}

TEST(PassphraseVault, DerivesTheKeysOfTheArgon2CommandOverOneAndSeveralLanes) {
  // `argon2 saltsaltsaltsalt -id -t 3 -k 65536 -p {1,2} -l 32 -r` of the passphrase.
  auto one_lane = host::vault_key_derive(kPassphrase, "saltsaltsaltsalt", {65536, 3, 1});
  ASSERT_TRUE(one_lane);
  EXPECT_EQ(key_hex(*one_lane), "c207f4b273a40c6daff4e4e09549029df281e1acf9e5817a89284d6a7a345309");
  // The lane count alone differs, and the key is entirely different. An implementation that
  // ignored lanes would match the first value and fail this one.
  auto two_lanes = host::vault_key_derive(kPassphrase, "saltsaltsaltsalt", {65536, 3, 2});
  ASSERT_TRUE(two_lanes);
  EXPECT_EQ(key_hex(*two_lanes),
            "a0b6c4b219a2ad2b41bc01dcb72951a3a467824a867dbc515f8c38570626db85");
}

TEST(PassphraseVault, KeysAreZeroedWhenMovedOrDropped) {
  host::VaultKey key;
  // A non-zero fill, so zeros found later can only come from the move.
  std::fill(key.data(), key.data() + host::kVaultKeyBytes, 0x5A);
  host::VaultKey moved = std::move(key);
  // Reading the moved-from key is intended: its 32 bytes must still be readable and all be zero,
  // so the move leaves no second copy.
  EXPECT_EQ(std::count(key.data(), key.data() + host::kVaultKeyBytes, 0), 32);
  EXPECT_EQ(std::count(moved.data(), moved.data() + host::kVaultKeyBytes, 0x5A), 32);
}

TEST(ProfileCredentialLocations, FollowTheProfilesChoiceOfStore) {
  TempFolder folder;
  host::ProfileContext context;
  // The expected targets are built from this scope, so the test does not repeat how it is derived.
  const auto scope = host::profile_credential_scope(context, "default", folder.path());
  // For any other kind of store this returns a sentence, so a wrong choice shows up in the failed
  // comparison instead of as a null pointer.
  const auto platform_target = [](const std::unique_ptr<host::CredentialStore>& store) {
    auto* platform = dynamic_cast<host::SecretServiceCredentialStore*>(store.get());
    return platform != nullptr ? platform->target() : std::string("not the platform store");
  };
  // No profile.json, then values that are not the vault's, then the vault.
  EXPECT_EQ(platform_target(host::profile_credential_locations(context, "default", folder.path())),
            "kestromai.host/" + scope);
  // A named secret gets the profile's target with "." and its name added, which keeps it apart
  // from the account's credential.
  EXPECT_EQ(
      platform_target(host::profile_secret_store_open(context, "default", folder.path(), "github")),
      "kestromai.host/" + scope + ".github");
  // The value must match exactly: "Passphrase" with a capital and "vault" keep the platform store,
  // and so does a file that is not JSON.
  for (const std::string_view text :
       {"{\"issuer\":\"https://a.example\",\"vault\":\"Passphrase\"}",
        "{\"issuer\":\"https://a.example\",\"vault\":\"vault\"}", "{not json"}) {
    file_write(folder / "profile.json", text);
    EXPECT_EQ(
        platform_target(host::profile_credential_locations(context, "default", folder.path())),
        "kestromai.host/" + scope)
        << text;
  }
  file_write(folder / "profile.json",
             "{\"issuer\":\"https://a.example\",\"vault\":\"passphrase\"}");
  auto account = host::profile_credential_locations(context, "default", folder.path());
  // A borrowed pointer into account, which has to stay alive until the last use below.
  auto* vault = dynamic_cast<PassphraseVault*>(account.get());
  ASSERT_NE(vault, nullptr);
  EXPECT_EQ(vault->path(), folder / "credentials.vault");
  EXPECT_EQ(vault->profile_name(), "default");
  EXPECT_FALSE(vault->is_unlocked());
  // Choosing the vault creates no file; that is left to setting a passphrase.
  EXPECT_FALSE(vault->exists());
  // With the vault chosen, opening a named secret gives a store whose backend is "unavailable",
  // while profile_credential_target still returns the platform store under that name.
  auto side = host::profile_secret_store_open(context, "default", folder.path(), "github");
  EXPECT_EQ(side->backend_name(), "unavailable");
  EXPECT_EQ(
      platform_target(host::profile_credential_target(context, "default", folder.path(), "github")),
      "kestromai.host/" + scope + ".github");

  // An unreadable vault file is a file failure in the platform's words, not "no vault".
  ::mkdir((folder / "credentials.vault").c_str(), 0700);
  // A directory stands at the vault's path, so something exists there that cannot be read as a
  // file. The kind must be Failed, since Unavailable would invite the user to create a vault.
  auto unlocked = vault->set_passphrase(kPassphrase, PassphraseUse::Unlock);
  ASSERT_FALSE(unlocked);
  EXPECT_EQ(unlocked.error().kind, Kind::Failed);
  EXPECT_NE(unlocked.error().detail.find("credentials.vault"), std::string::npos)
      << unlocked.error().detail;
}

}  // namespace
}  // namespace kestrom::account_test
