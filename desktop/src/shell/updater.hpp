// The updater: the manifest at the configured address (HTTPS), the running version compared with
// the offered one, and the package's minisign signature (Ed25519 over the BLAKE2b-512 hash of
// the file, and the trusted comment's global signature) verified against the configured key.
// On Linux the updater checks and announces; the package manager installs, so the installation
// step fetches and verifies the package and then declines.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "core/update.hpp"
#include "kestrom/contracts/result.hpp"

namespace kestrom::desktop::shell {

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};
// The configured form: the Base64 text of a public-key file (comment line, key line).
Result<MinisignPublicKey, std::string> minisign_public_key_read(std::string_view base64_file);
// The signature as the manifest carries it: the Base64 text of a signature file.
Result<void, std::string> minisign_verify(const MinisignPublicKey& key, std::string_view message,
                                          std::string_view base64_signature_file);

// major.minor.patch with an optional pre-release, which ranks below its release.
bool version_is_newer(std::string_view offered, std::string_view running);

struct UpdateManifest {
  std::string version;
  std::optional<std::string> notes;
  // For this build's target.
  std::string package_url;
  std::string signature;
};
Result<UpdateManifest, std::string> update_manifest_read(std::string_view text,
                                                         std::string_view target);

struct UpdaterConfig {
  std::string endpoint;
  std::string public_key;
  std::string running_version;
  std::string target;
  // Tests serve the manifest from a loopback server over plain HTTP; a product build never does.
  bool loopback_http_allowed = false;
};
UpdaterConfig updater_config_of_product();

// What the updater reads over the network: the body of a 200 answer, at most `limit` bytes.
using Fetch =
    std::function<Result<std::string, std::string>(const std::string& url, std::size_t limit)>;
// libcurl: no redirects, timeouts, the protocol the configuration allows.
Fetch curl_fetch(bool loopback_http_allowed);

class ManifestUpdater final : public Updater {
 public:
  ManifestUpdater(UpdaterConfig config, MinisignPublicKey key, Fetch fetch)
      : config_(std::move(config)), key_(key), fetch_(std::move(fetch)) {}
  Result<std::optional<UpdateOffer>, std::string> check() override;
  // The package, verified against the key, of the last check's offer.
  Result<std::string, std::string> download_verified();
  Result<void, std::string> download_and_install() override;
  void restart() override {}

 private:
  UpdaterConfig config_;
  MinisignPublicKey key_;
  Fetch fetch_;
  std::optional<UpdateManifest> offered_;
};

class ManifestUpdaterSource final : public UpdaterSource {
 public:
  ManifestUpdaterSource(UpdaterConfig config, Fetch fetch)
      : config_(std::move(config)), fetch_(std::move(fetch)) {}
  Result<std::unique_ptr<Updater>, std::string> updater_make() override;

 private:
  UpdaterConfig config_;
  Fetch fetch_;
};

inline constexpr std::chrono::seconds kFirstUpdateCheck{8};
inline constexpr std::chrono::seconds kUpdateCheckInterval{21600};

// Waits; false once the program is ending.
using StoppableWait = std::function<bool(std::chrono::seconds)>;
// One check: the offer, or none when the updater is not ready, the check failed or nothing
// newer is offered. Nothing is said about a failure.
std::optional<UpdateOffer> update_check_quietly(UpdaterSource& updaters);
// 8 s after start, then 21,600 s after the end of each pass: kestrom://update-available for each
// offer, again at every pass while it stays on offer.
void update_available_notify(UpdaterSource& updaters, AppHandle& app, const StoppableWait& wait);
// The tray's Check for Updates: announced, then `popover_show`; silent otherwise.
void tray_update_check(UpdaterSource& updaters, AppHandle& app,
                       const std::function<void()>& popover_show);

}  // namespace kestrom::desktop::shell
