/*
 * Registers JSON routes under /__fake/ that let a test change or read a FakeService directly,
 * outside the API. The handlers read their fields from the body or the query, call the service and
 * answer with JSON; a body that does not parse, or files that cannot be used, get 400 with an
 * empty object. They keep no state of their own: they hold a reference to the service, which must
 * live as long as the server can call them.
 */
#include "fake_group_http.hpp"

#include <string>
#include <vector>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/json.hpp"

namespace kestrom::fake_service {

namespace json = contracts::json;

namespace {

void reply(httplib::Response& response, int status, const std::string& body) {
  response.status = status;
  response.set_content(body, "application/json");
}

// A missing or non-text member reads as an empty text, so a forgotten field reaches the service as
// empty instead of causing a 400.
std::string text_of(const json::Value& body, std::string_view name) {
  const json::Value* value = body.is_object() ? body.find(name) : nullptr;
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : "";
}

}  // namespace

void fake_group_controls_register(httplib::Server& server, FakeService& service) {
  server.Post(
      "/__fake/group-skills", [&](const httplib::Request& request, httplib::Response& response) {
        auto body = json::value_from_json(request.body);
        const json::Value* files = body && body->is_object() ? body->find("files") : nullptr;
        if (!body || files == nullptr || !files->is_array()) return reply(response, 400, "{}");
        std::vector<contracts::BundleFile> list;
        for (const json::Value& file : files->as_array()) {
          // One file that does not decode refuses the whole request before anything is published.
          auto bytes = fake_base64_decode(text_of(file, "dataBase64"));
          if (!bytes) return reply(response, 400, "{}");
          list.push_back({text_of(file, "path"), std::move(*bytes), false});
        }
        auto bundle = contracts::bundle_from_files(std::move(list));
        if (!bundle) return reply(response, 400, "{}");
        const std::string revision = service.group_skill_publish(
            text_of(*body, "groupId"), text_of(*body, "skillId"), text_of(*body, "installName"),
            *bundle, text_of(*body, "displayName"));
        // With "link" {"kind","url"} the skill is synced from that repository.
        if (const json::Value* link = body->find("link"); link != nullptr && link->is_object()) {
          // Set after the publish because group_skill_link_set only changes a head already in the
          // list, and the publish may have just made it.
          service.group_skill_link_set(
              text_of(*body, "groupId"), text_of(*body, "skillId"),
              contracts::SourceLink{text_of(*link, "kind"), text_of(*link, "url")});
        }
        reply(response, 201,
              json::to_json(json::Value::object({{"revisionId", json::Value::string(revision)}})));
      });
  server.Post("/__fake/memberships",
              [&](const httplib::Request& request, httplib::Response& response) {
                auto body = json::value_from_json(request.body);
                // Only a body that does not parse is refused; one without a role passes on an
                // empty role.
                if (!body) return reply(response, 400, "{}");
                service.membership_set(text_of(*body, "accountId"), text_of(*body, "groupId"),
                                       text_of(*body, "role"));
                reply(response, 200, "{}");
              });
  server.Get("/__fake/group-head",
             [&](const httplib::Request& request, httplib::Response& response) {
               const auto head = service.group_head_get(request.get_param_value("groupId"),
                                                        request.get_param_value("skillId"));
               if (!head) return reply(response, 404, "{}");
               reply(response, 200, json::to_json(*head));
             });
}

}  // namespace kestrom::fake_service
