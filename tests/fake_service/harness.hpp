// What a sync test needs around the fake service: a client that sends requests the way the
// engine's request builder does, a credential source with a scripted 401, a sync clock with
// its random fraction, and a generation counter a test bumps between requests.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fake_service.hpp"
#include "kestrom/contracts/random.hpp"

namespace kestrom::fake_service {

// A repeatable random source: the same seed gives the same ids, so two runs of a scenario can
// be compared byte for byte.
class FakeSeededRandom final : public contracts::RandomSource {
 public:
  explicit FakeSeededRandom(std::uint64_t seed) : state_(seed) {}
  void fill(std::span<std::uint8_t> out) override;

 private:
  std::uint64_t state_;
};

// Tokens as a credential source hands them out; `refresh` gives the next one, and a scripted
// 401 makes the next request go out with a token the service no longer knows.
class FakeCredentialSource {
 public:
  explicit FakeCredentialSource(std::string access_token) : token_(std::move(access_token)) {}
  const std::string& access_token() const { return token_; }
  void refresh_to(std::string access_token) {
    token_ = std::move(access_token);
    ++refreshes_;
  }
  void unauthorized_once(FakeService& service) { service.token_expire(token_); }
  int refreshes() const { return refreshes_; }

 private:
  std::string token_;
  int refreshes_ = 0;
};

// The clock and the jitter source of a sync run; also the clock the fake service can be given
// (FakeServiceOptions::clock), so the service and the engine read one time.
struct FakeSyncClock final : contracts::Clock {
  std::int64_t millis = 1'700'000'000'000;
  double fraction = 0.5;  // what random_fraction returns, in [0, 1)
  std::int64_t now_seconds() const override { return millis > 0 ? millis / 1000 : 0; }
  std::int64_t now_millis() const override { return millis; }
  double random_fraction() const { return fraction; }
  void advance_millis(std::int64_t by) { millis += by; }
};

// A counter the engine compares between requests (a follow or socket generation, for instance).
struct FakeGeneration {
  std::int64_t value = 1;
  void bump() { ++value; }
};

// Sends requests to the fake the way the engine's request builder does: the protocol header,
// Accept, a bearer token, an Idempotency-Key on every change, and a JSON content type.
// How a client's request reaches the fake: its handle in process, or its program over HTTP.
using FakeSend = std::function<FakeResponse(const FakeRequest&)>;

class FakeClient {
 public:
  FakeClient(FakeService& service, FakeCredentialSource& credentials)
      : send_([&service](const FakeRequest& request) { return service.handle(request); }),
        credentials_(credentials) {}
  // Requests go through `send`; the client's own ids (keys, uploads) come from `random`.
  FakeClient(FakeSend send, FakeCredentialSource& credentials, contracts::RandomSource& random)
      : send_(std::move(send)), credentials_(credentials), random_(&random) {}

  FakeResponse get(std::string path, std::vector<std::pair<std::string, std::string>> query = {});
  // A change under a fresh key; the key is kept as last_key() for a replay.
  FakeResponse send(std::string method, std::string path, std::string body);
  FakeResponse send_with_key(std::string method, std::string path, std::string body,
                             std::string key);
  const std::string& last_key() const { return last_key_; }
  // A fresh id from the client's random source.
  std::string new_id();

 private:
  FakeRequest base(std::string method, std::string path) const;

  FakeSend send_;
  FakeCredentialSource& credentials_;
  contracts::RandomSource* random_ = nullptr;  // the system source when none
  std::string last_key_;
};

}  // namespace kestrom::fake_service
