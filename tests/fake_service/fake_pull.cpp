#include "fake_pull.hpp"

#include <fmt/format.h>

#include "fake_service.hpp"
#include "kestrom/contracts/base64.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/json/writer.hpp"

namespace kestrom::fake_service {

namespace json = contracts::json;
using json::Value;

namespace {

FakeResponse pull_json(int status, std::string body) {
  return FakeResponse{status, {{"content-type", "application/json"}}, std::move(body), false};
}

FakeResponse pull_error(int status, std::string_view code) {
  Value error = Value::object();
  error.set("code", Value::string(std::string(code)));
  error.set("message", Value::string(std::string(code)));
  Value envelope = Value::object();
  envelope.set("error", std::move(error));
  return pull_json(status, json::to_json(envelope));
}

Value manifest_value(const contracts::ValidatedManifest& manifest) {
  Value files = Value::array();
  for (const contracts::WireEntry& entry : manifest.files()) {
    Value file = Value::object();
    file.set("executable", Value::boolean(entry.executable));
    file.set("path", Value::string(entry.path));
    file.set("sha256", Value::string(entry.sha256));
    file.set("size", Value::unsigned_integer(entry.size));
    files.as_array().push_back(std::move(file));
  }
  Value value = Value::object();
  value.set("files", std::move(files));
  value.set("format", Value::string("kestrom.bundle.v1"));
  return value;
}

std::vector<std::string> path_parts(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    const auto slash = path.find('/');
    parts.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash);
  }
  return parts;
}

}  // namespace

std::string FakePull::new_uuid() { return contracts::new_random_id(random_); }

std::string FakePull::token_mint(const std::string& owner) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::lock_guard hold(mutex_);
  std::uint8_t bytes[43];
  random_.fill(bytes);
  std::string token = "kestrom_pull_";
  for (const std::uint8_t b : bytes) token += kAlphabet[b % 64];
  tokens_[token] = owner;
  owners_[owner];
  return token;
}

void FakePull::token_revoke(const std::string& token) {
  std::lock_guard hold(mutex_);
  tokens_.erase(token);
}

std::optional<FakePullPublished> FakePull::publish(Skill& skill,
                                                   const std::vector<FakePullFile>& files) {
  std::vector<contracts::BundleFile> inputs;
  for (const FakePullFile& file : files) inputs.push_back({file.path, file.bytes, file.executable});
  auto bundle = contracts::bundle_from_files(std::move(inputs));
  if (!bundle) return std::nullopt;
  const std::string hash = contracts::manifest_digest(bundle->manifest());
  auto [manifest, contents] = std::move(*bundle).release();
  const std::string revision_id = new_uuid();
  skill.revisions.emplace(revision_id, Revision{std::move(manifest), std::move(contents), hash});
  skill.current_revision = revision_id;
  return FakePullPublished{skill.skill_id, revision_id, hash};
}

std::optional<FakePullPublished> FakePull::personal_publish(
    const std::string& owner, const std::string& skill_id, const std::string& display_name,
    const std::vector<FakePullFile>& files) {
  std::lock_guard hold(mutex_);
  Owner& record = owners_[owner];
  std::string id = skill_id.empty() ? new_uuid() : skill_id;
  auto [found, added] = record.skills.try_emplace(id);
  if (added) record.order.push_back(id);
  found->second.skill_id = id;
  found->second.name = display_name;
  return publish(found->second, files);
}

std::string FakePull::group_add(const std::string& name, bool is_public) {
  std::lock_guard hold(mutex_);
  const std::string id = new_uuid();
  groups_[id] = Group{id, name, is_public, {}, {}, {}};
  group_order_.push_back(id);
  return id;
}

void FakePull::group_member_add(const std::string& group_id, const std::string& owner) {
  std::lock_guard hold(mutex_);
  if (auto group = groups_.find(group_id); group != groups_.end()) {
    group->second.members.insert(owner);
  }
}

std::optional<FakePullPublished> FakePull::group_publish(const std::string& group_id,
                                                         const std::string& skill_id,
                                                         const std::string& install_name,
                                                         const std::vector<FakePullFile>& files) {
  std::lock_guard hold(mutex_);
  auto group = groups_.find(group_id);
  if (group == groups_.end()) return std::nullopt;
  std::string id = skill_id.empty() ? new_uuid() : skill_id;
  auto [found, added] = group->second.skills.try_emplace(id);
  if (added) group->second.order.push_back(id);
  found->second.skill_id = id;
  found->second.name = install_name;
  return publish(found->second, files);
}

void FakePull::skill_remove(const std::string& skill_id) {
  std::lock_guard hold(mutex_);
  for (auto& [name, owner] : owners_) {
    owner.skills.erase(skill_id);
    std::erase(owner.order, skill_id);
  }
  for (auto& [id, group] : groups_) {
    group.skills.erase(skill_id);
    std::erase(group.order, skill_id);
  }
}

FakeResponse FakePull::manifest_get(const FakeRequest& request, const std::string* owner) {
  const std::string* group_query = request.query_value("group");
  const std::string* personal_query = request.query_value("personal");
  Value personal = Value::array();
  Value groups = Value::array();
  auto group_value = [](const Group& group) {
    Value skills = Value::array();
    for (const std::string& id : group.order) {
      const Skill& skill = group.skills.at(id);
      Value item = Value::object();
      item.set("bundleHash", Value::string(skill.revisions.at(skill.current_revision).bundle_hash));
      item.set("installName", Value::string(skill.name));
      item.set("revisionId", Value::string(skill.current_revision));
      item.set("skillId", Value::string(skill.skill_id));
      skills.as_array().push_back(std::move(item));
    }
    Value value = Value::object();
    value.set("groupId", Value::string(group.group_id));
    value.set("name", Value::string(group.name));
    value.set("skills", std::move(skills));
    return value;
  };
  if (group_query) {
    auto group = groups_.find(*group_query);
    if (group == groups_.end()) return pull_error(404, "not_found");
    const bool member = owner && group->second.members.contains(*owner);
    if (!member && !group->second.is_public) {
      return owner ? pull_error(403, "forbidden") : pull_error(404, "not_found");
    }
    groups.as_array().push_back(group_value(group->second));
  } else {
    if (!owner) return pull_error(401, "unauthenticated");
    const Owner& record = owners_[*owner];
    for (const std::string& id : record.order) {
      const Skill& skill = record.skills.at(id);
      Value item = Value::object();
      item.set("bundleHash", Value::string(skill.revisions.at(skill.current_revision).bundle_hash));
      item.set("displayName", Value::string(skill.name));
      item.set("revisionId", Value::string(skill.current_revision));
      item.set("skillId", Value::string(skill.skill_id));
      personal.as_array().push_back(std::move(item));
    }
    if (!personal_query) {
      for (const std::string& id : group_order_) {
        const Group& group = groups_.at(id);
        if (group.members.contains(*owner)) groups.as_array().push_back(group_value(group));
      }
    }
  }
  Value doc = Value::object();
  doc.set("groups", std::move(groups));
  doc.set("personal", std::move(personal));
  return pull_json(200, json::to_json(doc));
}

FakeResponse FakePull::revision_get(const Skill* skill, const std::string& revision_id,
                                    const std::string& rest) {
  if (skill == nullptr) return pull_error(404, "not_found");
  auto revision = skill->revisions.find(revision_id);
  if (revision == skill->revisions.end()) return pull_error(404, "not_found");
  // Only the current revision is served: an older one has moved on.
  if (revision_id != skill->current_revision) return pull_error(410, "revision_not_current");
  const Revision& found = revision->second;
  if (rest == "manifest") {
    Value view = Value::object();
    view.set("bundleHash", Value::string(found.bundle_hash));
    view.set("manifest", manifest_value(found.manifest));
    return pull_json(200, json::to_json(view));
  }
  if (rest.starts_with("files/")) {
    const std::string index_text = rest.substr(6);
    if (index_text.empty() || index_text.find_first_not_of("0123456789") != std::string::npos) {
      return pull_error(404, "not_found");
    }
    const std::size_t index = std::stoul(index_text);
    if (index >= found.contents.size()) return pull_error(404, "not_found");
    Value file = Value::object();
    file.set("dataBase64", Value::string(contracts::base64_encode(found.contents[index])));
    return pull_json(200, json::to_json(file));
  }
  return pull_error(404, "not_found");
}

FakeResponse FakePull::route(const FakeRequest& request) {
  std::lock_guard hold(mutex_);
  const std::string* owner = nullptr;
  if (const std::string* authorization = request.header("authorization")) {
    constexpr std::string_view kBearer = "Bearer ";
    if (!authorization->starts_with(kBearer)) return pull_error(401, "unauthenticated");
    auto token = tokens_.find(authorization->substr(kBearer.size()));
    if (token == tokens_.end()) return pull_error(401, "unauthenticated");
    owner = &token->second;
  }
  if (request.method != "GET") return pull_error(405, "method_not_allowed");
  if (request.path == "/pull/manifest") return manifest_get(request, owner);
  const std::vector<std::string> parts = path_parts(request.path);
  // pull skills {s} revisions {r} (manifest | files {i})
  if (parts.size() >= 6 && parts[1] == "skills" && parts[3] == "revisions") {
    if (!owner) return pull_error(401, "unauthenticated");
    const Owner& record = owners_[*owner];
    auto skill = record.skills.find(parts[2]);
    std::string rest = parts[5];
    if (parts.size() == 7) rest += "/" + parts[6];
    return revision_get(skill == record.skills.end() ? nullptr : &skill->second, parts[4], rest);
  }
  // pull groups {g} skills {s} revisions {r} (manifest | files {i})
  if (parts.size() >= 8 && parts[1] == "groups" && parts[3] == "skills" &&
      parts[5] == "revisions") {
    auto group = groups_.find(parts[2]);
    if (group == groups_.end()) return pull_error(404, "not_found");
    const bool member = owner && group->second.members.contains(*owner);
    if (!member && !group->second.is_public) return pull_error(404, "not_found");
    auto skill = group->second.skills.find(parts[4]);
    std::string rest = parts[7];
    if (parts.size() == 9) rest += "/" + parts[8];
    return revision_get(skill == group->second.skills.end() ? nullptr : &skill->second, parts[6],
                        rest);
  }
  return pull_error(404, "not_found");
}

}  // namespace kestrom::fake_service
