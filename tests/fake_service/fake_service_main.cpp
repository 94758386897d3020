// kestrom-fake-service --port N --state-dir D [--seed S --clock-seconds T --notifications on]
//
// Serves the fake hosted service over HTTP on 127.0.0.1 only (port 0 picks a free one), prints
// its address ("http://127.0.0.1:PORT") on one line, writes it to D/address too, and stops
// cleanly on SIGTERM or SIGINT. With --seed its ids come from a repeatable source and with
// --clock-seconds its clock stands at that time, so a run compares byte for byte with the same
// scenario in process. The API is under /api/native/v1; test controls are under
// /__fake/ (outside the API): POST /__fake/accounts {"displayName","deviceName"} answers
// {"accountId","deviceId","accessToken"}; POST /__fake/devices {"accountId","deviceName"} the
// same for another device; POST /__fake/faults queues a scripted fault (see FaultControlBody);
// GET /__fake/requests {"count","byRoute"} of the API requests answered, in all and by method
// and path with ids collapsed ({"GET /skills/{id}": n, ...}); POST /__fake/credentials
// {"accessToken"} answers the token set (an `Issued`) of that device with a fresh refresh token;
// GET /__fake/refreshes {"count"} of refresh tokens spent; GET /__fake/last-request
// {"target","headers"} of the last API request as it arrived (the raw target, header names in lower
// case). The sign-in controls are under
// /__fake/sign-in/ (fake_sign_in_http.hpp). With --notifications on the printed address is that
// of the notification socket (fake_notify_socket.hpp), which passes every other request on to
// the API: POST /__fake/notifications/push sends "changes.available" to every open socket, POST
// /__fake/notifications/close {"reason"} closes them, GET /__fake/notifications/client-closes
// lists the reasons the clients closed with.
#include <httplib.h>
#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "fake_api_front.hpp"
#include "fake_group_http.hpp"
#include "fake_http_server.hpp"
#include "fake_notify_socket.hpp"
#include "fake_pull_http.hpp"
#include "fake_service.hpp"
#include "fake_sign_in_http.hpp"
#include "harness.hpp"
#include "kestrom/contracts/json/record.hpp"

namespace fake = kestrom::fake_service;
namespace json = kestrom::contracts::json;

namespace {

struct AccountControlBody {
  std::string display_name;
  std::string device_name;
};
struct DeviceControlBody {
  std::string account_id;
  std::string device_name;
};
struct AccountControlAnswer {
  std::string account_id;
  std::string device_id;
  std::string access_token;
};
struct RequestCount {
  std::int64_t count = 0;
};
struct RequestCountsAnswer {
  std::int64_t count = 0;
  std::map<std::string, std::int64_t> by_route;
};
struct WireBytesAnswer {
  std::int64_t received = 0;
  std::int64_t sent = 0;
};
// A fault to queue: "kind" is "answer", "redirect", "non_json_page", "empty_json",
// "drop_after_commit" or "body" (answer `status` with exactly `body`, a JSON content type).
struct FaultControlBody {
  std::string kind;
  std::string method;
  std::string path;
  std::int64_t status = 503;
  std::string code;
  bool retryable = false;
  std::optional<std::int64_t> retry_after_seconds;
  bool retry_after_header = false;
  std::string location;
  std::string body;
};

struct CredentialControlBody {
  std::string access_token;
};

struct LastRequest {
  std::string target;
  std::map<std::string, std::string> headers;
};

}  // namespace

namespace kestrom::contracts::json {
template <>
struct Record<AccountControlBody> {
  static constexpr std::string_view name = "AccountControlBody";
  static constexpr auto fields =
      FieldTable{required("displayName", &AccountControlBody::display_name),
                 required("deviceName", &AccountControlBody::device_name)};
};
template <>
struct Record<DeviceControlBody> {
  static constexpr std::string_view name = "DeviceControlBody";
  static constexpr auto fields =
      FieldTable{required("accountId", &DeviceControlBody::account_id),
                 required("deviceName", &DeviceControlBody::device_name)};
};
template <>
struct Record<AccountControlAnswer> {
  static constexpr std::string_view name = "AccountControlAnswer";
  static constexpr auto fields =
      FieldTable{required("accountId", &AccountControlAnswer::account_id),
                 required("deviceId", &AccountControlAnswer::device_id),
                 required("accessToken", &AccountControlAnswer::access_token)};
};
template <>
struct Record<FaultControlBody> {
  using F = FaultControlBody;
  static constexpr std::string_view name = "FaultControlBody";
  static constexpr auto fields = FieldTable{required("kind", &F::kind),
                                            defaulted("method", &F::method),
                                            defaulted("path", &F::path),
                                            defaulted("status", &F::status),
                                            defaulted("code", &F::code),
                                            defaulted("retryable", &F::retryable),
                                            defaulted("retryAfterSeconds", &F::retry_after_seconds),
                                            defaulted("retryAfterHeader", &F::retry_after_header),
                                            defaulted("location", &F::location),
                                            defaulted("body", &F::body)};
};
template <>
struct Record<CredentialControlBody> {
  static constexpr std::string_view name = "CredentialControlBody";
  static constexpr auto fields =
      FieldTable{required("accessToken", &CredentialControlBody::access_token)};
};
template <>
struct Record<LastRequest> {
  static constexpr std::string_view name = "LastRequest";
  static constexpr auto fields = FieldTable{required("target", &LastRequest::target),
                                            required("headers", &LastRequest::headers)};
};
template <>
struct Record<RequestCount> {
  static constexpr std::string_view name = "RequestCount";
  static constexpr auto fields = FieldTable{required("count", &RequestCount::count)};
};
template <>
struct Record<RequestCountsAnswer> {
  static constexpr std::string_view name = "RequestCountsAnswer";
  static constexpr auto fields = FieldTable{required("count", &RequestCountsAnswer::count),
                                            required("byRoute", &RequestCountsAnswer::by_route)};
};
template <>
struct Record<WireBytesAnswer> {
  static constexpr std::string_view name = "WireBytesAnswer";
  static constexpr auto fields = FieldTable{required("received", &WireBytesAnswer::received),
                                            required("sent", &WireBytesAnswer::sent)};
};
}  // namespace kestrom::contracts::json

namespace {

void json_reply(httplib::Response& response, int status, const std::string& body) {
  response.status = status;
  response.set_content(body, "application/json");
}

}  // namespace

int main(int argc, char** argv) {
  // The request log keeps every body the fake was sent, a first upload's whole library: on a heap
  // of each connection's thread every kept body grew that heap by a call of its own (a twentieth
  // of the fake's time), where the one heap grows by sixteen megabytes at a time.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_TOP_PAD, 16 << 20);
  int port = 0;
  std::filesystem::path state_dir;
  std::optional<std::uint64_t> seed;
  std::optional<std::int64_t> clock_seconds;
  bool notifications = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) {
      port = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--seed") == 0) {
      seed = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--clock-seconds") == 0) {
      clock_seconds = std::strtoll(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--notifications") == 0) {
      notifications = std::strcmp(argv[i + 1], "on") == 0;
    } else if (std::strcmp(argv[i], "--state-dir") == 0) {
      state_dir = argv[i + 1];
    } else {
      std::fprintf(
          stderr,
          "usage: kestrom-fake-service --port N --state-dir D [--seed S --clock-seconds T]\n");
      return 2;
    }
  }

  // The signals are taken by one thread that stops the server; every other thread blocks them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::optional<fake::FakeSeededRandom> seeded;
  std::optional<kestrom::contracts::ManualClock> fixed_clock;
  fake::FakeServiceOptions options;
  if (seed) options.random = &seeded.emplace(*seed);
  if (clock_seconds) options.clock = &fixed_clock.emplace(*clock_seconds);
  fake::FakeService service(options);
  httplib::Server server;
  server.set_keep_alive_max_count(100);
  server.Post("/__fake/accounts",
              [&](const httplib::Request& request, httplib::Response& response) {
                auto body = json::from_json<AccountControlBody>(request.body);
                if (!body) return json_reply(response, 400, "{}");
                auto account = service.account_add(body->display_name, body->device_name);
                json_reply(response, 201,
                           json::to_json(AccountControlAnswer{account.account_id, account.device_id,
                                                              account.access_token}));
              });
  server.Post("/__fake/devices", [&](const httplib::Request& request, httplib::Response& response) {
    auto body = json::from_json<DeviceControlBody>(request.body);
    if (!body) return json_reply(response, 400, "{}");
    auto device = service.device_add(body->account_id, body->device_name);
    json_reply(response, 201,
               json::to_json(
                   AccountControlAnswer{device.account_id, device.device_id, device.access_token}));
  });
  server.Post("/__fake/faults", [&](const httplib::Request& request, httplib::Response& response) {
    auto body = json::from_json<FaultControlBody>(request.body);
    if (!body) return json_reply(response, 400, "{}");
    using K = fake::ScriptedFault::Kind;
    fake::ScriptedFault fault;
    if (body->kind == "answer") {
      fault.kind = K::Answer;
    } else if (body->kind == "redirect") {
      fault.kind = K::Redirect;
    } else if (body->kind == "non_json_page") {
      fault.kind = K::NonJsonPage;
    } else if (body->kind == "drop_after_commit") {
      fault.kind = K::DropAfterCommit;
    } else if (body->kind == "empty_json") {
      fault.kind = K::EmptyJson;
    } else if (body->kind == "body") {
      service.fault_body_queue(body->method, body->path, static_cast<int>(body->status),
                               body->body);
      return json_reply(response, 201, "{}");
    } else {
      return json_reply(response, 400, "{}");
    }
    fault.method = body->method;
    fault.path = body->path;
    fault.status = static_cast<int>(body->status);
    fault.code = body->code;
    fault.retryable = body->retryable;
    fault.retry_after_seconds = body->retry_after_seconds;
    fault.retry_after_header = body->retry_after_header;
    fault.location = body->location;
    service.fault_queue(std::move(fault));
    json_reply(response, 201, "{}");
  });
  server.Get("/__fake/requests", [&](const httplib::Request&, httplib::Response& response) {
    auto counts = service.requests_counted();
    json_reply(response, 200,
               json::to_json(RequestCountsAnswer{counts.total, std::move(counts.by_route)}));
  });
  server.Get("/__fake/wire-bytes", [&](const httplib::Request&, httplib::Response& response) {
    const auto bytes = fake::FakeApiFront::wire_bytes();
    json_reply(response, 200,
               json::to_json(WireBytesAnswer{static_cast<std::int64_t>(bytes.received),
                                             static_cast<std::int64_t>(bytes.sent)}));
  });
  server.Post("/__fake/credentials",
              [&](const httplib::Request& request, httplib::Response& response) {
                auto body = json::from_json<CredentialControlBody>(request.body);
                if (!body) return json_reply(response, 400, "{}");
                std::string issued = service.credential_issue(body->access_token);
                if (issued.empty()) return json_reply(response, 404, "{}");
                json_reply(response, 201, issued);
              });
  server.Get("/__fake/refreshes", [&](const httplib::Request&, httplib::Response& response) {
    json_reply(response, 200, json::to_json(RequestCount{service.refreshes_spent()}));
  });
  std::mutex last_request_mutex;
  LastRequest last_request;
  server.Get("/__fake/last-request", [&](const httplib::Request&, httplib::Response& response) {
    std::lock_guard lock(last_request_mutex);
    json_reply(response, 200, json::to_json(last_request));
  });
  // POST /__fake/groups {"ownerAccountId","name","visibility"} answers {"groupId"} of a new
  // group that account owns; GET /__fake/succeeded?method=M&path=P {"count"} of 2xx answers.
  server.Post("/__fake/groups", [&](const httplib::Request& request, httplib::Response& response) {
    auto body = json::value_from_json(request.body);
    const json::Value* owner = body ? body->find("ownerAccountId") : nullptr;
    const json::Value* name = body ? body->find("name") : nullptr;
    const json::Value* visibility = body ? body->find("visibility") : nullptr;
    if (!owner || !owner->is_string() || !name || !name->is_string() || !visibility ||
        !visibility->is_string()) {
      return json_reply(response, 400, "{}");
    }
    const std::string id =
        service.group_create(owner->as_string(), name->as_string(), visibility->as_string());
    json_reply(response, 201,
               json::to_json(json::Value::object({{"groupId", json::Value::string(id)}})));
  });
  // POST /__fake/configuration {document}: the service configuration the API answers from now
  // on (a test of groups offers "groups" and "group_sync_v2" before any host reads it).
  server.Post("/__fake/configuration",
              [&](const httplib::Request& request, httplib::Response& response) {
                if (!json::value_from_json(request.body)) return json_reply(response, 400, "{}");
                service.configuration_set(request.body);
                json_reply(response, 200, "{}");
              });
  server.Get("/__fake/succeeded",
             [&](const httplib::Request& request, httplib::Response& response) {
               const int count = service.succeeded_count(request.get_param_value("method"),
                                                         request.get_param_value("path"));
               json_reply(response, 200, json::to_json(RequestCount{count}));
             });
  fake::fake_pull_controls_register(server, service);
  fake::fake_group_controls_register(server, service);
  fake::fake_sign_in_controls_register(server, service, fixed_clock ? &*fixed_clock : nullptr);
  // The API is answered by the front on the printed port; the controls above by this server, on
  // a loopback port of its own that the front passes them to.
  const int control_port = fake::fake_server_bind_loopback(server, 0);
  if (control_port <= 0) {
    std::fprintf(stderr, "kestrom-fake-service: cannot listen on 127.0.0.1\n");
    return 1;
  }
  // A client gone before its answer was written fails that send; it ends no more than its own
  // connection.
  ::signal(SIGPIPE, SIG_IGN);
  fake::FakeApiFront front(
      [&](fake::FakeRequest read, const std::string& target) {
        {
          std::lock_guard lock(last_request_mutex);
          last_request.target = target;
          last_request.headers = read.headers;
        }
        return service.handle(std::move(read));
      },
      control_port);
  // Loopback only: nothing outside this computer reaches a test's service.
  const int bound = front.bind_loopback(port);
  if (bound <= 0) {
    std::fprintf(stderr, "kestrom-fake-service: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::optional<fake::FakeNotifySocket> socket;
  if (notifications) {
    // The configuration offers what this program now serves.
    service.configuration_set(R"({"agentSkillsBaseline":null,"apiVersion":1,)"
                              R"("features":["personal_sync","change_notifications"],"limits":{},)"
                              R"("minimumClientProtocol":1})");
    socket.emplace("127.0.0.1:" + std::to_string(bound));
    // A token the API accepts is one the socket accepts.
    socket->token_check_set([&service](const std::string& authorization) {
      fake::FakeRequest probe;
      probe.method = "GET";
      probe.path = "/account";
      probe.headers["authorization"] = authorization;
      probe.headers["x-kestrom-protocol"] = "1";
      return service.handle(probe).status == 200;
    });
    server.Post("/__fake/notifications/push",
                [&socket](const httplib::Request&, httplib::Response& response) {
                  socket->push();
                  json_reply(response, 200, "{}");
                });
    // The close reasons the clients sent, oldest first: {"reasons":[...]}.
    server.Get("/__fake/notifications/client-closes",
               [&socket](const httplib::Request&, httplib::Response& response) {
                 json::Value::Array reasons;
                 for (auto& reason : socket->client_close_reasons()) {
                   reasons.push_back(json::Value::string(std::move(reason)));
                 }
                 json::Value body = json::Value::object();
                 body.set("reasons", json::Value::array(std::move(reasons)));
                 json_reply(response, 200, json::to_json(body));
               });
    server.Post("/__fake/notifications/close", [&socket](const httplib::Request& request,
                                                         httplib::Response& response) {
      auto body = json::value_from_json(request.body);
      const auto* reason = body ? body->find("reason") : nullptr;
      socket->close_all(reason != nullptr && reason->is_string() ? std::string(reason->as_string())
                                                                 : std::string());
      json_reply(response, 200, "{}");
    });
  }
  const std::string address =
      socket ? socket->address() : "http://127.0.0.1:" + std::to_string(bound);
  service.audience_set(address + std::string(fake::kApiPrefix));
  if (!state_dir.empty()) {
    std::filesystem::create_directories(state_dir);
    std::ofstream(state_dir / "address") << address << "\n";
  }
  std::printf("%s\n", address.c_str());
  std::fflush(stdout);

  std::thread control([&] { server.listen_after_bind(); });
  // A stop before the listening loop has begun would be lost, and the join would wait forever.
  while (!server.is_running()) std::this_thread::yield();
  std::thread stopper([&] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    front.stop();
  });
  front.serve();
  // serve ends only through stop(); make sure the stopper is not left waiting.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  server.stop();
  control.join();
  return 0;
}
