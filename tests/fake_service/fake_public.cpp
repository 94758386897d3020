#include "fake_public.hpp"

#include "fake_service.hpp"
#include "kestrom/contracts/base64.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/manifest.hpp"

namespace kestrom::fake_service {

namespace {

using contracts::json::Value;

FakeResponse json_of(int status, std::string body) {
  return FakeResponse{status, {{"content-type", "application/json"}}, std::move(body), false};
}

FakeResponse not_found() {
  return json_of(404, R"({"error":{"code":"not_found","message":"no such public skill",)"
                      R"("requestId":"req-public","retryable":false}})");
}

std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 1;
  while (start <= path.size()) {
    const auto end = path.find('/', start);
    parts.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

// The manifest's object form, as the service's manifest answers carry it.
Value manifest_object(const contracts::ValidatedManifest& manifest) {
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

// The bundle of the files, which a test hands over valid.
contracts::Bundle bundle_of(const std::vector<FakePullFile>& files) {
  std::vector<contracts::BundleFile> inputs;
  for (const auto& file : files) inputs.push_back({file.path, file.bytes, file.executable});
  auto bundle = contracts::bundle_from_files(std::move(inputs));
  if (!bundle) std::abort();
  return std::move(*bundle);
}

}  // namespace

std::string FakePublic::release_publish(const std::string& publication_id,
                                        const std::string& release_id,
                                        const std::vector<FakePullFile>& files) {
  Value publisher = Value::object();
  publisher.set("displayName", Value::string("Fake Publisher"));
  publisher.set("profileUrl", Value());
  Value record = Value::object();
  record.set("bundleHash", Value::string(contracts::manifest_digest(bundle_of(files).manifest())));
  record.set("license", Value::string("MIT"));
  record.set("publicationId", Value::string(publication_id));
  record.set("publishedAt", Value::string("2026-01-01T00:00:00Z"));
  record.set("publisher", std::move(publisher));
  record.set("releaseId", Value::string(release_id));
  record.set("sourceCredit", Value());
  record.set("summary", Value::string("A public skill."));
  record.set("title", Value::string("Public skill"));
  release_publish_record(publication_id, release_id, files, contracts::json::to_json(record));
  return publications_[publication_id].back().record;
}

void FakePublic::release_publish_record(const std::string& publication_id,
                                        const std::string& release_id,
                                        const std::vector<FakePullFile>& files,
                                        std::string record) {
  const contracts::Bundle bundle = bundle_of(files);
  const std::string hash = contracts::manifest_digest(bundle.manifest());
  FakePublicRelease release;
  release.publication_id = publication_id;
  release.release_id = release_id;
  release.record = std::move(record);
  release.manifest_answer = R"({"bundleHash":")" + hash + R"(","manifest":)" +
                            contracts::json::to_json(manifest_object(bundle.manifest())) +
                            R"(,"validation":{"baseline":"agent-skills-2026-10-24-69ef37e9",)"
                            R"("issues":[],"status":"conforming"}})";
  for (const auto& bytes : bundle.file_bytes()) release.files.push_back(bytes);
  publications_[publication_id].push_back(std::move(release));
}

void FakePublic::release_record_set(const std::string& publication_id,
                                    const std::string& release_id, std::string record) {
  for (auto& release : publications_[publication_id]) {
    if (release.release_id == release_id) release.record = record;
  }
}

FakeResponse FakePublic::route(const FakeRequest& request) {
  if (request.method != "GET") return not_found();
  // Public reads carry no credential; one that does is a fault of the client.
  if (request.header("authorization") != nullptr) {
    return json_of(400, R"({"error":{"code":"invalid_request","message":"public reads carry no )"
                        R"(credential","requestId":"req-public","retryable":false}})");
  }
  const auto parts = split(request.path);
  if (parts.size() < 2 || parts[0] != "public" || parts[1] != "skills") return not_found();
  // The list, with or without the trailing slash.
  if (parts.size() == 2 || (parts.size() == 3 && parts[2].empty())) {
    std::string body = R"({"items":[)";
    bool first = true;
    for (const auto& [id, releases] : publications_) {
      if (releases.empty()) continue;
      body += first ? "" : ",";
      first = false;
      body += releases.back().record;
    }
    return json_of(200, body + R"(],"nextCursor":null})");
  }
  const auto publication = publications_.find(parts[2]);
  if (publication == publications_.end() || publication->second.empty()) return not_found();
  if (parts.size() == 3) return json_of(200, publication->second.back().record);
  if (parts.size() < 5 || parts[3] != "releases") return not_found();
  const FakePublicRelease* release = nullptr;
  for (const auto& candidate : publication->second) {
    if (candidate.release_id == parts[4]) release = &candidate;
  }
  if (release == nullptr) return not_found();
  if (parts.size() == 5) return json_of(200, release->record);
  if (parts.size() == 6 && parts[5] == "manifest") return json_of(200, release->manifest_answer);
  if (parts.size() == 7 && parts[5] == "files") {
    std::size_t index = 0;
    try {
      index = std::stoul(parts[6]);
    } catch (...) {
      return not_found();
    }
    if (index >= release->files.size()) return not_found();
    return json_of(
        200, R"({"dataBase64":")" + contracts::base64_encode(release->files[index]) + R"("})");
  }
  return not_found();
}

}  // namespace kestrom::fake_service
