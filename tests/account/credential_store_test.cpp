// The credential stores: target names, the size limit, the store that keeps nothing, the
// Secret Service's absence without a session bus, and a real Secret Service (gnome-keyring on a
// private session bus) saving, reading and deleting a record.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "account_support.hpp"
#include "kestrom/host/account/credential_store.hpp"

namespace kestrom::account_test {
namespace {

using host::CredentialStoreState;

TEST(CredentialStores, TargetsAndTheStoreThatKeepsNothing) {
  EXPECT_EQ(host::credential_target_name("default"), "kestromai.host/default");
  EXPECT_EQ(host::github_token_target_name("default"), "kestromai.host/default.github");
  host::UnavailableCredentialStore none;
  EXPECT_TRUE(none.exists());
  EXPECT_FALSE(none.is_unlocked());
  EXPECT_FALSE(none.is_platform());
  EXPECT_EQ(none.backend_name(), "unavailable");
  ASSERT_TRUE(none.load());
  EXPECT_FALSE(*none.load());
  EXPECT_TRUE(none.delete_record());
  auto saved = none.save("x");
  ASSERT_FALSE(saved);
  EXPECT_EQ(host::credential_store_state_message(saved.error()),
            "secure storage is unavailable: no secure credential storage is available in this "
            "build");
  EXPECT_EQ(host::SecretServiceCredentialStore("t").backend_name(), "Secret Service");
  auto passphrase =
      host::SecretServiceCredentialStore("t").set_passphrase("p", host::PassphraseUse::Create);
  ASSERT_FALSE(passphrase);
  EXPECT_EQ(passphrase.error().detail, "this credential store has no passphrase");
  EXPECT_EQ(host::credential_store_state_debug({CredentialStoreState::Kind::Failed, "a \"b\\"}),
            "Failed(\"a \\\"b\\\\\")");
  const auto error = host::host_error_secure_storage({CredentialStoreState::Kind::Locked, "x"});
  EXPECT_EQ(error.code, "secure_storage");
  EXPECT_EQ(error.message, "secure storage is locked: x; local sign-in could not be removed");
}

TEST(CredentialStores, KeepAtMostTheLimitAndTheOldValueOnARefusal) {
  host::MemoryCredentialStore store;
  const std::string full(2'560, 'x');
  ASSERT_TRUE(store.save(full));
  auto over = store.save(std::string(2'561, 'y'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().detail, "credential record too large");
  EXPECT_EQ(store.stored_copy(), full);
  ASSERT_TRUE(store.save(""));
  EXPECT_EQ(store.stored_copy(), "");
}

TEST(CredentialStores, SecretBytesAreZeroedBeforeTheirMemoryIsReleased) {
  std::string text = "a-token-of-forty-characters-0123456789ab";
  const char* buffer = text.data();
  host::SecretBytes bytes = host::SecretBytes::adopt(std::move(text));
  ASSERT_EQ(bytes.view().data(), buffer);
  host::SecretBytes moved = std::move(bytes);
  EXPECT_EQ(bytes.size(), 0u);
  std::string wiped = "secret-text-longer-than-the-small-buffer";
  const char* wiped_buffer = wiped.data();
  host::secret_text_wipe(wiped);
  EXPECT_TRUE(wiped.empty());
  // The buffer is still the string's own (cleared, not freed): its bytes are zeros.
  EXPECT_EQ(std::string(wiped_buffer, 8), std::string(8, '\0'));
}

TEST(SecretService, IsAbsentWithoutASessionBus) {
  if (std::getenv("KESTROM_SECRET_SERVICE_INNER") != nullptr) GTEST_SKIP() << "inner run";
  TempFolder runtime;
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("DISPLAY");
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  host::SecretServiceCredentialStore store(host::credential_target_name("absent-test"));
  auto loaded = store.load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, CredentialStoreState::Kind::Absent);
  EXPECT_TRUE(host::credential_store_state_message(loaded.error())
                  .starts_with("no secure storage in this session: "));
  auto saved = store.save("{}");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, CredentialStoreState::Kind::Absent);
}

// Runs inside dbus-run-session: an answer of no bus, kept for the host's life, holds only while
// the environment that names the bus stays, so the bus named again is reached at once.
TEST(SecretService, FindsTheBusAgainOnceTheEnvironmentNamesIt) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (std::getenv("KESTROM_SECRET_SERVICE_INNER") == nullptr || address == nullptr) {
    GTEST_SKIP() << "runs inside the private session bus of OnAPrivateSessionBus";
  }
  const std::string kept = address;
  TempFolder runtime;
  const std::string kept_runtime =
      std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  host::SecretServiceCredentialStore store(host::credential_target_name("bus-again"));
  for (int probe = 0; probe < 2; ++probe) {
    auto loaded = store.load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, CredentialStoreState::Kind::Absent);
    EXPECT_NE(host::credential_store_state_message(loaded.error()).find("no session bus"),
              std::string::npos);
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", kept.c_str(), 1);
  if (kept_runtime.empty()) {
    ::unsetenv("XDG_RUNTIME_DIR");
  } else {
    ::setenv("XDG_RUNTIME_DIR", kept_runtime.c_str(), 1);
  }
  // Whether a keyring answers depends on the tests run before; the bus itself is reached.
  auto found = store.load();
  if (!found) {
    EXPECT_EQ(host::credential_store_state_message(found.error()).find("no session bus"),
              std::string::npos)
        << host::credential_store_state_message(found.error());
  }
}

// Only where GLib has no place left to find a bus is the answer given without asking it: an
// address, a display to launch one on, or a "bus" in the runtime folder still send it looking.
TEST(SecretService, AnswersAbsentWithoutAskingGlibOnlyWhenNoBusCanBeFound) {
  if (std::getenv("KESTROM_SECRET_SERVICE_INNER") != nullptr) GTEST_SKIP() << "inner run";
  const std::string own_detail =
      "no secure storage in this session: no session bus (DBUS_SESSION_BUS_ADDRESS is not set, "
      "the runtime folder has no bus and there is no X11 display to launch one)";
  struct Case {
    const char* name;
    const char* address;  // nullptr: unset
    const char* display;
    bool bus_entry;
    bool answered_without_glib;
  };
  const Case cases[] = {
      {"nothing", nullptr, nullptr, false, true},
      {"empty values", "", "", false, true},
      {"an address", "unix:path=/nonexistent/kestrom-test-bus", nullptr, false, false},
      {"a bus entry", nullptr, nullptr, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder runtime;
    if (c.bus_entry) {
      std::FILE* bus = std::fopen((runtime.path() + "/bus").c_str(), "w");
      ASSERT_NE(bus, nullptr);
      std::fclose(bus);
    }
    const auto set_or_unset = [](const char* name, const char* value) {
      if (value == nullptr) {
        ::unsetenv(name);
      } else {
        ::setenv(name, value, 1);
      }
    };
    set_or_unset("DBUS_SESSION_BUS_ADDRESS", c.address);
    set_or_unset("DISPLAY", c.display);
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    host::SecretServiceCredentialStore store(host::credential_target_name("absent-test"));
    auto loaded = store.load();
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, CredentialStoreState::Kind::Absent);
    EXPECT_EQ(host::credential_store_state_message(loaded.error()) == own_detail,
              c.answered_without_glib)
        << host::credential_store_state_message(loaded.error());
  }
}

// Runs inside dbus-run-session, started by the test below.
TEST(SecretService, SavesReadsAndDeletesOnARealKeyring) {
  if (std::getenv("KESTROM_SECRET_SERVICE_INNER") == nullptr) {
    GTEST_SKIP() << "runs inside the private session bus of OnAPrivateSessionBus";
  }
  ASSERT_EQ(std::system("printf 'kestrom-test' | gnome-keyring-daemon --unlock "
                        "--components=secrets >/dev/null 2>&1"),
            0);
  host::SecretServiceCredentialStore store(host::credential_target_name("default"));
  host::SecretServiceCredentialStore other(host::github_token_target_name("default"));
  auto empty = store.load();
  ASSERT_TRUE(empty) << host::credential_store_state_message(empty.error());
  EXPECT_FALSE(*empty);
  const std::string record = R"({"issuer":"https://s.example","phase":"ready"})";
  auto saved = store.save(record);
  ASSERT_TRUE(saved) << host::credential_store_state_message(saved.error());
  ASSERT_TRUE(other.save("ghp_other"));
  auto loaded = store.load();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->view(), record);
  auto over = store.save(std::string(2'561, 'x'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().detail, "credential record too large");
  EXPECT_EQ((*store.load())->view(), record);
  ASSERT_TRUE(store.save(std::string(2'560, 'z')));
  EXPECT_EQ((*store.load())->size(), 2'560u);
  ASSERT_TRUE(store.delete_record());
  EXPECT_FALSE(*store.load());
  EXPECT_TRUE(store.delete_record());  // nothing stored counts as deleted
  EXPECT_EQ((*other.load())->view(), "ghp_other");
}

class SecretServiceOnAPrivateBus : public ::testing::TestWithParam<const char*> {};

TEST_P(SecretServiceOnAPrivateBus, PassesTheInnerRun) {
  if (std::getenv("KESTROM_SECRET_SERVICE_INNER") != nullptr) GTEST_SKIP() << "inner run";
#if defined(__SANITIZE_THREAD__)
  // GLib is not built for ThreadSanitizer: its D-Bus worker's futex locks are invisible to it,
  // so every call reports races inside GLib. The release and ASan builds run this test.
  GTEST_SKIP() << "GLib is not instrumented for ThreadSanitizer";
#endif
  if (std::system("command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon "
                  ">/dev/null") != 0) {
    GTEST_FAIL() << "dbus-run-session and gnome-keyring-daemon are needed (scripts/install-deps)";
  }
  TempFolder home;
  const InnerRun inner =
      test_rerun_on_private_session_bus(home.path(), "KESTROM_SECRET_SERVICE_INNER", GetParam());
  EXPECT_TRUE(inner.passed) << inner.log;
}

INSTANTIATE_TEST_SUITE_P(
    SecretService, SecretServiceOnAPrivateBus,
    ::testing::Values("SecretService.SavesReadsAndDeletesOnARealKeyring",
                      "SecretService.FindsTheBusAgainOnceTheEnvironmentNamesIt"));

}  // namespace
}  // namespace kestrom::account_test
