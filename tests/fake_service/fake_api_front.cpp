// The fake program's front: HTTP/1.1 requests read off each connection, the API's answered by
// the fake, the rest passed to the control server.
#include "fake_api_front.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrom::fake_service {

namespace {

std::atomic<std::uint64_t> wire_received{0};
std::atomic<std::uint64_t> wire_sent{0};

// A request head longer than this is refused, as cpp-httplib refuses long lines.
constexpr std::size_t kHeadMaxBytes = 64 * 1024;
// Far above the fake's own body limits, which answer the API's oversized bodies themselves.
constexpr std::size_t kBodyMaxBytes = 64 * 1024 * 1024;
constexpr std::size_t kReceiveChunk = 64 * 1024;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whether `text` is `lower_text` in any case.
bool same_ignoring_case(std::string_view text, std::string_view lower_text) {
  return text.size() == lower_text.size() &&
         std::equal(text.begin(), text.end(), lower_text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding as cpp-httplib reads paths (plus signs kept) and query texts (plus signs are
// spaces); an escape that is not two hex digits stays as written.
std::string url_decoded(std::string_view text, bool plus_is_space) {
  // Most texts have nothing to decode: copied whole.
  if (text.find_first_of(plus_is_space ? std::string_view("%+") : std::string_view("%")) ==
      std::string_view::npos) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
        hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else if (plus_is_space && text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

struct ParsedRequest {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::string body;

  const std::string* header(std::string_view lower_name) const {
    const std::string* found = nullptr;
    for (const auto& [name, value] : headers) {
      if (same_ignoring_case(name, lower_name)) found = &value;
    }
    return found;
  }
};

enum class ReadOutcome { Request, Closed, Malformed, TooLarge };

// The requests of one connection, read in order; bytes of the next request that arrive with
// one are kept for it.
class RequestReader {
 public:
  explicit RequestReader(int fd) : fd_(fd) {}

  ReadOutcome next(ParsedRequest& request) {
    in_.erase(0, used_);
    used_ = 0;
    std::size_t head_end = 0;
    while ((head_end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (in_.size() > kHeadMaxBytes) return ReadOutcome::TooLarge;
      if (!receive()) return in_.empty() ? ReadOutcome::Closed : ReadOutcome::Malformed;
    }
    if (!head_parse(std::string_view(in_).substr(0, head_end), request)) {
      return ReadOutcome::Malformed;
    }
    used_ = head_end + 4;
    const std::string* encoding = request.header("transfer-encoding");
    if (encoding != nullptr && lower(*encoding).find("chunked") != std::string::npos) {
      return chunked_body_read(request);
    }
    std::size_t length = 0;
    if (const std::string* text = request.header("content-length")) {
      const auto [end, failed] = std::from_chars(text->data(), text->data() + text->size(), length);
      if (failed != std::errc() || end != text->data() + text->size()) {
        return ReadOutcome::Malformed;
      }
      if (length > kBodyMaxBytes) return ReadOutcome::TooLarge;
    }
    if (length > 0 && in_.size() - used_ < length) continue_grant(request);
    if (!bytes_have(length)) return ReadOutcome::Malformed;
    request.body.assign(in_, used_, length);
    used_ += length;
    return ReadOutcome::Request;
  }

 private:
  // Appends what has arrived, up to one chunk; false at the end of the stream or on a failure.
  bool receive() {
    const ssize_t got = ::recv(fd_, chunk_.get(), kReceiveChunk, 0);
    if (got <= 0) return false;
    wire_received += static_cast<std::uint64_t>(got);
    in_.append(chunk_.get(), static_cast<std::size_t>(got));
    return true;
  }

  // At least `count` bytes past the used ones.
  bool bytes_have(std::size_t count) {
    while (in_.size() - used_ < count) {
      if (!receive()) return false;
    }
    return true;
  }

  // A client that waits for "100 Continue" before its body gets it.
  void continue_grant(const ParsedRequest& request) {
    const std::string* expect = request.header("expect");
    if (expect == nullptr || !same_ignoring_case(*expect, "100-continue")) return;
    constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    ::send(fd_, kContinue.data(), kContinue.size(), MSG_NOSIGNAL);
  }

  // One line ending in CRLF past the used bytes, which it then counts as used.
  std::optional<std::string> line_take() {
    std::size_t end = 0;
    while ((end = in_.find("\r\n", used_)) == std::string::npos) {
      if (in_.size() - used_ > kHeadMaxBytes || !receive()) return std::nullopt;
    }
    std::string line = in_.substr(used_, end - used_);
    used_ = end + 2;
    return line;
  }

  ReadOutcome chunked_body_read(ParsedRequest& request) {
    continue_grant(request);
    for (;;) {
      std::optional<std::string> size_line = line_take();
      if (!size_line) return ReadOutcome::Malformed;
      std::size_t size = 0;
      const std::string_view digits =
          trimmed(std::string_view(*size_line).substr(0, size_line->find(';')));
      const auto [end, failed] =
          std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
      if (digits.empty() || failed != std::errc() || end != digits.data() + digits.size()) {
        return ReadOutcome::Malformed;
      }
      if (size == 0) break;
      if (request.body.size() + size > kBodyMaxBytes) return ReadOutcome::TooLarge;
      if (!bytes_have(size + 2)) return ReadOutcome::Malformed;
      request.body.append(in_, used_, size);
      used_ += size + 2;
    }
    // Trailer lines, if any, up to the empty line.
    for (;;) {
      std::optional<std::string> trailer = line_take();
      if (!trailer) return ReadOutcome::Malformed;
      if (trailer->empty()) return ReadOutcome::Request;
    }
  }

  static bool head_parse(std::string_view head, ParsedRequest& request) {
    const std::size_t line_end = std::min(head.find("\r\n"), head.size());
    const std::string_view line = head.substr(0, line_end);
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || first == 0 || second == first + 1) return false;
    request.method = std::string(line.substr(0, first));
    request.target = std::string(line.substr(first + 1, second - first - 1));
    request.version = std::string(line.substr(second + 1));
    if (!request.version.starts_with("HTTP/1.")) return false;
    std::string_view rest = line_end < head.size() ? head.substr(line_end + 2) : std::string_view();
    while (!rest.empty()) {
      const std::size_t end = std::min(rest.find("\r\n"), rest.size());
      const std::string_view field = rest.substr(0, end);
      rest = end < rest.size() ? rest.substr(end + 2) : std::string_view();
      const std::size_t colon = field.find(':');
      if (colon == std::string_view::npos || colon == 0) return false;
      request.headers.emplace_back(std::string(field.substr(0, colon)),
                                   std::string(trimmed(field.substr(colon + 1))));
    }
    return true;
  }

  int fd_;
  // Received into a buffer of its own: growing `in_` by a chunk for each recv would clear it.
  std::unique_ptr<char[]> chunk_ = std::make_unique_for_overwrite<char[]>(kReceiveChunk);
  std::string in_;
  std::size_t used_ = 0;
};

std::string_view reason_of(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 422:
      return "Unprocessable Content";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// The head and then the body, each call sending what is left of both at once.
bool all_send(int fd, std::string_view head, std::string_view body = {}) {
  while (!head.empty() || !body.empty()) {
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                      {const_cast<char*>(body.data()), body.size()}};
    msghdr message{};
    message.msg_iov = head.empty() ? parts + 1 : parts;
    message.msg_iovlen = head.empty() ? 1 : 2;
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    wire_sent += static_cast<std::uint64_t>(sent);
    const auto done = static_cast<std::size_t>(sent);
    const std::size_t of_head = std::min(done, head.size());
    head.remove_prefix(of_head);
    body.remove_prefix(done - of_head);
  }
  return true;
}

enum class AfterAnswer { KeepOpen, Close };

// The answer's head and body sent at once, the body from where the answer holds it rather than
// copied behind the head into one buffer: a file's answer is tens of kilobytes, and a first
// receive asks for thousands. A dropped answer announces one byte more than its body and sends
// none of it, so the client sees the connection end mid-answer.
bool answer_send(int fd, const FakeResponse& answer, AfterAnswer after) {
  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 ";
  out += std::to_string(answer.status);
  out += ' ';
  out += reason_of(answer.status);
  out += "\r\n";
  bool typed = false;
  for (const auto& [name, value] : answer.headers) {
    typed = typed || same_ignoring_case(name, "content-type");
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (!typed) out += "Content-Type: text/plain\r\n";
  out += "Content-Length: ";
  out += std::to_string(answer.body.size() + (answer.drop_connection ? 1 : 0));
  out += "\r\n";
  out += after == AfterAnswer::Close || answer.drop_connection ? "Connection: close\r\n\r\n"
                                                               : "Connection: Keep-Alive\r\n\r\n";
  if (answer.drop_connection) {
    all_send(fd, out);
    return false;
  }
  return all_send(fd, out, answer.body);
}

bool keep_alive_wanted(const ParsedRequest& request) {
  const std::string* connection = request.header("connection");
  if (request.version == "HTTP/1.0") {
    return connection != nullptr && same_ignoring_case(*connection, "keep-alive");
  }
  return connection == nullptr || !same_ignoring_case(*connection, "close");
}

bool hop_by_hop(std::string_view name) {
  constexpr std::string_view kHopByHop[] = {"connection",        "keep-alive", "content-length",
                                            "transfer-encoding", "expect",     "host"};
  return std::any_of(std::begin(kHopByHop), std::end(kHopByHop),
                     [&](std::string_view hop) { return same_ignoring_case(name, hop); });
}

// The API's request as the fake reads it (fake_request_from's form): the path below the prefix,
// the query's pairs in key order, header names in lower case with the last value winning.
std::optional<FakeRequest> api_request_of(ParsedRequest& request) {
  const std::string& m = request.method;
  if (m != "GET" && m != "POST" && m != "PUT" && m != "PATCH") return std::nullopt;
  const std::size_t mark = request.target.find('?');
  std::string path = url_decoded(std::string_view(request.target).substr(0, mark), false);
  if (path.size() <= kApiPrefix.size() + 1 || !path.starts_with(kApiPrefix) ||
      path[kApiPrefix.size()] != '/') {
    return std::nullopt;
  }
  FakeRequest out;
  out.method = m;
  out.path = path.substr(kApiPrefix.size());
  if (mark != std::string::npos) {
    std::string_view query = std::string_view(request.target).substr(mark + 1);
    while (!query.empty()) {
      const std::size_t amp = std::min(query.find('&'), query.size());
      const std::string_view pair = query.substr(0, amp);
      query = amp < query.size() ? query.substr(amp + 1) : std::string_view();
      if (pair.empty()) continue;
      const std::size_t equals = std::min(pair.find('='), pair.size());
      out.query.emplace_back(
          url_decoded(pair.substr(0, equals), true),
          equals < pair.size() ? url_decoded(pair.substr(equals + 1), true) : std::string());
    }
    std::stable_sort(out.query.begin(), out.query.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  for (auto& [name, value] : request.headers) out.headers[lower(name)] = value;
  out.body = std::move(request.body);
  return out;
}

FakeResponse control_answer(httplib::Client& control, ParsedRequest& request) {
  httplib::Request forwarded;
  forwarded.method = request.method;
  forwarded.path = request.target;
  for (auto& [name, value] : request.headers) {
    if (!hop_by_hop(name)) forwarded.headers.emplace(name, value);
  }
  forwarded.body = std::move(request.body);
  httplib::Response answer;
  httplib::Error error = httplib::Error::Success;
  if (!control.send(forwarded, answer, error)) {
    return FakeResponse{502, {{"content-type", "text/plain"}}, "control server unreachable", false};
  }
  FakeResponse out{answer.status, {}, std::move(answer.body), false};
  for (const auto& [name, value] : answer.headers) {
    if (!hop_by_hop(name)) out.headers.emplace_back(name, value);
  }
  return out;
}

}  // namespace

struct FakeApiFront::Connection {
  int fd = -1;
  std::atomic<bool> done{false};
  std::thread thread;
};

FakeApiFront::WireBytes FakeApiFront::wire_bytes() { return {wire_received, wire_sent}; }

FakeApiFront::FakeApiFront(ApiAnswer api, int control_port)
    : api_(std::move(api)), control_port_(control_port) {}

FakeApiFront::~FakeApiFront() {
  stop();
  if (listening_ >= 0) ::close(listening_);
}

int FakeApiFront::bind_loopback(int port) {
  listening_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listening_ < 0) return -1;
  const int yes = 1;
  ::setsockopt(listening_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listening_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listening_, SOMAXCONN) != 0 ||
      ::getsockname(listening_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return -1;
  }
  return ntohs(address.sin_port);
}

void FakeApiFront::serve() {
  while (!stopping_.load()) {
    const int fd = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_.load()) break;
      continue;
    }
    // Answers go out at once rather than after Nagle's wait for an acknowledgement.
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    finished_join();
    std::lock_guard lock(mutex_);
    if (stopping_.load()) {
      ::close(fd);
      break;
    }
    auto& connection = *connections_.emplace_back(std::make_unique<Connection>());
    connection.fd = fd;
    connection.thread = std::thread([this, &connection] { connection_serve(connection); });
  }
  std::list<std::unique_ptr<Connection>> ending;
  {
    std::lock_guard lock(mutex_);
    ending.swap(connections_);
  }
  // A connection waiting for its next request wakes to an end of stream and returns.
  for (auto& connection : ending) ::shutdown(connection->fd, SHUT_RDWR);
  for (auto& connection : ending) {
    connection->thread.join();
    ::close(connection->fd);
  }
}

void FakeApiFront::stop() {
  if (stopping_.exchange(true)) return;
  // Wakes the accept of serve(), which then ends the connections.
  if (listening_ >= 0) ::shutdown(listening_, SHUT_RDWR);
}

// Connections whose clients have gone: their threads joined and descriptors closed, so a client
// that opens a connection per request does not leave a thread behind for each.
void FakeApiFront::finished_join() {
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      if ((*it)->done.load()) finished.splice(finished.end(), connections_, it);
      it = next;
    }
  }
  for (auto& connection : finished) {
    connection->thread.join();
    ::close(connection->fd);
  }
}

void FakeApiFront::connection_serve(Connection& connection) {
  RequestReader reader(connection.fd);
  std::optional<httplib::Client> control;
  while (!stopping_.load()) {
    ParsedRequest request;
    const ReadOutcome read = reader.next(request);
    if (read == ReadOutcome::Closed) break;
    if (read != ReadOutcome::Request) {
      const int status = read == ReadOutcome::TooLarge ? 413 : 400;
      answer_send(connection.fd, FakeResponse{status, {}, "", false}, AfterAnswer::Close);
      break;
    }
    const AfterAnswer after =
        keep_alive_wanted(request) ? AfterAnswer::KeepOpen : AfterAnswer::Close;
    FakeResponse answer;
    if (std::optional<FakeRequest> api = api_request_of(request)) {
      answer = api_(std::move(*api), request.target);
    } else {
      if (!control) {
        control.emplace("127.0.0.1", control_port_);
        // The target goes on as the client wrote it.
        control->set_url_encode(false);
      }
      answer = control_answer(*control, request);
    }
    if (!answer_send(connection.fd, answer, after) || after == AfterAnswer::Close) break;
  }
  // Ends the connection for the client now; serve() closes the descriptor after the join.
  ::shutdown(connection.fd, SHUT_RDWR);
  connection.done.store(true);
}

}  // namespace kestrom::fake_service
