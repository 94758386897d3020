/*
 * Registers the test-only HTTP endpoints through which a test outside the process sets up tokens,
 * skills, groups and members of the pull side. Each POST goes through one wrapper that parses the
 * body and refuses anything but a JSON object with 400; the handler then reads its members with
 * lenient helpers, calls the pull model owned by the service, and answers 201 with the ids it
 * made. The log endpoint reads the service's own exchange list instead. The handlers hold
 * references to the service, so it must outlive the server they are registered on.
 */
#include "fake_pull_http.hpp"

#include "kestrom/contracts/base64.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"

namespace kestrom::fake_service {

namespace json = contracts::json;
using json::Value;

namespace {

void pull_reply(httplib::Response& response, int status, const Value& body) {
  response.status = status;
  response.set_content(json::to_json(body), "application/json");
}

// A missing member and one of another type both read as empty text, so the handlers never refuse a
// body for a wrong text member themselves. For "skillId" the empty text has a meaning of its own:
// the publish call then makes a new skill.
std::string text_of(const Value& doc, std::string_view name) {
  const Value* member = doc.find(name);
  return member != nullptr && member->is_string() ? std::string(member->as_string())
                                                  : std::string();
}

// No "files" array, or one file whose base64 is not canonical, refuses the whole list, so a
// publish never gets part of a bundle. An empty array is not refused here: it gives an empty list,
// which the publish call judges.
std::optional<std::vector<FakePullFile>> files_of(const Value& doc) {
  const Value* files = doc.find("files");
  if (files == nullptr || !files->is_array()) return std::nullopt;
  std::vector<FakePullFile> out;
  for (const Value& file : files->as_array()) {
    auto bytes = contracts::base64_decode_canonical(text_of(file, "dataBase64"));
    if (!bytes) return std::nullopt;
    const Value* executable = file.find("executable");
    // Only a JSON true marks the file executable; a missing member, a number or the text "true"
    // all read as false.
    out.push_back({text_of(file, "path"), std::move(*bytes),
                   executable != nullptr && executable->is_bool() && executable->as_bool()});
  }
  return out;
}

Value published_value(const FakePullPublished& published) {
  Value value = Value::object();
  value.set("bundleHash", Value::string(published.bundle_hash));
  value.set("revisionId", Value::string(published.revision_id));
  value.set("skillId", Value::string(published.skill_id));
  return value;
}

}  // namespace

void fake_pull_controls_register(httplib::Server& server, FakeService& service) {
  // Wraps a handler so that it sees only a parsed object. The handler is captured by value because
  // the returned lambda is kept by the server long after this call has ended.
  auto with_body = [](auto handle) {
    return [handle](const httplib::Request& request, httplib::Response& response) {
      auto doc = json::value_from_json(request.body);
      if (!doc || !doc->is_object()) return pull_reply(response, 400, Value::object());
      handle(*doc, response);
    };
  };
  server.Post("/__fake/pull/tokens", with_body([&](const Value& doc, httplib::Response& response) {
                Value answer = Value::object();
                answer.set("token",
                           Value::string(service.pull().token_mint(text_of(doc, "owner"))));
                pull_reply(response, 201, answer);
              }));
  server.Post("/__fake/pull/skills", with_body([&](const Value& doc, httplib::Response& response) {
                auto files = files_of(doc);
                // Two failures meet in one empty result: files that could not be read, where
                // publish is not called at all, and a publish that was refused. Both answer 400.
                auto published = files ? service.pull().personal_publish(
                                             text_of(doc, "owner"), text_of(doc, "skillId"),
                                             text_of(doc, "displayName"), *files)
                                       : std::nullopt;
                if (!published) return pull_reply(response, 400, Value::object());
                pull_reply(response, 201, published_value(*published));
              }));
  server.Post("/__fake/pull/groups", with_body([&](const Value& doc, httplib::Response& response) {
                const Value* is_public = doc.find("public");
                Value answer = Value::object();
                answer.set("groupId",
                           Value::string(service.pull().group_add(
                               text_of(doc, "name"), is_public != nullptr && is_public->is_bool() &&
                                                         is_public->as_bool())));
                pull_reply(response, 201, answer);
              }));
  server.Post("/__fake/pull/members", with_body([&](const Value& doc, httplib::Response& response) {
                service.pull().group_member_add(text_of(doc, "groupId"), text_of(doc, "owner"));
                pull_reply(response, 201, Value::object());
              }));
  server.Post(
      "/__fake/pull/group-skills", with_body([&](const Value& doc, httplib::Response& response) {
        auto files = files_of(doc);
        auto published =
            files ? service.pull().group_publish(text_of(doc, "groupId"), text_of(doc, "skillId"),
                                                 text_of(doc, "installName"), *files)
                  : std::nullopt;
        if (!published) return pull_reply(response, 400, Value::object());
        pull_reply(response, 201, published_value(*published));
      }));
  server.Post("/__fake/pull/removals",
              with_body([&](const Value& doc, httplib::Response& response) {
                service.pull().skill_remove(text_of(doc, "skillId"));
                pull_reply(response, 201, Value::object());
              }));
  server.Get("/__fake/pull/log", [&](const httplib::Request&, httplib::Response& response) {
    Value requests = Value::array();
    // exchanges() returns a copy made under the service's lock, so requests that arrive during the
    // loop neither disturb it nor show in the answer.
    for (const FakeExchange& exchange : service.exchanges()) {
      Value item = Value::object();
      item.set("authorization",
               Value::boolean(exchange.request.header("authorization") != nullptr));
      item.set("path", Value::string(exchange.request.path));
      item.set("status", Value::integer(exchange.response.status));
      requests.as_array().push_back(std::move(item));
    }
    Value answer = Value::object();
    answer.set("requests", std::move(requests));
    pull_reply(response, 200, answer);
  });
}

}  // namespace kestrom::fake_service
