// The updater against a loopback update server with a key of the test's own: signatures, the
// version rule, the offers, the two commands and their sentences, the schedule of the checks,
// and the stop of a temporary engine before a download.
#include <gtest/gtest.h>

#include "core/update.hpp"
#include "desktop_test_support.hpp"
#include "shell/updater.hpp"
#include "shell_test_support.hpp"

namespace kestrom::desktop::shell {
namespace {

using namespace std::chrono_literals;
using desktop::testing::RecordingApp;
using testing::FakeUpdateServer;
using testing::SigningKey;

// Serves both as the package the server hands out and as the message that gets signed, so a test
// makes a bad download by changing only one of the two.
const std::string kPackage = "the package bytes\n";

// notes_json is pasted in as raw JSON, so a caller passes null bare and a text with its own
// quotes, as in "\"Faster sync.\"". The other arguments land between quotes unescaped and must
// hold no quote or backslash.
std::string manifest_text(const std::string& version, const std::string& notes_json,
                          const std::string& url, const std::string& signature) {
  return R"({"version":")" + version + R"(","notes":)" + notes_json +
         R"(,"pub_date":"2026-12-01T00:00:00Z","platforms":{"linux-x86_64":{"url":")" + url +
         R"(","signature":")" + signature + R"("}}})";
}

struct UpdaterFixture : ::testing::Test {
  // The running version 0.1.4 is what the offers are measured against: 0.2.0 is an update, 0.1.4
  // is none. The platform string must equal the key in manifest_text, or no offer matches.
  UpdaterConfig config() const {
    return UpdaterConfig{server.manifest_url(), key.public_key_file_base64(), "0.1.4",
                         "linux-x86_64", true};
  }
  // curl_fetch(true) lets the plain HTTP of the loopback server through. Later calls of offer()
  // change the server and not the source, so one source sees each new offer at its next check.
  ManifestUpdaterSource source() const { return ManifestUpdaterSource(config(), curl_fetch(true)); }
  // bytes is what a download receives and signed_bytes is what the signature covers. Equal values
  // make an honest offer, different ones a tampered package under a well-formed signature.
  void offer(const std::string& version, const std::string& notes_json, const std::string& bytes,
             const std::string& signed_bytes) {
    server.package_set(bytes);
    server.manifest_set(manifest_text(version, notes_json, server.base() + "/pkg",
                                      key.signature_file_base64(signed_bytes)));
  }
  SigningKey key;
  FakeUpdateServer server;
};

TEST(Minisign, SignaturesVerifyOnlyWithTheirKeyMessageAndComment) {
  const SigningKey key;
  const SigningKey other;
  const auto public_key = minisign_public_key_read(key.public_key_file_base64());
  // An assertion that ends the test, because the lines below dereference the key.
  ASSERT_TRUE(public_key);
  EXPECT_TRUE(minisign_verify(*public_key, kPackage, key.signature_file_base64(kPackage)));
  struct Case {
    const char* name;
    std::string signature;
  };
  // The other key signs with the same key id, so only the signature itself can tell.
  const Case refused[] = {
      {"another message", key.signature_file_base64("tampered")},
      {"another key", other.signature_file_base64(kPackage)},
      {"the legacy form without the pre-hash", key.signature_file_base64(kPackage, "Ed")},
      {"not Base64", "!!!"},
      {"empty", ""},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(minisign_verify(*public_key, kPackage, c.signature)) << c.name;
  }
  // A trusted comment swapped after signing breaks the global signature.
  std::string file_text = [&] {
    // The buffer has to hold the whole decoded signature file; the resize below then cuts it to
    // the size that was really written.
    std::string out(1024, '\0');
    std::size_t size = 0;
    const std::string b64 = key.signature_file_base64(kPackage);
    sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(),
                      b64.size(), nullptr, &size, nullptr, sodium_base64_VARIANT_ORIGINAL);
    out.resize(size);
    return out;
  }();
  // Both strings are 11 characters, so only one digit changes and the package's own signature
  // stays intact. If the text were missing, replace would throw and fail the test instead of
  // checking an unchanged file.
  file_text.replace(file_text.find("timestamp:1"), 11, "timestamp:2");
  EXPECT_FALSE(minisign_verify(*public_key, kPackage, testing::base64_of(file_text)));
  EXPECT_FALSE(minisign_public_key_read("bm90IGEga2V5"));
  // The product's own key is well formed.
  EXPECT_TRUE(minisign_public_key_read(updater_config_of_product().public_key));
  EXPECT_TRUE(updater_config_of_product().endpoint.starts_with("https://"));
  // Pins the product's version, so this line has to change together with it.
  EXPECT_EQ(updater_config_of_product().running_version, "0.1.4");
}

TEST(Minisign, VersionRule) {
  struct Case {
    const char* offered;
    const char* running;
    bool newer;
  };
  // Parts compare as numbers: 0.1.10 beats 0.1.9, though as text it would sort lower. A
  // pre-release ranks below its own release but above earlier ones, a leading v is accepted, and
  // an unreadable or two-part version counts as not newer instead of raising an error.
  const Case cases[] = {
      {"0.1.5", "0.1.4", true},       {"0.2.0", "0.1.4", true},
      {"1.0.0", "0.9.9", true},       {"0.1.4", "0.1.4", false},
      {"0.1.3", "0.1.4", false},      {"0.1.10", "0.1.9", true},
      {"v0.1.5", "0.1.4", true},      {"0.1.5-beta.1", "0.1.4", true},
      {"0.1.4-rc.1", "0.1.4", false}, {"0.1.4", "0.1.4-rc.1", true},
      {"garbage", "0.1.4", false},    {"0.1", "0.1.4", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(version_is_newer(c.offered, c.running), c.newer) << c.offered << " vs " << c.running;
  }
}

TEST_F(UpdaterFixture, CheckForUpdateAnswersTheOfferOrNull) {
  auto updaters = source();
  offer("0.2.0", "\"Faster sync.\"", kPackage, kPackage);
  EXPECT_EQ(check_for_update(updaters).value(), R"({"version":"0.2.0","notes":"Faster sync."})");
  offer("0.2.0", "null", kPackage, kPackage);
  EXPECT_EQ(check_for_update(updaters).value(), R"({"version":"0.2.0","notes":null})");
  offer("0.1.4", "null", kPackage, kPackage);
  EXPECT_EQ(check_for_update(updaters).value(), "null");
  // The last body is a well-formed offer of a newer version, but for another platform only. That
  // is a failed check with the error sentence, not the "null" of being up to date.
  for (const auto& [body, status] : std::vector<std::pair<std::string, int>>{
           {"{}", 200},
           {"not json", 200},
           {"{}", 500},
           {R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
            200}}) {
    server.manifest_set(body, status);
    EXPECT_EQ(check_for_update(updaters).error(), "Kestrom couldn't check for updates right now.")
        << body;
  }
  // A product configuration never fetches plain HTTP, even from loopback.
  ManifestUpdaterSource strict(config(), curl_fetch(false));
  // The loop above left a broken manifest on the server. A good offer is put back so that the
  // refusals below can come only from the HTTP rule and from the key.
  offer("0.2.0", "null", kPackage, kPackage);
  EXPECT_EQ(check_for_update(strict).error(), "Kestrom couldn't check for updates right now.");
  UpdaterConfig bad_key = config();
  bad_key.public_key = "AAAA";
  ManifestUpdaterSource unready(bad_key, curl_fetch(true));
  EXPECT_EQ(check_for_update(unready).error(), "Kestrom couldn't check for updates right now.");
}

TEST_F(UpdaterFixture, TheDownloadIsVerifiedAndABadSignatureIsRefused) {
  auto updaters = source();
  offer("0.2.0", "null", kPackage, kPackage);
  auto made = updaters.updater_make();
  ASSERT_TRUE(made);
  // The cast reaches download_verified on the concrete type; made keeps the ownership, so the
  // pointer is good only while made lives.
  auto* updater = static_cast<ManifestUpdater*>(made->get());
  ASSERT_TRUE(updater->check());
  EXPECT_EQ(updater->download_verified().value(), kPackage);

  AppState state;
  desktop::testing::TestFolder folder;
  desktop::testing::state_init(state, folder);
  // The version is newer, so the check passes and the failure comes from verification. That is why
  // the sentence speaks of installing and not of checking.
  offer("0.2.0", "null", kPackage + "tampered", kPackage);
  EXPECT_EQ(install_update(state, updaters).error(),
            "Kestrom couldn't install the update right now.");
  // A withdrawn offer: null, nothing fetched.
  const int fetched = server.package_requests();
  offer("0.1.4", "null", kPackage, kPackage);
  EXPECT_EQ(install_update(state, updaters).value(), "null");
  EXPECT_EQ(server.package_requests(), fetched);
  server.manifest_set("{}", 500);
  EXPECT_EQ(install_update(state, updaters).error(),
            "Kestrom couldn't check for updates right now.");
}

TEST_F(UpdaterFixture, TheChecksRunEightSecondsAfterStartThenEverySixHours) {
  auto updaters = source();
  offer("0.2.0", "null", kPackage, kPackage);
  RecordingApp app;
  std::vector<std::chrono::seconds> waits;
  std::vector<std::size_t> events_before_wait;
  // The callback stands in for sleeping and its result decides whether the loop goes on. Wait 1 (8
  // s) precedes the pass that announces; wait 2 (6 x 3600 = 21600 s) breaks the server, so passes
  // 2 and 3 announce nothing; wait 4 returns false and ends the run.
  update_available_notify(updaters, app, [&](std::chrono::seconds wait) {
    waits.push_back(wait);
    events_before_wait.push_back(app.events().size());
    if (waits.size() == 2) server.manifest_set("{}", 503);  // no network for the second pass
    return waits.size() < 4;
  });
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{8s, 21600s, 21600s, 21600s}));
  // Nothing before the first wait; one notice per pass with an offer, none for a failed pass.
  EXPECT_EQ(events_before_wait, (std::vector<std::size_t>{0, 1, 1, 1}));
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].name, "kestrom://update-available");
  EXPECT_EQ(app.events()[0].payload, R"({"version":"0.2.0","notes":null})");
}

TEST_F(UpdaterFixture, TheTrayCheckAnnouncesThenOpensThePopoverOrSaysNothing) {
  auto updaters = source();
  RecordingApp app;
  std::vector<std::string> order;
  // Records how many events existed when the popover opened: "shown after 1" proves the
  // announcement came first, while the reverse order would give "shown after 0".
  auto show = [&] { order.push_back("shown after " + std::to_string(app.events().size())); };
  offer("0.1.4", "null", kPackage, kPackage);
  tray_update_check(updaters, app, show);
  EXPECT_TRUE(order.empty());
  EXPECT_TRUE(app.events().empty());
  offer("0.3.0", "\"n\"", kPackage, kPackage);
  tray_update_check(updaters, app, show);
  EXPECT_EQ(order, (std::vector<std::string>{"shown after 1"}));
  EXPECT_EQ(app.events()[0].payload, R"({"version":"0.3.0","notes":"n"})");
}

TEST_F(UpdaterFixture, AnInstallStopsOnlyATemporaryEngineBeforeTheDownload) {
  for (const bool temporary : {true, false}) {
    desktop::testing::TestFolder folder;
    AppState state;
    desktop::testing::state_init(state, folder);
    desktop::testing::RequestLog log;
    // Starts at -1, which no request count can equal, so a stop that never arrived cannot pass for
    // one that came in time. Atomic because the host's script writes it while the test body is
    // inside install_update.
    std::atomic<int> packages_at_stop{-1};
    desktop::testing::ScriptedHost host(
        desktop::testing::endpoint_of(state.host_settings), [&](desktop::testing::Peer& peer) {
          if (!peer.read_frame()) return;
          Json welcome = desktop::testing::welcome_of("default", {});
          // This flag in the welcome is the only difference between the two rounds.
          welcome.find("welcome")->set("temporary", Json::boolean(temporary));
          peer.write_frame(welcome);
          while (auto request = peer.read_frame()) {
            log.add(*request);
            // Read before the reply goes out, while the caller still waits for its stop to be
            // answered.
            packages_at_stop = server.package_requests();
            peer.write_frame(desktop::testing::reply_of(*request, Json::object()));
          }
        });
    auto updaters = source();
    offer("0.2.0", "null", kPackage, kPackage);
    // The server outlives both rounds and its count keeps growing, so each round compares with its
    // own starting value: 0 in the first, 1 in the second.
    const int before = server.package_requests();
    // The package verifies; Linux then leaves the installation to the package manager.
    EXPECT_EQ(install_update(state, updaters).error(),
              "Kestrom couldn't install the update right now.");
    EXPECT_EQ(server.package_requests(), before + 1);
    if (temporary) {
      EXPECT_EQ(log.methods(), (std::vector<std::string>{"service.stop"}));
      // An unchanged count at the moment of the stop shows that the package was requested only
      // afterwards.
      EXPECT_EQ(packages_at_stop.load(), before);
    } else {
      EXPECT_TRUE(log.methods().empty());
    }
  }
}

}  // namespace
}  // namespace kestrom::desktop::shell
