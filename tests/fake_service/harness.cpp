/*
 * Builds the test client's requests and passes them to its send function, and fills byte spans
 * from a seeded generator. A change gets a new key in send, then goes through send_with_key, which
 * remembers that key; a read carries none.
 */
#include "harness.hpp"

namespace kestrom::fake_service {

FakeRequest FakeClient::base(std::string method, std::string path) const {
  FakeRequest request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.headers["x-kestrom-protocol"] = "1";
  request.headers["accept"] = "application/json";
  // Read anew for each request, so a token set by refresh_to applies from the next one.
  request.headers["authorization"] = "Bearer " + credentials_.access_token();
  return request;
}

FakeResponse FakeClient::get(std::string path,
                             std::vector<std::pair<std::string, std::string>> query) {
  FakeRequest request = base("GET", std::move(path));
  request.query = std::move(query);
  return send_(request);
}

std::string FakeClient::new_id() {
  return random_ ? contracts::new_random_id(*random_) : contracts::new_random_id();
}

FakeResponse FakeClient::send(std::string method, std::string path, std::string body) {
  return send_with_key(std::move(method), std::move(path), std::move(body), new_id());
}

FakeResponse FakeClient::send_with_key(std::string method, std::string path, std::string body,
                                       std::string key) {
  FakeRequest request = base(std::move(method), std::move(path));
  request.headers["idempotency-key"] = key;
  request.headers["content-type"] = "application/json; charset=utf-8";
  request.body = std::move(body);
  // The move must follow the copy into the header, or the request would carry an emptied key.
  last_key_ = std::move(key);
  return send_(request);
}

void FakeSeededRandom::fill(std::span<std::uint8_t> out) {
  for (std::uint8_t& byte : out) {
    // splitmix64: enough for ids that only have to repeat from run to run.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    // Each byte takes one generator step and keeps its low 8 bits, so two fills of 8 give the same
    // bytes as one of 16.
    byte = static_cast<std::uint8_t>(z ^ (z >> 31));
  }
}

}  // namespace kestrom::fake_service
