#include "github_fake.hpp"

#include <cstdio>

namespace kestrom::github_fake {

namespace {

void json_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  out += '"';
}

std::vector<std::string> split_path(const std::string& path) {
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

std::string joined(const std::vector<std::string>& parts, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += '/';
    out += parts[i];
  }
  return out;
}

void json_answer(httplib::Response& response, int status, const std::string& body) {
  response.status = status;
  response.set_content(body, "application/json; charset=utf-8");
}

}  // namespace

std::string fake_sha(unsigned number) {
  char text[41];
  std::snprintf(text, sizeof text, "%040x", number);
  return text;
}

GithubFake::GithubFake() {
  server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response);
  });
  const int port = server_.bind_to_any_port("127.0.0.1");
  if (port <= 0) return;
  address_ = "http://127.0.0.1:" + std::to_string(port);
  listener_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::yield();
}

GithubFake::~GithubFake() {
  if (!listener_.joinable()) return;
  server_.stop();
  listener_.join();
}

void GithubFake::commit_add(const std::string& repository, const std::string& sha,
                            FakeCommit commit) {
  const std::lock_guard guard(mutex_);
  commits_[repository][sha] = std::move(commit);
  refs_[repository][sha] = sha;
}

void GithubFake::ref_set(const std::string& repository, const std::string& ref,
                         const std::string& sha) {
  const std::lock_guard guard(mutex_);
  refs_[repository][ref] = sha;
}

void GithubFake::token_add(const std::string& token, const std::string& login) {
  const std::lock_guard guard(mutex_);
  tokens_[token] = login;
}

void GithubFake::answer_next(const std::string& prefix, ScriptedAnswer answer) {
  const std::lock_guard guard(mutex_);
  scripted_.emplace_back(prefix, std::move(answer));
}

std::vector<LoggedRequest> GithubFake::requests() const {
  const std::lock_guard guard(mutex_);
  return log_;
}

void GithubFake::requests_clear() {
  const std::lock_guard guard(mutex_);
  log_.clear();
}

void GithubFake::handle(const httplib::Request& request, httplib::Response& response) {
  const std::lock_guard guard(mutex_);
  std::string query;
  for (const auto& [name, value] : request.params) {
    query += query.empty() ? "" : "&";
    query += name + "=" + value;
  }
  log_.push_back(LoggedRequest{request.path, query, request.get_header_value("Accept"),
                               request.get_header_value("Authorization")});
  for (auto it = scripted_.begin(); it != scripted_.end(); ++it) {
    if (!request.path.starts_with(it->first)) continue;
    const ScriptedAnswer answer = std::move(it->second);
    scripted_.erase(it);
    response.status = answer.status;
    for (const auto& [name, value] : answer.headers) response.set_header(name, value);
    response.set_content(answer.body, "application/json");
    return;
  }
  const auto parts = split_path(request.path);
  const auto not_found = [&] { json_answer(response, 404, R"({"message":"Not Found"})"); };
  const std::string authorization = request.get_header_value("Authorization");
  if (parts.size() == 1 && parts[0] == "user") {
    const auto found = authorization.starts_with("Bearer ") ? tokens_.find(authorization.substr(7))
                                                            : tokens_.end();
    if (found == tokens_.end())
      return json_answer(response, 401, R"({"message":"Bad credentials"})");
    std::string body = R"({"login":)";
    json_string(body, found->second);
    body += "}";
    return json_answer(response, 200, body);
  }
  if (parts.size() >= 5 && parts[0] == "raw") {
    const std::string repository = parts[1] + "/" + parts[2];
    const auto repo = commits_.find(repository);
    if (repo == commits_.end()) return not_found();
    const auto commit = repo->second.find(parts[3]);
    if (commit == repo->second.end()) return not_found();
    const std::string path = joined(parts, 4);
    for (const auto& entry : commit->second.entries) {
      if (entry.path != path || entry.type != "blob") continue;
      response.status = 200;
      response.set_content(entry.bytes, "application/octet-stream");
      return;
    }
    return not_found();
  }
  if (parts.size() < 5 || parts[0] != "repos") return not_found();
  const std::string repository = parts[1] + "/" + parts[2];
  if (parts[3] == "commits" && parts.size() == 5) {
    const auto repo = refs_.find(repository);
    if (repo == refs_.end()) return not_found();
    const auto ref = repo->second.find(parts[4]);
    if (ref == repo->second.end()) return not_found();
    std::string body = R"({"sha":)";
    json_string(body, ref->second);
    body += "}";
    return json_answer(response, 200, body);
  }
  const auto repo = commits_.find(repository);
  if (repo == commits_.end()) return not_found();
  if (parts[3] == "git" && parts.size() == 6 && parts[4] == "trees") {
    const auto commit = repo->second.find(parts[5]);
    if (commit == repo->second.end() || request.get_param_value("recursive") != "1") {
      return not_found();
    }
    std::string body = R"({"sha":)";
    json_string(body, parts[5]);
    body += R"(,"tree":[)";
    bool first = true;
    for (const auto& entry : commit->second.entries) {
      body += first ? "" : ",";
      first = false;
      body += R"({"path":)";
      json_string(body, entry.path);
      body += R"(,"mode":)";
      json_string(body, entry.mode);
      body += R"(,"type":)";
      json_string(body, entry.type);
      if (entry.type == "blob") {
        body +=
            R"(,"size":)" +
            std::to_string(entry.size ? *entry.size : static_cast<long long>(entry.bytes.size()));
      }
      body += "}";
    }
    body += "]";
    if (!commit->second.truncated_absent) {
      body += commit->second.truncated ? R"(,"truncated":true)" : R"(,"truncated":false)";
    }
    body += "}";
    return json_answer(response, 200, body);
  }
  if (parts[3] == "contents") {
    // The contents route is the token's road: without one, a private repository is not there.
    if (authorization.empty()) return not_found();
    if (request.get_header_value("Accept") != "application/vnd.github.raw+json") {
      return json_answer(response, 415, R"({"message":"raw media type expected"})");
    }
    const auto commit = repo->second.find(request.get_param_value("ref"));
    if (commit == repo->second.end()) return not_found();
    const std::string path = joined(parts, 4);
    for (const auto& entry : commit->second.entries) {
      if (entry.path != path || entry.type != "blob") continue;
      response.status = 200;
      response.set_content(entry.bytes, "application/vnd.github.raw");
      return;
    }
    return not_found();
  }
  not_found();
}

}  // namespace kestrom::github_fake
