/*
 * Checks a signed update manifest against the running version, offers what is newer and verifies
 * the package it names. ManifestUpdaterSource reads the public key and builds a ManifestUpdater;
 * its check fetches and parses the manifest and keeps it in offered_, which download_verified then
 * needs for the package's URL and signature. Network access goes through the Fetch function, for
 * which curl_fetch supplies the libcurl form. The timed loop and the tray's check both go through
 * update_check_quietly, which turns failures into no offer, and send offers to the page as events.
 */
#include "shell/updater.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "core/json.hpp"
#include "core/texts.hpp"
#include "shell/app_config.hpp"
#include "shell/texts.hpp"

namespace kestrom::desktop::shell {
namespace {

constexpr std::size_t kManifestLimit = 1 << 20;
// Fetch returns the body as one string, so this also bounds the memory a package download can
// take.
constexpr std::size_t kPackageLimit = std::size_t{512} << 20;
constexpr long kConnectTimeoutSeconds = 15;
// Covers the whole transfer, not just idle time: a package at the full 512 MiB limit has to arrive
// at about 1.7 MiB/s.
constexpr long kTransferTimeoutSeconds = 300;

// Line breaks within the text are skipped; any other stray character, or wrong padding, gives
// nullopt. The buffer is as long as the text, which is enough since decoding only shrinks it.
std::optional<std::string> base64_decode(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t size = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), "\r\n", &size, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

// The views point into the given text, which must outlive them. Empty lines inside the text are
// kept, so that line indexes hold, but a final line break adds none: "a\nb\n" gives two lines.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

struct Version {
  std::array<std::uint64_t, 3> numbers{};
  std::string pre_release;
};

// Accepts three dotted numbers with an optional leading v, and drops build metadata from the + on.
// "v1.4.0-rc1+7" gives 1, 4, 0 and the pre-release "rc1"; "1.4" fails for want of a second dot.
std::optional<Version> version_parse(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  text = text.substr(0, text.find('+'));
  Version version;
  const auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    version.pre_release = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
  }
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = i < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view part = text.substr(0, dot);
    if (part.empty()) return std::nullopt;
    const auto [end, error] =
        std::from_chars(part.data(), part.data() + part.size(), version.numbers[i]);
    if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
    text.remove_prefix(std::min(text.size(), dot + 1));
  }
  return version;
}

// The write callback of curl_fetch; user is its pair of body and byte limit. A body of exactly the
// limit still passes. Returning fewer bytes than were given makes libcurl end the transfer with an
// error, so a body that is too long never comes back as a shortened one.
size_t body_append(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<std::pair<std::string*, std::size_t>*>(user);
  const std::size_t bytes = size * count;
  if (sink->first->size() + bytes > sink->second) return 0;  // over the cap: the transfer stops
  sink->first->append(data, bytes);
  return bytes;
}

}  // namespace

// The configured key is a whole minisign key file wrapped once more in base64, hence two rounds of
// decoding: first the file, then its second line.
Result<MinisignPublicKey, std::string> minisign_public_key_read(std::string_view base64_file) {
  const auto file = base64_decode(base64_file);
  if (!file) return unexpected(std::string(texts::kPublicKeyInvalid));
  const auto lines = lines_of(*file);
  if (lines.size() < 2) return unexpected(std::string(texts::kPublicKeyInvalid));
  const auto blob = base64_decode(lines[1]);
  // 42 bytes are the 2-byte algorithm mark, the 8-byte key id and the 32-byte Ed25519 key, which
  // the copies below take from offsets 2 and 10.
  if (!blob || blob->size() != 42 || !blob->starts_with("Ed")) {
    return unexpected(std::string(texts::kPublicKeyInvalid));
  }
  MinisignPublicKey key;
  std::copy_n(blob->begin() + 2, 8, key.key_id.begin());
  std::copy_n(blob->begin() + 10, 32, key.key.begin());
  return key;
}

Result<void, std::string> minisign_verify(const MinisignPublicKey& key, std::string_view message,
                                          std::string_view base64_signature_file) {
  const auto invalid = [] { return unexpected(std::string(texts::kSignatureInvalid)); };
  const auto file = base64_decode(base64_signature_file);
  if (!file) return invalid();
  const auto lines = lines_of(*file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || !lines[2].starts_with(kTrusted)) return invalid();
  const auto signature = base64_decode(lines[1]);
  const auto global = base64_decode(lines[3]);
  // "ED": the file's BLAKE2b-512 hash is signed, never the file itself (the legacy "Ed" form).
  if (!signature || signature->size() != 74 || !signature->starts_with("ED") || !global ||
      global->size() != crypto_sign_BYTES) {
    return invalid();
  }
  // The key id is at bytes 2 to 9, the 64-byte signature after it. A signature naming another key
  // is turned down before the message, possibly hundreds of megabytes, is hashed.
  if (!std::equal(key.key_id.begin(), key.key_id.end(),
                  reinterpret_cast<const unsigned char*>(signature->data() + 2))) {
    return invalid();
  }
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size(), nullptr, 0);
  const auto* signature_bytes = reinterpret_cast<const unsigned char*>(signature->data() + 10);
  if (crypto_sign_verify_detached(signature_bytes, hash, sizeof hash, key.key.data()) != 0) {
    return invalid();
  }
  // The trusted comment is signed together with the signature, so it cannot be swapped.
  std::string signed_comment(signature->data() + 10, crypto_sign_BYTES);
  // The "trusted comment: " label is not part of what was signed; leaving it in would make every
  // valid file fail.
  signed_comment.append(lines[2].substr(kTrusted.size()));
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0) {
    return invalid();
  }
  return {};
}

// Strict order: an equal version is not newer, and a version that cannot be parsed on either side
// gives false, so no update is offered. Numbers compare as integers, so 1.10.0 is above 1.9.0.
bool version_is_newer(std::string_view offered, std::string_view running) {
  const auto a = version_parse(offered);
  const auto b = version_parse(running);
  if (!a || !b) return false;
  if (a->numbers != b->numbers) return a->numbers > b->numbers;
  if (a->pre_release == b->pre_release) return false;
  // With equal numbers the release outranks its pre-releases: 1.2.0 is newer than 1.2.0-rc1, and
  // not the reverse.
  if (a->pre_release.empty()) return true;
  if (b->pre_release.empty()) return false;
  return a->pre_release > b->pre_release;
}

Result<UpdateManifest, std::string> update_manifest_read(std::string_view text,
                                                         std::string_view target) {
  auto unreadable = [](std::string_view why) {
    return unexpected(fmt::format(fmt::runtime(texts::kManifestUnreadable), why));
  };
  auto parsed = json_parse(text);
  if (!parsed) return unreadable(parsed.error());
  const Json& root = *parsed;
  UpdateManifest manifest;
  const auto version = root.string_at("version");
  // Refused here because version_is_newer would answer false for it, and a broken manifest would
  // then look like being up to date.
  if (!version || !version_parse(*version)) return unreadable("version");
  manifest.version = *version;
  const Json* notes = root.find("notes");
  // Notes are optional: when they are missing or not a string, the manifest is still accepted and
  // its notes keep their default.
  if (notes != nullptr && notes->is_string()) manifest.notes = notes->as_string();
  const Json* platforms = root.find("platforms");
  // A missing platforms object, target, url or signature all end in the same "no package" error
  // below.
  const Json* platform = platforms != nullptr ? platforms->find(target) : nullptr;
  const auto url = platform != nullptr ? platform->string_at("url") : std::nullopt;
  const auto signature = platform != nullptr ? platform->string_at("signature") : std::nullopt;
  if (!url || !signature) {
    return unexpected(fmt::format(fmt::runtime(texts::kManifestNoPackage), target));
  }
  manifest.package_url = *url;
  manifest.signature = *signature;
  return manifest;
}

UpdaterConfig updater_config_of_product() {
  return UpdaterConfig{std::string(config::kUpdateEndpoint), std::string(config::kUpdatePublicKey),
                       std::string(config::kVersion), std::string(texts::kUpdateTarget), false};
}

// Each call of the returned function makes and frees its own curl handle, so calls share no
// connection or other state.
Fetch curl_fetch(bool loopback_http_allowed) {
  return [loopback_http_allowed](const std::string& url,
                                 std::size_t limit) -> Result<std::string, std::string> {
    const bool loopback = url.starts_with("http://127.0.0.1:");
    CURL* curl = curl_easy_init();
    if (curl == nullptr)
      return unexpected(fmt::format(fmt::runtime(texts::kFetchFailed), url, "init"));
    std::string body;
    std::pair<std::string*, std::size_t> sink{&body, limit};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Plain HTTP only to a test's loopback server; everything else over verified HTTPS.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR,
                     loopback_http_allowed && loopback ? "http" : "https");
    // A redirect is not followed: its 3xx status fails the check for 200 below, so endpoint and
    // package URLs must answer directly.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which is needed when transfers run
    // outside the main thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTransferTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, body_append);
    // libcurl keeps just the pointer, so sink and body have to live until curl_easy_perform
    // returns.
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    // Read before the cleanup, which frees the handle. The status stays 0 when no response came,
    // but then the transfer error is reported first.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK) {
      return unexpected(
          fmt::format(fmt::runtime(texts::kFetchFailed), url, curl_easy_strerror(code)));
    }
    if (status != 200)
      return unexpected(fmt::format(fmt::runtime(texts::kFetchStatus), url, status));
    return body;
  };
}

Result<std::optional<UpdateOffer>, std::string> ManifestUpdater::check() {
  // Cleared first, so that a failed check, or one that finds nothing newer, leaves no older offer
  // to download.
  offered_.reset();
  KESTROM_TRY_ASSIGN(const std::string text, fetch_(config_.endpoint, kManifestLimit));
  KESTROM_TRY_ASSIGN(UpdateManifest manifest, update_manifest_read(text, config_.target));
  if (!version_is_newer(manifest.version, config_.running_version)) {
    return std::optional<UpdateOffer>();
  }
  // Copied out before the manifest is moved into offered_ on the next line.
  UpdateOffer offer{manifest.version, manifest.notes};
  offered_ = std::move(manifest);
  return std::optional<UpdateOffer>(std::move(offer));
}

// Needs an earlier check on this same object that found an offer; without one it fails before
// fetching anything. The package is handed back only after its signature verifies.
Result<std::string, std::string> ManifestUpdater::download_verified() {
  if (!offered_) return unexpected(std::string(texts::kSignatureInvalid));
  KESTROM_TRY_ASSIGN(std::string package, fetch_(offered_->package_url, kPackageLimit));
  KESTROM_TRY(minisign_verify(key_, package, offered_->signature));
  return package;
}

Result<void, std::string> ManifestUpdater::download_and_install() {
  // The outcome is an error either way: a failed download or signature returns its own text from
  // here, and a verified package goes on to the fixed one below.
  KESTROM_TRY(download_verified());
  // A binary replaced under the package manager would be overwritten or flagged by it.
  return unexpected(std::string(texts::kInstallNotOnLinux));
}

Result<std::unique_ptr<Updater>, std::string> ManifestUpdaterSource::updater_make() {
  // The key is read before an updater exists, so an unusable key fails here without any network
  // access.
  KESTROM_TRY_ASSIGN(const MinisignPublicKey key, minisign_public_key_read(config_.public_key));
  return std::unique_ptr<Updater>(std::make_unique<ManifestUpdater>(config_, key, fetch_));
}

// For checks nobody is waiting on: a bad key, a network failure and an up-to-date program all come
// back as nullopt. The updater is dropped on return, and with it the kept manifest, so a later
// download has to check again.
std::optional<UpdateOffer> update_check_quietly(UpdaterSource& updaters) {
  auto updater = updaters.updater_make();
  if (!updater) return std::nullopt;
  auto offer = (*updater)->check();
  if (!offer) return std::nullopt;
  return *offer;
}

// Blocks its thread until wait returns false, the signal to stop. Nothing records what was
// announced, so an offer that still stands is sent again on each pass.
void update_available_notify(UpdaterSource& updaters, AppHandle& app, const StoppableWait& wait) {
  if (!wait(kFirstUpdateCheck)) return;
  for (;;) {
    if (auto offer = update_check_quietly(updaters)) {
      app.emit(desktop::texts::kEventUpdateAvailable, update_offer_json_text(*offer));
    }
    // Counted from the end of this pass.
    if (!wait(kUpdateCheckInterval)) return;
  }
}

void tray_update_check(UpdaterSource& updaters, AppHandle& app,
                       const std::function<void()>& popover_show) {
  auto offer = update_check_quietly(updaters);
  // Without an offer the popover stays as it is and the page gets no event, whether the check
  // failed or found nothing newer.
  if (!offer) return;
  // The notice first, so the page holds the offer when the popover opens.
  app.emit(desktop::texts::kEventUpdateAvailable, update_offer_json_text(*offer));
  popover_show();
}

}  // namespace kestrom::desktop::shell
