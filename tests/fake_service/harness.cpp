#include "harness.hpp"

namespace kestrom::fake_service {

FakeRequest FakeClient::base(std::string method, std::string path) const {
  FakeRequest request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.headers["x-kestrom-protocol"] = "1";
  request.headers["accept"] = "application/json";
  request.headers["authorization"] = "Bearer " + credentials_.access_token();
  return request;
}

FakeResponse FakeClient::get(std::string path,
                             std::vector<std::pair<std::string, std::string>> query) {
  FakeRequest request = base("GET", std::move(path));
  request.query = std::move(query);
  return service_.handle(request);
}

FakeResponse FakeClient::send(std::string method, std::string path, std::string body) {
  return send_with_key(std::move(method), std::move(path), std::move(body),
                       contracts::new_random_id());
}

FakeResponse FakeClient::send_with_key(std::string method, std::string path, std::string body,
                                       std::string key) {
  FakeRequest request = base(std::move(method), std::move(path));
  request.headers["idempotency-key"] = key;
  request.headers["content-type"] = "application/json; charset=utf-8";
  request.body = std::move(body);
  last_key_ = std::move(key);
  return service_.handle(request);
}

}  // namespace kestrom::fake_service
