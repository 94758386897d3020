// What the shell's tests share: minisign signatures made with a key of the test's own, and a
// loopback update server that serves a manifest and a package.
#pragma once

#include <httplib.h>
#include <sodium.h>

#include <array>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace kestrom::desktop::shell::testing {

// Standard alphabet with padding, as minisign files and policy hashes both use.
inline std::string base64_of(std::string_view bytes) {
  // libsodium counts the closing zero byte in this length: 32 bytes give 45, and the resize below
  // leaves 44.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// A minisign key pair; the files come out as the configuration and the manifest carry them.
struct SigningKey {
  std::array<unsigned char, 32> public_key{};
  std::array<unsigned char, 64> secret_key{};
  // Written into both the public key and the signatures, which is how a verifier pairs them. Read
  // as a little-endian number it is the 0807060504030201 of the key's comment.
  std::array<unsigned char, 8> key_id{1, 2, 3, 4, 5, 6, 7, 8};

  // Each object gets a new random pair, so two of them serve as a right and a wrong key.
  // sodium_init may be called again; only a negative answer is a failure.
  SigningKey() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(public_key.data(), secret_key.data());
  }
  // The key line encodes 2 + 8 + 32 = 42 bytes; the whole two-line file is then encoded once more.
  std::string public_key_file_base64() const {
    // The public key carries "Ed" whichever algorithm the signature names.
    std::string blob = "Ed";
    blob.append(reinterpret_cast<const char*>(key_id.data()), 8);
    blob.append(reinterpret_cast<const char*>(public_key.data()), 32);
    return base64_of("untrusted comment: minisign public key 0807060504030201\n" + base64_of(blob) +
                     "\n");
  }
  // `algorithm` "ED" signs the BLAKE2b-512 hash; "Ed" (legacy) the bytes themselves.
  std::string signature_file_base64(std::string_view message, std::string_view algorithm = "ED",
                                    std::string trusted = "timestamp:1 file:kestrom.tar.gz") const {
    unsigned char hash[64];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), nullptr, 0);
    unsigned char signature[64];
    // Any name other than "ED" signs the message itself, and the name goes into the blob
    // unchanged. It must be two bytes long to keep the blob at 2 + 8 + 64 = 74.
    if (algorithm == "ED") {
      crypto_sign_detached(signature, nullptr, hash, sizeof hash, secret_key.data());
    } else {
      crypto_sign_detached(signature, nullptr,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           secret_key.data());
    }
    std::string blob(algorithm);
    blob.append(reinterpret_cast<const char*>(key_id.data()), 8);
    blob.append(reinterpret_cast<const char*>(signature), 64);
    // The second signature covers the first one's 64 bytes followed by the trusted comment without
    // its "trusted comment: " label, so changing either breaks it.
    std::string global_message(reinterpret_cast<const char*>(signature), 64);
    global_message += trusted;
    unsigned char global[64];
    crypto_sign_detached(global, nullptr,
                         reinterpret_cast<const unsigned char*>(global_message.data()),
                         global_message.size(), secret_key.data());
    return base64_of("untrusted comment: signature from minisign secret key\n" + base64_of(blob) +
                     "\ntrusted comment: " + trusted + "\n" +
                     base64_of(std::string_view(reinterpret_cast<const char*>(global), 64)) + "\n");
  }
};

// Serves /linux/updater.json and /pkg on 127.0.0.1; the test sets what they answer.
class FakeUpdateServer {
 public:
  // The handlers run on the server's threads and hold `this`, so the object has to stay where it
  // is until the destructor has joined.
  FakeUpdateServer() {
    server_.Get("/linux/updater.json", [this](const httplib::Request&, httplib::Response& res) {
      const std::lock_guard guard(lock_);
      ++manifest_requests_;
      res.status = manifest_status_;
      res.set_content(manifest_, "application/json");
    });
    server_.Get("/pkg", [this](const httplib::Request&, httplib::Response& res) {
      const std::lock_guard guard(lock_);
      ++package_requests_;
      res.set_content(package_, "application/octet-stream");
    });
    // Binding comes before the thread starts, so the port the system picked is known and never
    // changes while requests run.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Listening blocks, hence the thread. The wait after it lets the first request, and stop() in
    // a very short test, meet a running server.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeUpdateServer() {
    // stop() makes the listening call return; joining first would wait forever.
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string manifest_url() const { return base() + "/linux/updater.json"; }
  // Text and status change under one lock, so no answer mixes old and new. Leaving out the status
  // sets it back to 200.
  void manifest_set(std::string text, int status = 200) {
    const std::lock_guard guard(lock_);
    manifest_ = std::move(text);
    manifest_status_ = status;
  }
  void package_set(std::string bytes) {
    const std::lock_guard guard(lock_);
    package_ = std::move(bytes);
  }
  int package_requests() {
    const std::lock_guard guard(lock_);
    return package_requests_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Guards the answers and the counters below, which the test's thread and the server's threads
  // share.
  std::mutex lock_;
  // Until a test sets something, the manifest is an empty object with status 200 and the package
  // has no bytes.
  std::string manifest_ = "{}";
  int manifest_status_ = 200;
  std::string package_;
  int manifest_requests_ = 0;
  int package_requests_ = 0;
};

}  // namespace kestrom::desktop::shell::testing
