/*
 * Turns HTTP posts into calls of the service's test controls, so that a test in another process
 * can act as the person and move time. Each route passes through one wrapper that parses the body
 * and refuses anything but a JSON object with 400. The handler then reads its members, calls the
 * service or the clock, and maps the result to a status. The handlers keep no state of their own.
 */
#include "fake_sign_in_http.hpp"

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/json/writer.hpp"

namespace kestrom::fake_service {

namespace json = contracts::json;
using json::Value;

namespace {

void sign_in_reply(httplib::Response& response, int status, const Value& body) {
  response.status = status;
  response.set_content(json::to_json(body), "application/json");
}

// A missing or non-text member becomes an empty text, which the service then treats like an
// unknown code, request or account.
std::string text_of(const Value& doc, std::string_view name) {
  const Value* member = doc.find(name);
  return member != nullptr && member->is_string() ? std::string(member->as_string())
                                                  : std::string();
}

std::optional<std::int64_t> integer_of(const Value& doc, std::string_view name) {
  const Value* member = doc.find(name);
  if (member == nullptr || !member->is_number()) return std::nullopt;
  return member->as_i64();
}

}  // namespace

// The handlers keep referring to the service and the clock after this function returns, so both
// must outlive the server. A null clock is allowed.
void fake_sign_in_controls_register(httplib::Server& server, FakeService& service,
                                    contracts::ManualClock* clock) {
  auto with_body = [](auto handle) {
    // Copies the handler into the returned function, since the server calls it long after this
    // scope has ended.
    return [handle](const httplib::Request& request, httplib::Response& response) {
      auto doc = json::value_from_json(request.body);
      if (!doc || !doc->is_object()) return sign_in_reply(response, 400, Value::object());
      handle(*doc, response);
    };
  };
  server.Post("/__fake/sign-in/device-approvals",
              with_body([&](const Value& doc, httplib::Response& response) {
                const bool approved = service.device_code_approve(text_of(doc, "userCode"),
                                                                  text_of(doc, "accountId"));
                sign_in_reply(response, approved ? 201 : 404, Value::object());
              }));
  server.Post("/__fake/sign-in/device-declines",
              with_body([&](const Value& doc, httplib::Response& response) {
                const bool declined = service.device_code_decline(text_of(doc, "userCode"));
                sign_in_reply(response, declined ? 201 : 404, Value::object());
              }));
  server.Post("/__fake/sign-in/authorizations",
              with_body([&](const Value& doc, httplib::Response& response) {
                const std::string code = service.authorization_approve(text_of(doc, "request"),
                                                                       text_of(doc, "accountId"));
                // An empty code is the service's sign of refusal, whatever its reason.
                if (code.empty()) return sign_in_reply(response, 404, Value::object());
                Value answer = Value::object();
                answer.set("code", Value::string(code));
                // A second call, possible because an answered request stays stored.
                auto [redirect, state] = service.authorization_redirect(text_of(doc, "request"));
                answer.set("redirectUri", Value::string(std::move(redirect)));
                answer.set("state", Value::string(std::move(state)));
                sign_in_reply(response, 201, answer);
              }));
  server.Post("/__fake/sign-in/interval",
              with_body([&](const Value& doc, httplib::Response& response) {
                const auto seconds = integer_of(doc, "seconds");
                if (!seconds) return sign_in_reply(response, 400, Value::object());
                service.device_code_interval_set(*seconds);
                sign_in_reply(response, 201, Value::object());
              }));
  // The pointer is captured by value: it is a parameter, and a reference to it would dangle once
  // registration returns.
  server.Post("/__fake/sign-in/clock",
              with_body([clock](const Value& doc, httplib::Response& response) {
                const auto seconds = integer_of(doc, "advanceSeconds");
                if (!seconds) return sign_in_reply(response, 400, Value::object());
                // Checked after the body, so a malformed request gets 400 even without a movable
                // clock.
                if (clock == nullptr) return sign_in_reply(response, 409, Value::object());
                clock->advance_seconds(*seconds);
                sign_in_reply(response, 201, Value::object());
              }));
}

}  // namespace kestrom::fake_service
