/*
 * Answers the sync API from memory. One request at a time passes under the mutex through scripted
 * faults, transport rules, token lookup and the idempotency store, then to the handler of its
 * route, and is logged with its answer. An account owns its skills, uploads, events and cursors,
 * while file contents are shared by hash between all accounts. An upload is created, filled file
 * by file and finalized, which either moves the skill to a new revision or records a conflict, and
 * appends an event for changes_get. Test controls lock the mutex themselves; handlers and helpers
 * run with it held and must not call a control.
 */
#include "fake_service.hpp"

#include <algorithm>
#include <array>
#include <ctime>

#include "fake_records.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/contracts/wire/page.hpp"
#include "kestrom/contracts/wire/remote_error.hpp"
#include "kestrom/contracts/wire/snapshot.hpp"

namespace kestrom::fake_service {

namespace json = contracts::json;

namespace {

constexpr std::int64_t kUploadLifetimeSeconds = 24 * 3600;
constexpr std::int64_t kCursorLifetimeSeconds = 7 * 24 * 3600;
constexpr std::int64_t kConflictRetainSeconds = 30 * 24 * 3600;
constexpr std::int64_t kSnapshotLifetimeSeconds = 3600;
constexpr std::int64_t kRestoreSeconds = 30 * 24 * 3600;
// The page size shared by changes, snapshots, the library and the conflict and revision histories.
constexpr std::size_t kPageItems = 100;

// Starts after the leading slash, so "/devices/self/status" gives three segments. A trailing slash
// adds an empty one: "/skills/" gives "skills" and "", two segments, and so does not match a route
// that expects one. Only an empty path gives an empty list.
std::vector<std::string> path_segments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t at = 1;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    out.emplace_back(path.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The methods that need an Idempotency-Key and whose answers are stored; any other method goes to
// the router without either.
bool is_mutating(std::string_view method) {
  return method == "PUT" || method == "POST" || method == "PATCH";
}

// A receipt is kept for every completed request: a success or a final refusal.
bool answer_is_kept(int status) {
  if (status >= 200 && status < 300) return true;
  // The refusals left out can end differently when the same request comes again: after a new
  // sign-in (401), a change of rights (403) or a wait (429). Storing them would replay the refusal
  // for good. A 409 or 422 is stored, and a 5xx is not, so that key can still be used.
  return status >= 400 && status < 500 && status != 401 && status != 403 && status != 429;
}

// Reads a number in its one accepted spelling: "0" and "12" pass, while "", "012", "+1" and "1a"
// do not. At most six digits are taken, so the value stays under 1,000,000 and the multiplication
// cannot overflow.
std::optional<std::int64_t> index_from_text(std::string_view text) {
  if (text.empty() || text.size() > 6) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  return value;
}

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// The text is sized first, four characters for every started group of three bytes, and filled with
// '=' so that padding is whatever the tail leaves unwritten. The two bytes "Ma" get (2 + 2) / 3 *
// 4 = 4 characters, of which three are written: "TWE=".
std::string fake_base64_encode(std::string_view bytes) {
  // Written through a pointer into the sized text: every file the fake keeps passes here, and a
  // character appended at a time stood among the receive benchmark's largest user-space costs.
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* at = out.data();
  const auto byte = [&](std::size_t i) {
    // Through unsigned char first: where char is signed, a byte of 0x80 or more would otherwise
    // widen to a negative value and set the bits of its neighbours.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]));
  };
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap round to a huge number for inputs shorter
  // than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    *at++ = kBase64Alphabet[(n >> 18) & 63];
    *at++ = kBase64Alphabet[(n >> 12) & 63];
    *at++ = kBase64Alphabet[(n >> 6) & 63];
    *at++ = kBase64Alphabet[n & 63];
  }
  // One or two bytes are left. One byte fills two characters and leaves "==", two bytes fill three
  // and leave a single "=".
  if (i < bytes.size()) {
    std::uint32_t n = byte(i) << 16;
    if (i + 1 < bytes.size()) n |= byte(i + 1) << 8;
    *at++ = kBase64Alphabet[(n >> 18) & 63];
    *at++ = kBase64Alphabet[(n >> 12) & 63];
    if (i + 1 < bytes.size()) *at = kBase64Alphabet[(n >> 6) & 63];
  }
  return out;
}

// Accepts exactly the texts fake_base64_encode can write, so each byte string has one text.
// upload_file_put relies on it: it keeps the uploaded text for later downloads instead of encoding
// the bytes again. Empty text decodes to an empty file.
std::optional<std::string> fake_base64_decode(std::string_view text) {
  // Each symbol's value from a table, four symbols to three bytes at a time, and the canonical
  // form checked at the last symbol: every uploaded file passes here, and a search of the
  // alphabet per symbol and a whole re-encoding were more than a third of the fake's time in a
  // first upload, and a symbol at a time was still a fifth of it.
  static const auto values = [] {
    std::array<std::uint8_t, 256> table{};
    // 0xff marks a character outside the alphabet. Real values end at 63, so the high bit alone
    // tells the two apart, and '=' counts as outside too, which refuses padding in the middle of
    // the text.
    table.fill(0xff);
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
    return table;
  }();
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // Counts up to three so that "T===" is seen as too much padding and refused below; stopping at
  // two would leave a '=' among the symbols.
  while (padding < text.size() && padding < 3 && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  if (padding > 2) return std::nullopt;
  const std::size_t symbols = text.size() - padding;
  // Six bits a symbol, rounded down to whole bytes: the three symbols of "TWE=" hold 18 bits and
  // make 2 bytes.
  std::string out(symbols * 6 / 8, '\0');
  char* at = out.data();
  const auto value_of = [&](std::size_t i) -> std::uint32_t {
    return values[static_cast<unsigned char>(text[i])];
  };
  // The symbols that form full groups of four; the two or three left in a padded text go through
  // the slower loop after it.
  const std::size_t whole = symbols / 4 * 4;
  for (std::size_t i = 0; i < whole; i += 4) {
    const std::uint32_t a = value_of(i), b = value_of(i + 1), c = value_of(i + 2),
                        d = value_of(i + 3);
    // Any symbol outside the alphabet has its table value's high bit set.
    if (((a | b | c | d) & 0x80) != 0) return std::nullopt;
    const std::uint32_t n = (a << 18) | (b << 12) | (c << 6) | d;
    *at++ = static_cast<char>(n >> 16);
    *at++ = static_cast<char>((n >> 8) & 0xff);
    *at++ = static_cast<char>(n & 0xff);
  }
  // For "TWE=" the values are 19, 22 and 4. After the second symbol n is 1238 with 12 bits, which
  // gives 1238 >> 4 = 77, 'M'. After the third, the low byte of n >> 2 is 97, 'a', and two bits
  // are left. They are zero here; "TWF=" would leave 1 in them and is refused at the end.
  std::uint32_t n = 0;
  int bits = 0;
  for (std::size_t i = whole; i < symbols; ++i) {
    const std::uint32_t value = value_of(i);
    if (value == 0xff) return std::nullopt;
    n = (n << 6) | value;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *at++ = static_cast<char>((n >> bits) & 0xff);
    }
  }
  // Canonical only: the bits the last symbol holds past the final byte are zero.
  if ((n & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// The pointer is into the request, so it is valid only as long as the request is. The callers in
// this program ask with lower-case names.
const std::string* FakeRequest::header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? nullptr : &it->second;
}

// The first value wins when a key is repeated. A null answer means the key is absent, which is not
// the same as a key with an empty value.
const std::string* FakeRequest::query_value(std::string_view key) const {
  for (const auto& [k, v] : query) {
    if (k == key) return &v;
  }
  return nullptr;
}

const std::string* FakeResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

// A source left out of the options falls back to the system's. Giving both makes a run repeatable:
// ids, tokens and cursors come from the random source, and expiry times from the clock.
FakeService::FakeService(FakeServiceOptions options)
    : clock_(options.clock ? *options.clock : contracts::system_clock()),
      random_(options.random ? *options.random : contracts::system_random()) {}

// ---------------------------------------------------------------------------------------------
// Test controls

FakeAccount FakeService::account_add(std::string_view display_name, std::string_view device_name) {
  std::string account_id;
  {
    std::lock_guard lock(mutex_);
    Account account;
    account.account_id = new_id();
    account.display_name = std::string(display_name);
    // Cursor text: "cur-", a salt of the account, then the position; 36 characters of
    // [A-Za-z0-9_-], so every cursor passes the client's page-cursor shape.
    account.cursor_salt = new_id().substr(0, 8) + new_id().substr(0, 8);
    account.preferences.preferences.remove_deleted_from_computers = false;
    account_id = account.account_id;
    accounts_.emplace(account_id, std::move(account));
  }
  return device_add(account_id, device_name);
}

// The account id is not checked here: a wrong one shows only at the device's first signed-in
// request, where the account lookup throws. Call it again on the same account to act as a second
// computer.
FakeAccount FakeService::device_add(std::string_view account_id, std::string_view device_name) {
  std::lock_guard lock(mutex_);
  Device device;
  device.device_id = new_id();
  device.account_id = std::string(account_id);
  device.name = std::string(device_name);
  // Tokens are 32..512 characters of [A-Za-z0-9_-].
  std::string token = "at-" + new_id() + new_id();
  std::replace(token.begin(), token.end(), '-', '_');
  tokens_[token] = device.device_id;
  // The answer is put together before the device is moved into the map, while its id can still be
  // read.
  FakeAccount out{std::string(account_id), device.device_id, token};
  devices_.emplace(device.device_id, std::move(device));
  return out;
}

// Ends one access token without touching the device or its refresh token, so the next call gets
// 401 and the client can go on to refresh.
void FakeService::token_expire(std::string_view access_token) {
  std::lock_guard lock(mutex_);
  tokens_.erase(std::string(access_token));
}

// The old token stops working at the same moment as the new one starts, under one lock. An unknown
// token gives an empty text. The device and its token family stay as they are.
std::string FakeService::token_rotate(std::string_view access_token) {
  std::lock_guard lock(mutex_);
  const auto found = tokens_.find(std::string(access_token));
  if (found == tokens_.end()) return {};
  const std::string device_id = found->second;
  tokens_.erase(found);
  std::string token = "at-" + new_id() + new_id();
  std::replace(token.begin(), token.end(), '-', '_');
  tokens_[token] = device_id;
  return token;
}

// Cursors are not stored but recognised by their salt, so a new salt ends every change cursor of
// the account at once: changes_get and ack_post both answer 410. The events stay, and a new
// snapshot hands out a cursor with the new salt. Page cursors of histories and snapshots are
// looked up in maps and are not affected.
void FakeService::cursors_expire(std::string_view account_id) {
  std::lock_guard lock(mutex_);
  Account& account = accounts_.at(std::string(account_id));
  account.cursor_salt = new_id().substr(0, 8) + new_id().substr(0, 8);
}

void FakeService::upload_expire(std::string_view account_id, std::string_view upload_id) {
  std::lock_guard lock(mutex_);
  // Time 0 is past for any present clock, so upload_open answers 410 from now on. An unknown
  // account or upload throws, which shows a mistake in the test itself.
  accounts_.at(std::string(account_id)).uploads.at(std::string(upload_id)).expires_at_seconds = 0;
}

// Changes the stored record alone: no new version and no event, so a client sees the link only
// when it reads the skill for another reason.
void FakeService::skill_link_set(std::string_view account_id, std::string_view skill_id,
                                 contracts::SourceLink link) {
  std::lock_guard lock(mutex_);
  accounts_.at(std::string(account_id)).skills.at(std::string(skill_id)).record.link =
      std::move(link);
}

// Affects operation_get, which then answers 410. The stored answer stays, so repeating the
// original request under its key is still replayed.
void FakeService::receipt_expire(std::string_view account_id, std::string_view key) {
  std::lock_guard lock(mutex_);
  accounts_.at(std::string(account_id)).answers.at(std::string(key)).receipt_expired = true;
}

// The receipt can still be read but says that the response is no longer there. As with an expired
// receipt, repeating the request itself still gets the stored answer.
void FakeService::receipt_response_unavailable(std::string_view account_id, std::string_view key) {
  std::lock_guard lock(mutex_);
  accounts_.at(std::string(account_id)).answers.at(std::string(key)).receipt.response_available =
      false;
}

// Faults wait in order and each is used up by the first request it matches, so a fault queued
// twice hits two requests.
void FakeService::fault_queue(ScriptedFault fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(std::move(fault));
}

// A copy, so a test can go through it while other threads keep sending requests.
std::vector<FakeExchange> FakeService::exchanges() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<FakeRequest> FakeService::requests() const {
  std::lock_guard lock(mutex_);
  std::vector<FakeRequest> out;
  out.reserve(log_.size());
  for (const auto& exchange : log_) out.push_back(exchange.request);
  return out;
}

namespace {

// The route of a path: its id and index segments collapsed, so requests for different skills
// count as one.
std::string request_route(std::string_view path) {
  std::string route;
  route.reserve(path.size());
  std::size_t at = 0;
  while (at < path.size()) {
    const std::size_t slash = path.find('/', at + 1);
    // The segment runs from after the slash at `at` to the next slash or the end; both positions
    // are counted from the path's start, hence the two subtractions. In "/a/b" with `at` 0 the
    // next slash is 2, which gives a length of 2 - 0 - 1 = 1.
    const std::string_view segment =
        path.substr(at + 1, (slash == std::string_view::npos ? path.size() : slash) - at - 1);
    route += '/';
    if (contracts::is_uuid(segment)) {
      route += "{id}";
    } else if (!segment.empty() &&
               std::ranges::all_of(segment, [](char c) { return c >= '0' && c <= '9'; })) {
      route += "{index}";
    } else {
      route += segment;
    }
    if (slash == std::string_view::npos) break;
    at = slash;
  }
  return route;
}

}  // namespace

// Groups the log under keys such as "GET /skills/{id}". Replays, refusals and scripted faults
// count as well, as each of them is one request the client sent.
FakeService::RequestCounts FakeService::requests_counted() const {
  std::lock_guard lock(mutex_);
  RequestCounts counts;
  counts.total = static_cast<std::int64_t>(log_.size());
  for (const auto& exchange : log_) {
    ++counts.by_route[exchange.request.method + " " + request_route(exchange.request.path)];
  }
  return counts;
}

// Empties the log only. Request ids go on counting, so none is given out twice after a clear.
void FakeService::requests_clear() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

// ---------------------------------------------------------------------------------------------
// Transport rules

FakeResponse FakeService::handle(FakeRequest request) {
  std::lock_guard lock(mutex_);
  FakeResponse response = handle_locked(request);
  log_.push_back(FakeExchange{std::move(request), response});
  return response;
}

// An empty method or path in a fault matches any. The oldest match wins, so a general fault queued
// first also takes a request that a later, more exact one was meant for.
std::optional<ScriptedFault> FakeService::fault_take(const FakeRequest& request) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if ((it->method.empty() || it->method == request.method) &&
        (it->path.empty() || it->path == request.path)) {
      ScriptedFault fault = std::move(*it);
      faults_.erase(it);
      return fault;
    }
  }
  return std::nullopt;
}

FakeResponse FakeService::handle_locked(const FakeRequest& request) {
  std::optional<ScriptedFault> fault = fault_take(request);
  // Every other kind answers here, before any rule or handler runs: nothing changes and no answer
  // is stored, so a retry with the same key runs as if it were the first. DropAfterCommit goes on
  // through normal handling and takes effect at the end of a change.
  if (fault && fault->kind != ScriptedFault::Kind::DropAfterCommit) {
    switch (fault->kind) {
      case ScriptedFault::Kind::Redirect:
        return FakeResponse{302, {{"location", fault->location}}, "", false};
      case ScriptedFault::Kind::NonJsonPage:
        return FakeResponse{fault->status,
                            {{"content-type", "text/html"}},
                            "<html><body>Bad gateway</body></html>",
                            false};
      case ScriptedFault::Kind::EmptyJson:
        return json_answer(fault->status, "");
      case ScriptedFault::Kind::Body:
        return json_answer(fault->status, fault->body);
      case ScriptedFault::Kind::Answer:
      case ScriptedFault::Kind::DropAfterCommit:
        break;
    }
    // Without an error code the fault is a bare status, with no body and no content type, as a
    // proxy might send.
    if (fault->code.empty()) return FakeResponse{fault->status, {}, "", false};
    contracts::ErrorEnvelope envelope;
    envelope.error.code = fault->code;
    envelope.error.message = "scripted fault";
    envelope.error.request_id = "req-" + std::to_string(++request_counter_);
    envelope.error.retryable = fault->retryable;
    envelope.error.retry_after_seconds = fault->retry_after_seconds;
    FakeResponse response = json_answer(fault->status, json::to_json(envelope));
    // The text has priority and is sent as written, so a test can send a Retry-After that is not a
    // number of seconds. Otherwise the seconds always stand in the envelope when given, and also
    // in the header when the fault asks for it.
    if (!fault->retry_after_text.empty()) {
      response.headers.emplace_back("retry-after", fault->retry_after_text);
    } else if (fault->retry_after_header && fault->retry_after_seconds) {
      response.headers.emplace_back("retry-after", std::to_string(*fault->retry_after_seconds));
    }
    return response;
  }

  // An outdated client is stopped, as the client intends for that answer.
  const std::string* protocol = request.header("x-kestrom-protocol");
  if (!protocol || *protocol != "1") {
    return error(426, "client_upgrade_required", "this service needs protocol 1");
  }
  // PUT has its own limit because it carries file contents as base64. A body of exactly the limit
  // passes.
  const std::size_t limit = request.method == "PUT" ? kPutBodyLimit : kOtherBodyLimit;
  if (request.body.size() > limit) {
    return error(413, "payload_too_large", "the request body is too large");
  }
  // Pull requests carry a pull token, or none for a public group: the pull side checks them.
  if (request.path.starts_with("/pull/")) return pull_.route(request);
  // Public catalogue reads carry no bearer at all.
  if (request.path.starts_with("/public/")) return public_.route(request);
  // The configuration is read before anyone signs in.
  if (request.method == "GET" && request.path == "/configuration") return configuration_answer();
  // A refresh carries no bearer: the refresh token in its body is the credential.
  if (request.method == "POST" && request.path == "/auth/refresh") return auth_refresh(request);
  // So do the sign-in requests, except the upgrade request of a signed-in device.
  if (request.path.starts_with("/auth/") && request.path != "/auth/upgrade-requests") {
    return sign_in_route(request);
  }
  const std::string* authorization = request.header("authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // rfind from position 0 is a starts-with test: it looks at the start only and does not search
  // the rest of the header.
  if (!authorization || authorization->rfind(kBearer, 0) != 0) {
    return error(401, "unauthenticated", "sign in first");
  }
  auto token = tokens_.find(authorization->substr(kBearer.size()));
  if (token == tokens_.end()) return error(401, "unauthenticated", "the token is not valid");
  // A token leads to its device and the device to its account. The lookup relies on devices
  // staying in the map: revoking or deleting one changes its status and leaves the entry.
  Device& device = devices_.at(token->second);
  if (device.status != "active") return error(401, "unauthenticated", "the device is revoked");
  // Plain pointers into the service's maps, good while the mutex is held. They must not be kept
  // beyond the request.
  Caller caller{&accounts_.at(device.account_id), &device};
  // Sign-in requests carry no Idempotency-Key.
  if (request.path == "/auth/upgrade-requests") {
    if (request.method != "POST") return error(404, "not_found", "no such route");
    return authorization_request_create(request, &device);
  }

  const std::string* key = request.header("idempotency-key");
  if (request.method == "GET" && key) {
    return error(400, "invalid_request", "a GET carries no Idempotency-Key");
  }
  if (!is_mutating(request.method)) return route(request, caller);
  // Checked before routing, so a change without a key gets 400 even on a path that does not exist.
  if (!key || !contracts::is_uuid(*key)) {
    return error(400, "invalid_request", "a change needs an Idempotency-Key");
  }

  // A repeated key: the same request gets the stored answer byte for byte; another request
  // under the same key is refused.
  auto stored = caller.account->answers.find(*key);
  if (stored != caller.account->answers.end()) {
    const StoredAnswer& answer = stored->second;
    // The body is compared byte for byte, not as JSON, so a retry that only spaces its JSON
    // differently is refused too. A client must send the same bytes again.
    if (answer.method != request.method || answer.path != request.path ||
        answer.body != request.body) {
      return error(409, "idempotency_mismatch", "the key was used for another request");
    }
    // The drop is set on a copy, so the stored answer stays whole for the next replay.
    FakeResponse replay = answer.response;
    if (fault) replay.drop_connection = true;
    return replay;
  }
  FakeResponse response = route(request, caller);
  if (answer_is_kept(response.status)) {
    StoredAnswer answer;
    answer.method = request.method;
    answer.path = request.path;
    answer.body = request.body;
    // What operation_get later returns for this key. The path is stored with the API prefix, since
    // requests arrive here with it already taken off.
    answer.receipt = contracts::OperationReceipt{
        *key, request.method, std::string(kApiPrefix) + request.path, response.status, now_text(),
        true};
    answer.response = response;
    caller.account->answers.emplace(*key, std::move(answer));
  }
  // Set after the answer was stored: the change has happened and the receipt exists, yet the
  // client sees only a lost connection. Its retry with the same key then finds the stored answer,
  // without the drop.
  if (fault) response.drop_connection = true;
  return response;
}

// Every route of the API has its line here; those of later issues answer not_found until they
// are built: groups and follows (/account/follows, /groups/...), publications
// (/account/publications, /publications/...), the public catalogue (/public/skills...),
// /configuration, sign-in (/auth/...), the notification socket (/notifications/socket), pull
// (/pull/...).
FakeResponse FakeService::route(const FakeRequest& request, Caller caller) {
  const auto s = path_segments(request.path);
  if (s.empty()) return error(404, "not_found", "no such route");
  const std::string& m = request.method;
  const auto n = s.size();
  // Taken for every method, so publication_route itself decides about methods it does not serve.
  if (s[0] == "publications" || (n == 2 && s[0] == "account" && s[1] == "publications")) {
    return publication_route(request, caller, s);
  }
  if (m == "GET" && n == 1 && s[0] == "account") return account_get(caller);
  if (m == "PUT" && n == 3 && s[0] == "devices" && s[1] == "self" && s[2] == "status") {
    return device_status_put(request, caller);
  }
  if (m == "GET" && n == 1 && s[0] == "devices") return devices_get(caller);
  if (m == "POST" && n == 3 && s[0] == "devices" && s[2] == "revoke") {
    return device_revoke(caller, s[1]);
  }
  if (m == "POST" && n == 3 && s[0] == "devices" && s[2] == "delete") {
    return device_delete(request, caller, s[1]);
  }
  if (n == 2 && s[0] == "sync" && s[1] == "preferences") {
    if (m == "GET") return preferences_get(caller);
    if (m == "PUT") return preferences_put(request, caller);
  }
  if (m == "GET" && n == 2 && s[0] == "operations") return operation_get(caller, s[1]);
  // Takes group reads with at most two segments; longer ones such as "/groups/<id>/follow" go on
  // to the tests below.
  if (m == "GET" &&
      ((n == 2 && s[0] == "account" && s[1] == "memberships") || (s[0] == "groups" && n <= 2))) {
    return directory_route(request, caller, s);
  }
  if (m == "GET" && n == 3 && s[0] == "groups" && s[2] == "follow") {
    return follow_record_get(caller, s[1]);
  }
  if (m == "POST" && n == 3 && s[0] == "groups" && (s[2] == "follow" || s[2] == "unfollow")) {
    // Follow and unfollow share one handler, which gets true for "follow".
    return follow_change(request, caller, s[1], s[2] == "follow");
  }
  if (m == "GET" && n == 2 && s[0] == "account") {
    if (s[1] == "follows") return account_follows_get(caller);
    if (s[1] == "transfers") return account_transfers_get(request, caller);
    if (s[1] == "memberships") return account_memberships_get(caller);
  }
  if (m == "POST" && s[0] == "groups" && n >= 4 && s[2] == "sync") {
    if (n == 4 && s[3] == "saves") return group_save_create(request, caller, s[1]);
    if (n == 4 && (s[3] == "moves" || s[3] == "copies")) {
      return group_transfer(request, caller, s[1], s[3] == "moves");
    }
    if (n == 6 && s[3] == "skills" && s[5] == "restore") {
      return group_skill_restore(request, caller, s[1], s[4]);
    }
    if (n == 6 && s[3] == "skills" && s[5] == "resolve") {
      return group_skill_resolve(request, caller, s[1], s[4]);
    }
    if (n == 6 && s[3] == "skills" && s[5] == "delete") {
      return group_skill_delete(request, caller, s[1], s[4]);
    }
    if (n == 8 && s[3] == "skills" && s[5] == "revisions" && s[7] == "remove") {
      return group_revision_remove(request, caller, s[1], s[4], s[6]);
    }
    if (n == 6 && s[3] == "uploads" && s[5] == "finalize") {
      return group_save_finalize(caller, s[1], s[4]);
    }
    if (n == 8 && s[3] == "skills" && s[5] == "conflicts" && s[7] == "discard") {
      return group_conflict_discard(request, caller, s[1], s[4], s[6]);
    }
  }
  if (m == "GET" && s[0] == "groups" && n >= 4 && s[2] == "sync") {
    if (n == 4 && s[3] == "heads") {
      FakeResponse heads = group_heads_get(s[1]);
      const auto group = groups_.find(s[1]);
      // A group set up with group_heads_set alone has heads but no entry in groups_; its list goes
      // out as the test gave it, without a viewer.
      if (heads.status != 200 || group == groups_.end()) return heads;
      // A group of this model answers with the caller's own standing in it.
      auto list = json::from_json<contracts::GroupHeadList>(heads.body);
      if (!list) return heads;
      contracts::Viewer viewer;
      if (const auto member = group->second.members.find(caller.account->account_id);
          member != group->second.members.end()) {
        viewer.role = member->second.first;
        viewer.membership_version = member->second.second;
      }
      if (const auto follow = caller.account->follows.find(s[1]);
          follow != caller.account->follows.end() && follow->second.status == "following") {
        viewer.follow = contracts::ViewerFollow{follow->second.version, follow->second.generation};
      }
      list->viewer = viewer;
      return json_answer(200, json::to_json(*list));
    }
    if (n == 4 && s[3] == "removed-revisions") return group_removed_revisions_get(request, s[1]);
    if (n == 6 && s[3] == "skills" && s[5] == "conflicts") {
      return group_conflicts_get(caller, s[1], s[4]);
    }
    if (n == 6 && s[3] == "skills" && s[5] == "revisions") {
      return group_revisions_page(caller, s[1], s[4]);
    }
    if (n >= 8 && s[3] == "skills" && s[5] == "revisions") {
      // The same "group/skill/revision" text that group_revision_put stores under; the two must be
      // changed together.
      const std::string key = s[1] + "/" + s[4] + "/" + s[6];
      if (n == 8 && s[7] == "manifest") return group_revision_manifest_get(key);
      if (n == 9 && s[7] == "files") return group_revision_file_get(key, s[8]);
    }
  }
  if (s[0] == "uploads") {
    // An upload goes through these in order: create, a PUT for each missing file, finalize.
    if (m == "POST" && n == 1) return upload_create(request, caller);
    if (m == "GET" && n == 2) return upload_get(caller, s[1]);
    if (m == "PUT" && n == 4 && s[2] == "files")
      return upload_file_put(request, caller, s[1], s[3]);
    if (m == "POST" && n == 3 && s[2] == "finalize") return upload_finalize(request, caller, s[1]);
  }
  if (m == "GET" && n == 1 && s[0] == "library") return library_get(caller);
  if (s[0] == "skills" && n >= 2) {
    if (m == "GET" && n == 2) return skill_get(caller, s[1]);
    if (m == "GET" && n == 4 && s[2] == "revisions") return revision_get(caller, s[1], s[3]);
    if (m == "GET" && n == 5 && s[2] == "revisions" && s[4] == "manifest") {
      return revision_manifest_get(caller, s[1], s[3]);
    }
    if (m == "GET" && n == 6 && s[2] == "revisions" && s[4] == "files") {
      return revision_file_get(caller, s[1], s[3], s[5]);
    }
    if (m == "GET" && n == 3 && s[2] == "conflicts") return conflicts_get(request, caller, s[1]);
    if (m == "POST" && n == 5 && s[2] == "conflicts" && s[4] == "discard") {
      return conflict_discard(caller, s[1], s[3]);
    }
    if (m == "PATCH" && n == 2) return skill_patch(request, caller, s[1]);
    if (m == "POST" && n == 3 && s[2] == "delete") return skill_delete(request, caller, s[1]);
    if (m == "POST" && n == 3 && s[2] == "restore") return skill_restore(request, caller, s[1]);
    if (m == "POST" && n == 3 && s[2] == "resolve") return skill_resolve(request, caller, s[1]);
    if (m == "GET" && n == 3 && s[2] == "revisions") return revisions_get(request, caller, s[1]);
    if (m == "GET" && n == 3 && s[2] == "removed-revisions") {
      return removed_revisions_get(request, caller, s[1]);
    }
    if (m == "POST" && n == 5 && s[2] == "revisions" && s[4] == "remove") {
      return revision_remove(request, caller, s[1], s[3]);
    }
  }
  if (s[0] == "sync" && n == 2) {
    if (m == "GET" && s[1] == "changes") return changes_get(request, caller);
    if (m == "GET" && s[1] == "snapshot") return snapshot_get(request, caller);
    if (m == "POST" && s[1] == "ack") return ack_post(request, caller);
  }
  return error(404, "not_found", "no such route");
}

// ---------------------------------------------------------------------------------------------
// Routes

FakeResponse FakeService::account_get(Caller caller) {
  AccountAnswer answer{{caller.account->account_id, caller.account->display_name, "active"},
                       {caller.device->device_id, caller.device->name}};
  return json_answer(200, json::to_json(answer));
}

// Keeps the state last reported on the caller's own device; the path has no device id, so one
// device cannot report for another.
FakeResponse FakeService::device_status_put(const FakeRequest& request, Caller caller) {
  auto body = json::from_json<DeviceStatusBody>(request.body);
  if (!body) return error(400, "invalid_request", body.error().display());
  caller.device->reported_state = body->sync_state;
  return json_answer(200,
                     json::to_json(DeviceStatusAnswer{caller.device->device_id, body->sync_state}));
}

FakeResponse FakeService::preferences_get(Caller caller) {
  return json_answer(200, json::to_json(caller.account->preferences));
}

// An ended follow is returned as well, with its version, which the client needs as expectedVersion
// to follow again.
FakeResponse FakeService::follow_record_get(Caller caller, const std::string& group_id) {
  const auto found = caller.account->follows.find(group_id);
  if (found == caller.account->follows.end()) return error(404, "not_found", "no follow record");
  return json_answer(200, json::to_json(found->second));
}

// Replaces the preferences as a whole and appends no event. Other devices see the change because
// changes_get and snapshot_get send the current preferences with each answer.
FakeResponse FakeService::preferences_put(const FakeRequest& request, Caller caller) {
  auto body = json::from_json<contracts::SyncPreferences>(request.body);
  if (!body) return error(400, "invalid_request", body.error().display());
  caller.account->preferences.preferences = *body;
  caller.account->preferences.updated_at = now_text();
  return json_answer(200, json::to_json(caller.account->preferences));
}

// Lets a client that lost an answer ask what became of its key. 404 means that no completed
// request is stored for this account, so sending it again is right; 410 means that there was one
// but its receipt is gone.
FakeResponse FakeService::operation_get(Caller caller, const std::string& key) {
  auto stored = caller.account->answers.find(key);
  if (stored == caller.account->answers.end()) {
    return error(404, "not_found", "no operation under this key");
  }
  if (stored->second.receipt_expired) {
    return error(410, "operation_expired", "the receipt is no longer kept");
  }
  return json_answer(200, json::to_json(stored->second.receipt));
}

// Opens an upload after checking that the manifest is valid and really has the bundle hash the
// client names. The upload id is the client's own and may be used once in an account; a plain
// retry with the same key does not come this far, as it is replayed earlier.
FakeResponse FakeService::upload_create(const FakeRequest& request, Caller caller) {
  auto body = json::from_json<UploadCreateBody>(request.body);
  if (!body) return error(400, "invalid_request", body.error().display());
  if (!contracts::is_uuid(body->upload_id) || !contracts::is_uuid(body->skill_id) ||
      !contracts::is_uuid(body->revision_id)) {
    return error(400, "invalid_request", "ids must be UUIDs");
  }
  auto manifest = contracts::manifest_parse(body->manifest.text);
  if (!manifest) return error(422, "invalid_bundle", "the manifest is not valid");
  if (contracts::manifest_digest(*manifest) != body->bundle_hash) {
    return error(422, "invalid_bundle", "the manifest does not have this bundle hash");
  }
  auto& uploads = caller.account->uploads;
  if (uploads.count(body->upload_id)) return error(409, "conflict", "the upload exists");
  StoredUpload upload{contracts::Upload{body->upload_id,
                                        body->skill_id,
                                        body->revision_id,
                                        text_at(clock_.now_seconds() + kUploadLifetimeSeconds),
                                        {},
                                        "pending"},
                      body->base_revision_id,
                      std::move(*manifest),
                      body->bundle_hash,
                      {},
                      clock_.now_seconds() + kUploadLifetimeSeconds};
  // Files the service already holds are left out of the missing list.
  const auto& files = upload.manifest.files();
  // Sorts each index into received or missing. With three files of which only the second is
  // already held, received is {1}, missing is [0, 2] and the status stays "pending". Content is
  // looked up across all accounts, so a file another account uploaded need not be sent.
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (blobs_.count(files[i].sha256)) {
      upload.received.insert(static_cast<std::int64_t>(i));
    } else {
      upload.record.missing_file_indices.push_back(static_cast<std::int64_t>(i));
    }
  }
  // A manifest whose files are all known is complete at once, and the client can go straight to
  // finalize.
  if (upload.record.missing_file_indices.empty()) upload.record.status = "complete";
  // Written before the upload is moved into the map, which leaves the local one empty.
  auto answer = json::to_json(upload.record);
  uploads.emplace(body->upload_id, std::move(upload));
  return json_answer(201, std::move(answer));
}

// Gives either the open upload or the refusal to send, so the upload routes share one order of
// checks: unknown is 404, then expired is 410. The moment of expiry itself already counts as
// expired. The pointer is into the account's map and must not outlive the request.
std::variant<FakeService::StoredUpload*, FakeResponse> FakeService::upload_open(
    Caller caller, const std::string& upload_id) {
  auto found = caller.account->uploads.find(upload_id);
  if (found == caller.account->uploads.end()) return error(404, "not_found", "no such upload");
  if (clock_.now_seconds() >= found->second.expires_at_seconds) {
    return error(410, "upload_expired", "renew the upload");
  }
  return &found->second;
}

FakeResponse FakeService::upload_get(Caller caller, const std::string& upload_id) {
  auto open = upload_open(caller, upload_id);
  if (auto* refusal = std::get_if<FakeResponse>(&open)) return *refusal;
  return json_answer(200, json::to_json(std::get<StoredUpload*>(open)->record));
}

// Takes one file in any order. Sending the same file again changes nothing: the content is already
// held, the index is already received and is no longer in the missing list.
FakeResponse FakeService::upload_file_put(const FakeRequest& request, Caller caller,
                                          const std::string& upload_id,
                                          const std::string& index_text) {
  auto open = upload_open(caller, upload_id);
  if (auto* refusal = std::get_if<FakeResponse>(&open)) return *refusal;
  StoredUpload& upload = *std::get<StoredUpload*>(open);
  // Has to come before the manifest is used: finalize moves the manifest out of the upload, so
  // afterwards there is no file list to check an index against.
  if (upload.record.status == "finalized") return error(409, "conflict", "already finalized");
  auto index = index_from_text(index_text);
  const auto& files = upload.manifest.files();
  if (!index || *index >= static_cast<std::int64_t>(files.size())) {
    return error(404, "not_found", "no such file in the manifest");
  }
  auto body = json::from_json<FileTransfer>(request.body);
  if (!body) return error(400, "invalid_request", body.error().display());
  auto bytes = fake_base64_decode(body->data_base64);
  if (!bytes) return error(400, "invalid_request", "dataBase64 is not canonical base64");
  const auto& entry = files[static_cast<std::size_t>(*index)];
  // The size is compared first, which refuses a cut-off file without hashing it. Content is stored
  // under the hash from the manifest, so a file that did not match would be served wrongly
  // wherever the hash is used.
  if (bytes->size() != entry.size || contracts::sha256_hex(*bytes) != entry.sha256) {
    return error(422, "hash_mismatch", "the file does not match its manifest entry");
  }
  // The text as it was sent is kept for downloads. That is right only because the decoder accepts
  // nothing but canonical text.
  blob_keep_of_base64(entry.sha256, std::move(*bytes), body->data_base64);
  upload.received.insert(*index);
  auto& missing = upload.record.missing_file_indices;
  missing.erase(std::remove(missing.begin(), missing.end(), *index), missing.end());
  // The last missing file completes the upload; finalize looks at the missing list itself.
  if (missing.empty()) upload.record.status = "complete";
  return json_answer(200, json::to_json(upload.record));
}

// Turns a complete upload into a revision, with three ways out. A matching base makes the revision
// current; a base that no longer fits an existing skill stores it as a conflict candidate and
// answers 409; a base named for a skill the account does not have is refused, and the upload stays
// open.
FakeResponse FakeService::upload_finalize(const FakeRequest& request, Caller caller,
                                          const std::string& upload_id) {
  auto open = upload_open(caller, upload_id);
  if (auto* refusal = std::get_if<FakeResponse>(&open)) return *refusal;
  StoredUpload& upload = *std::get<StoredUpload*>(open);
  if (upload.record.status == "finalized") return error(409, "conflict", "already finalized");
  if (!upload.record.missing_file_indices.empty()) {
    return error(409, "conflict", "files are still missing");
  }
  auto body = json::from_json<FinalizeBody>(request.body);
  if (!body) return error(400, "invalid_request", body.error().display());
  Account& account = *caller.account;
  const std::string now = now_text();
  contracts::Revision revision;
  revision.revision_id = upload.record.revision_id;
  revision.skill_id = upload.record.skill_id;
  revision.base_revision_id = body->expected_base.revision_id;
  revision.bundle_hash = upload.bundle_hash;
  revision.created_at = now;
  revision.created_by_account_id = account.account_id;
  revision.metadata = body->metadata;
  revision.state = "accepted";

  auto skill_it = account.skills.find(upload.record.skill_id);
  const bool is_new = skill_it == account.skills.end();
  // A new skill must be expected as new: version 0 and no revision id. An existing one must be
  // active and match in both version and revision id. The version alone also catches a metadata
  // change, which leaves the revision id as it was.
  const bool base_matches =
      is_new ? body->expected_base.version == 0 && !body->expected_base.revision_id
             : skill_it->second.record.state == "active" &&
                   body->expected_base.version == skill_it->second.record.version &&
                   body->expected_base.revision_id == skill_it->second.record.current_revision_id;
  if (!base_matches && !is_new) {
    // The upload becomes a conflict candidate; the skill stays on its current revision.
    StoredSkill& skill = skill_it->second;
    const bool deleted = skill.record.state == "deleted";
    revision.state = "conflict";
    // The candidate is stored among the skill's revisions, so its manifest and files can be read
    // like those of any other, and skill_resolve can take its content later.
    skill.revisions.emplace(revision.revision_id,
                            StoredRevision{revision, std::move(upload.manifest), std::nullopt});
    skill.revision_order.push_back(revision.revision_id);
    contracts::Conflict conflict;
    conflict.conflict_id = new_id();
    conflict.skill_id = skill.record.skill_id;
    conflict.candidate_revision_id = revision.revision_id;
    conflict.base_revision_id = body->expected_base.revision_id;
    // The version the candidate lost against, which may be several steps past the base the client
    // had.
    conflict.observed_version = skill.record.version;
    conflict.created_at = now;
    conflict.retain_until = text_at(clock_.now_seconds() + kConflictRetainSeconds);
    conflict.status = "unresolved";
    skill.conflicts.push_back(conflict);
    skill.record.unresolved_conflicts = skill.record.unresolved_conflicts.value_or(0) + 1;
    // Finalized although the answer is a refusal: the content now belongs to the candidate
    // revision, and a second finalize would make a second conflict.
    upload.record.status = "finalized";
    // Sent without a version, because a conflict does not change the skill's version.
    event_append(account, "conflict.changed", skill.record.skill_id, std::nullopt);
    contracts::ErrorEnvelope envelope;
    // Either way the upload became a conflict; the code tells the client whether it lost against
    // an edit or against a delete.
    envelope.error.code = deleted ? "skill_deleted" : "revision_conflict";
    envelope.error.message = "the skill changed since this upload's base";
    envelope.error.request_id = "req-" + std::to_string(++request_counter_);
    envelope.error.details =
        json::Value::object({{"candidateRevisionId", json::Value::string(revision.revision_id)},
                             {"conflictId", json::Value::string(conflict.conflict_id)}});
    // A 409 is among the stored answers, so a retry with the same key gets the same conflict id
    // and makes no second candidate.
    return json_answer(409, json::to_json(envelope));
  }
  if (!base_matches) return base_mismatch();

  if (is_new) {
    StoredSkill skill;
    skill.record.skill_id = upload.record.skill_id;
    skill.record.owner = contracts::Owner{"account", account.account_id, std::nullopt};
    // Starts at 0 so that the step below, shared with existing skills, makes the first accepted
    // revision version 1. The next finalize must then name version 1 and this revision's id.
    skill.record.version = 0;
    skill.record.state = "active";
    skill_it = account.skills.emplace(skill.record.skill_id, std::move(skill)).first;
  }
  StoredSkill& skill = skill_it->second;
  // Version, metadata, current revision and event change together. The event carries the new
  // version, so a client can tell whether it already has it.
  skill.record.version += 1;
  skill.record.metadata = body->metadata;
  skill.record.current_revision_id = revision.revision_id;
  skill.record.updated_at = now;
  skill.revisions.emplace(revision.revision_id,
                          StoredRevision{revision, std::move(upload.manifest), std::nullopt});
  skill.revision_order.push_back(revision.revision_id);
  upload.record.status = "finalized";
  event_append(account, "skill.changed", skill.record.skill_id, skill.record.version);
  return json_answer(200, json::to_json(contracts::Accepted{skill.record, revision}));
}

// The pointer is into the account's map; null means that this account has no such skill, also when
// another account has one with the same id.
FakeService::StoredSkill* FakeService::skill_find(Caller caller, const std::string& skill_id) {
  auto it = caller.account->skills.find(skill_id);
  return it == caller.account->skills.end() ? nullptr : &it->second;
}

// A deleted skill is returned too, with its state and times, so 404 means that the account never
// had it.
FakeResponse FakeService::skill_get(Caller caller, const std::string& skill_id) {
  StoredSkill* skill = skill_find(caller, skill_id);
  if (!skill) return error(404, "not_found", "no such skill");
  return json_answer(200, json::to_json(skill->record));
}

// One page of every skill of the account; the client reads it only for conflict counts.
FakeResponse FakeService::library_get(Caller caller) {
  contracts::Wire<contracts::CloudSkill> page;
  for (const auto& [id, skill] : caller.account->skills) {
    if (page.items.size() == kPageItems) break;
    page.items.push_back(skill.record);
  }
  return json_answer(200, json::to_json(page));
}

// Gives the refusal to send, or nothing when the revision can be read. It takes a null skill so
// that callers can pass on what skill_find returned; once it gives nothing, both the skill and
// revisions.at are certain.
std::optional<FakeResponse> FakeService::revision_refusal(StoredSkill* skill,
                                                          const std::string& revision_id) {
  if (!skill || !skill->revisions.count(revision_id)) {
    return error(404, "not_found", "no such revision");
  }
  // A removed revision keeps its entry, which is what sets 410, once there and now gone, apart
  // from 404.
  if (skill->revisions.at(revision_id).removed) {
    return error(410, "revision_expired", "the revision was removed");
  }
  return std::nullopt;
}

FakeResponse FakeService::revision_get(Caller caller, const std::string& skill_id,
                                       const std::string& revision_id) {
  StoredSkill* skill = skill_find(caller, skill_id);
  if (auto refusal = revision_refusal(skill, revision_id)) return *refusal;
  return json_answer(200, json::to_json(skill->revisions.at(revision_id).record));
}

// Writes the manifest out again in canonical form, so the text need not have the client's original
// spacing, while its digest is the bundle hash sent beside it.
FakeResponse FakeService::revision_manifest_get(Caller caller, const std::string& skill_id,
                                                const std::string& revision_id) {
  StoredSkill* skill = skill_find(caller, skill_id);
  if (auto refusal = revision_refusal(skill, revision_id)) return *refusal;
  const StoredRevision& revision = skill->revisions.at(revision_id);
  // Where the API leaves the validation open, the report says the bundle conforms.
  ManifestView view{
      {contracts::manifest_write_canonical(revision.manifest)},
      revision.record.bundle_hash,
      json::Value::object({{"baseline", json::Value::string("agent-skills-2026-10-24-69ef37e9")},
                           {"issues", json::Value::array()},
                           {"status", json::Value::string("conforming")}})};
  return json_answer(200, json::to_json(view));
}

FakeResponse FakeService::revision_file_get(Caller caller, const std::string& skill_id,
                                            const std::string& revision_id,
                                            const std::string& index_text) {
  StoredSkill* skill = skill_find(caller, skill_id);
  if (auto refusal = revision_refusal(skill, revision_id)) return *refusal;
  const auto& files = skill->revisions.at(revision_id).manifest.files();
  auto index = index_from_text(index_text);
  if (!index || *index >= static_cast<std::int64_t>(files.size())) {
    return error(404, "not_found", "no such file");
  }
  // The whole answer was prepared when the content was stored. The lookup cannot miss: each file
  // of a finalized upload was either sent and kept or already held, and stored content is not
  // dropped.
  return json_answer(200, file_answers_.at(files[static_cast<std::size_t>(*index)].sha256));
}

// Every conflict still retained, newest first, in pages of 100 with a cursor while more follow.
FakeResponse FakeService::conflicts_get(const FakeRequest& request, Caller caller,
                                        const std::string& skill_id) {
  StoredSkill* skill = skill_find(caller, skill_id);
  if (!skill) return error(404, "not_found", "no such skill");
  Account& account = *caller.account;
  std::size_t at = 0;
  if (const std::string* cursor = request.query_value("cursor")) {
    auto found = account.history_cursors.find(*cursor);
    // A history cursor is a random text that leads to a skill id and an offset. One made for
    // another skill is refused, as its offset would mean nothing here.
    if (found == account.history_cursors.end() || found->second.first != skill_id) {
      return error(400, "invalid_request", "the cursor is not known");
    }
    at = found->second.second;
  }
  const std::size_t total = skill->conflicts.size();
  const std::size_t end = std::min(total, at + kPageItems);
  contracts::Wire<contracts::Conflict> page;
  // Conflicts are stored oldest first, and the index is turned round to give the newest first.
  // With 250 of them the first page takes positions 249 down to 150 and its cursor stores offset
  // 100; the third page takes the last 50 and has no cursor.
  for (std::size_t i = at; i < end; ++i) page.items.push_back(skill->conflicts[total - 1 - i]);
  if (end < total) {
    std::string next = "conflicts-" + new_id();
    account.history_cursors[next] = {skill_id, end};
    page.next_cursor = std::move(next);
  }
  return json_answer(200, json::to_json(page));
}

// A discard changes the conflict's status and the count only, never the skill's version.
FakeResponse FakeService::conflict_discard(Caller caller, const std::string& skill_id,
                                           const std::string& conflict_id) {
  StoredSkill* skill = skill_find(caller, skill_id);
  if (!skill) return error(404, "not_found", "no such skill");
  for (auto& conflict : skill->conflicts) {
    if (conflict.conflict_id != conflict_id) continue;
    // Only an unresolved conflict can be discarded. A second discard under a new key gets 409, and
    // so the count goes down once for each conflict.
    if (conflict.status != "unresolved") {
      return error(409, "conflict", "the conflict already changed");
    }
    conflict.status = "discarded";
    skill->record.unresolved_conflicts =
        std::max<std::int64_t>(0, skill->record.unresolved_conflicts.value_or(1) - 1);
    event_append(*caller.account, "conflict.changed", skill_id, std::nullopt);
    return json_answer(200, json::to_json(conflict));
  }
  return error(404, "not_found", "no such conflict");
}

// Newest first, accepted and conflict candidates alike, removed ones left out; pages of 100.
FakeResponse FakeService::revisions_get(const FakeRequest& request, Caller caller,
                                        const std::string& skill_id) {
  StoredSkill* skill = skill_find(caller, skill_id);
  if (!skill) return error(404, "not_found", "no such skill");
  Account& account = *caller.account;
  std::size_t at = 0;
  if (const std::string* cursor = request.query_value("cursor")) {
    auto found = account.history_cursors.find(*cursor);
    if (found == account.history_cursors.end() || found->second.first != skill_id) {
      return error(400, "invalid_request", "the cursor is not known");
    }
    at = found->second.second;
  }
  // Offsets count the revisions left after removed ones are taken out. Of 120 revisions with 3
  // removed, the first page has 100 and the second 17. An offset past the end, possible when
  // revisions are removed between two pages, gives an empty last page.
  std::vector<const StoredRevision*> kept;
  for (auto it = skill->revision_order.rbegin(); it != skill->revision_order.rend(); ++it) {
    const StoredRevision& revision = skill->revisions.at(*it);
    if (!revision.removed) kept.push_back(&revision);
  }
  contracts::Wire<contracts::Revision> page;
  const std::size_t end = std::min(kept.size(), at + kPageItems);
  for (std::size_t i = at; i < end; ++i) page.items.push_back(kept[i]->record);
  if (end < kept.size()) {
    std::string next = "rev-" + new_id();
    account.history_cursors[next] = {skill_id, end};
    page.next_cursor = std::move(next);
  }
  return json_answer(200, json::to_json(page));
}

// Ascending by revision id bytes, after the id given; nextAfter names the page's last item while
// more follow, and is null on the last page.
FakeResponse FakeService::removed_revisions_get(const FakeRequest& request, Caller caller,
                                                const std::string& skill_id) {
  StoredSkill* skill = skill_find(caller, skill_id);
  if (!skill) return error(404, "not_found", "no such skill");
  const std::string* after = request.query_value("after");
  std::vector<contracts::RemovedRevision> removed;
  for (const auto& [id, revision] : skill->revisions) {  // a std::map: byte order of the ids
    // The id in `after` is left out and need not exist itself: the page starts at the next greater
    // id, so going on stays correct when entries are added in between.
    if (revision.removed && (!after || id > *after)) removed.push_back(*revision.removed);
  }
  contracts::removed::Wire page;
  const std::size_t count = std::min(removed.size(), contracts::removed::kPageMaxItems);
  page.items.assign(removed.begin(), removed.begin() + static_cast<std::ptrdiff_t>(count));
  // There is a last item here, since more entries were found than the page could hold.
  if (count < removed.size()) page.next_after = page.items.back().revision_id;
  return json_answer(200, json::to_json(page));
}

// The current revision is never removed (revision_is_current); removing changes the skill's
// count of removed revisions only, not its version.
FakeResponse FakeService::revision_remove(const FakeRequest& request, Caller caller,
                                          const std::string& skill_id,
                                          const std::string& revision_id) {
  StoredSkill* skill = skill_find(caller, skill_id);
  if (auto refusal = revision_refusal(skill, revision_id)) return *refusal;
  auto body = json::value_from_json(request.body);
  const json::Value* permanent = body ? body->find("permanent") : nullptr;
  // The body must hold a literal true: a missing member, false or the text "true" all refuse the
  // removal, and nothing has changed by then.
  if (!permanent || permanent->kind() != json::Value::Kind::Bool || !permanent->as_bool()) {
    return error(400, "invalid_request", "a removal needs {\"permanent\":true}");
  }
  if (skill->record.current_revision_id == revision_id) {
    return error(409, "revision_is_current", "the current revision stays");
  }
  StoredRevision& revision = skill->revisions.at(revision_id);
  // The revision is marked, not erased. The entry goes on to feed the removed list and makes
  // revision_refusal answer 410, also for a second removal of the same revision.
  revision.removed = contracts::RemovedRevision{revision_id,
                                                skill_id,
                                                revision.record.bundle_hash,
                                                revision.record.created_at,
                                                now_text(),
                                                caller.account->account_id,
                                                std::nullopt};
  skill->record.removed_revisions += 1;
  return json_answer(200, json::to_json(RemoveAnswer{
                              skill_id, {*revision.removed}, skill->record.removed_revisions}));
}

// A cursor stands for a number of events already seen, which is also the index of the next one.
// With 250 events, a cursor at 0 gives events 0 to 99 and a cursor at 100; the third page gives
// the last 50 and has_more false.
FakeResponse FakeService::changes_get(const FakeRequest& request, Caller caller) {
  Account& account = *caller.account;
  const std::string* cursor = request.query_value("cursor");
  if (!cursor) return error(400, "invalid_request", "a cursor is required");
  auto position = cursor_position(account, *cursor);
  // A position equal to the number of events is valid: the client is up to date and gets an empty
  // page with the same position again. One past the end was never reached in this account, so the
  // client is sent to a snapshot.
  if (!position || *position > account.events.size()) {
    return error(410, "cursor_expired", "take a snapshot");
  }
  contracts::Changes changes;
  std::size_t at = *position;
  while (at < account.events.size() && changes.events.size() < kPageItems) {
    changes.events.push_back(account.events[at++]);
  }
  changes.has_more = at < account.events.size();
  changes.next_cursor = cursor_at(account, at);
  // Reported to the client but not tracked here: in the fake a cursor ends when cursors_expire
  // changes the salt.
  changes.cursor_expires_at = text_at(clock_.now_seconds() + kCursorLifetimeSeconds);
  changes.preferences = account.preferences.preferences;
  return json_answer(200, json::to_json(changes));
}

// Every skill of the account (active and deleted), frozen when the snapshot begins, in pages of
// at most 100; the last page carries the change cursor taken at the start, just after the last
// event the snapshot reflects.
FakeResponse FakeService::snapshot_get(const FakeRequest& request, Caller caller) {
  Account& account = *caller.account;
  const std::string* cursor = request.query_value("cursor");
  std::string snapshot_id;
  std::size_t at = 0;
  if (!cursor) {
    StoredSnapshot frozen;
    frozen.snapshot_id = new_id();
    // Copies the records, so changes made while the client pages do not move skills between pages
    // or mix old states with new ones.
    for (const auto& [id, skill] : account.skills) frozen.skills.push_back(skill.record);
    // Taken in the same request as the copies. Whatever changes afterwards lies behind this
    // cursor, so the client finds it in changes_get and misses nothing between the two.
    frozen.change_cursor = cursor_at(account, account.events.size());
    frozen.expires_at = text_at(clock_.now_seconds() + kSnapshotLifetimeSeconds);
    snapshot_id = frozen.snapshot_id;
    account.snapshots.emplace(snapshot_id, std::move(frozen));
  } else {
    auto page = account.page_cursors.find(*cursor);
    if (page == account.page_cursors.end()) return error(410, "cursor_expired", "start again");
    // Both values are copied out before the erase, which ends the iterator.
    std::tie(snapshot_id, at) = page->second;
    // A page cursor is used once: the client never sends one back.
    account.page_cursors.erase(page);
  }
  const StoredSnapshot& frozen = account.snapshots.at(snapshot_id);
  contracts::Snapshot snapshot;
  snapshot.snapshot_id = frozen.snapshot_id;
  const std::size_t end = std::min(frozen.skills.size(), at + kPageItems);
  snapshot.skills.assign(frozen.skills.begin() + static_cast<std::ptrdiff_t>(at),
                         frozen.skills.begin() + static_cast<std::ptrdiff_t>(end));
  // An answer carries a page cursor or the change cursor, not both. With 101 skills the first page
  // has 100 and a page cursor, the second has one and the change cursor. An account without skills
  // gets the change cursor on its only page.
  if (end < frozen.skills.size()) {
    std::string next = "snp-" + new_id();
    account.page_cursors[next] = {snapshot_id, end};
    snapshot.next_page_cursor = std::move(next);
  } else {
    snapshot.change_cursor = frozen.change_cursor;
  }
  snapshot.expires_at = frozen.expires_at;
  // The preferences are those of now, not of the moment the snapshot began, so two pages of one
  // snapshot can differ in them.
  snapshot.preferences = account.preferences.preferences;
  return json_answer(200, json::to_json(snapshot));
}

// Every device of the account on one page.
FakeResponse FakeService::devices_get(Caller caller) {
  contracts::Wire<DeviceEntry> page;
  for (const auto& [id, device] : devices_) {
    // Revoked and deleted devices are listed as well, each with its status.
    if (device.account_id != caller.account->account_id) continue;
    page.items.push_back(DeviceEntry{device.device_id, device.name, std::nullopt, device.status,
                                     "oodctuy-rjeq-gpytvap-w8", "linux", "device",
                                     json::Value::array()});
  }
  return json_answer(200, json::to_json(page));
}

// A revoked or deleted device loses every token at once; its own device may be revoked too.
FakeResponse FakeService::device_revoke(Caller caller, const std::string& device_id) {
  auto device = devices_.find(device_id);
  // Another account's device is refused exactly like an unknown one, so the answer does not tell
  // that it exists.
  if (device == devices_.end() || device->second.account_id != caller.account->account_id) {
    return error(404, "not_found", "no such device");
  }
  device->second.status = "revoked";
  // Removes the access tokens only. A refresh token of the device stays in its map, but
  // auth_refresh checks the device's status and refuses it.
  std::erase_if(tokens_, [&](const auto& token) { return token.second == device_id; });
  return json_answer(200, json::to_json(DeviceRevokeAnswer{device_id, "revoked"}));
}

// Asks for an explicit confirmation and then works like a revoke with another final status. The
// entry stays in the map because token and refresh lookups expect every device they lead to.
FakeResponse FakeService::device_delete(const FakeRequest& request, Caller caller,
                                        const std::string& device_id) {
  auto body = json::value_from_json(request.body);
  const json::Value* confirm = body ? body->find("confirm") : nullptr;
  if (!confirm || confirm->kind() != json::Value::Kind::Bool || !confirm->as_bool()) {
    return error(400, "invalid_request", "a delete needs {\"confirm\":true}");
  }
  auto device = devices_.find(device_id);
  if (device == devices_.end() || device->second.account_id != caller.account->account_id) {
    return error(404, "not_found", "no such device");
  }
  device->second.status = "deleted";
  std::erase_if(tokens_, [&](const auto& token) { return token.second == device_id; });
  // The API asks for both a status and `deleted`; the answer carries both.
  return json_answer(200, json::to_json(DeviceDeleteAnswer{device_id, "deleted", true}));
}

FakeResponse FakeService::skill_patch(const FakeRequest& request, Caller caller,
                                      const std::string& skill_id) {
  StoredSkill* skill = skill_find(caller, skill_id);
  if (!skill) return error(404, "not_found", "no such skill");
  auto body = json::from_json<PatchBody>(request.body);
  if (!body) return error(400, "invalid_request", body.error().display());
  // A deleted skill refuses the change even when the version is right, with the same base
  // mismatch, so the client reads the skill again.
  if (body->expected_version != skill->record.version || skill->record.state != "active") {
    return base_mismatch();
  }
  skill->record.version += 1;
  skill->record.metadata = body->metadata;
  skill->record.updated_at = now_text();
  // The version goes up while the current revision stays: a client that sees a new version with
  // the same revision id has only metadata to update.
  event_append(*caller.account, "skill.changed", skill_id, skill->record.version);
  return json_answer(200, json::to_json(skill->record));
}

FakeResponse FakeService::skill_delete(const FakeRequest& request, Caller caller,
                                       const std::string& skill_id) {
  StoredSkill* skill = skill_find(caller, skill_id);
  if (!skill) return error(404, "not_found", "no such skill");
  auto body = json::from_json<DeleteBody>(request.body);
  if (!body) return error(400, "invalid_request", body.error().display());
  // Both parts of the base are compared, so a delete decided on an older state of the skill does
  // not take newer work with it.
  if (body->expected_base.version != skill->record.version ||
      body->expected_base.revision_id != skill->record.current_revision_id ||
      skill->record.state != "active") {
    return base_mismatch();
  }
  const std::string now = now_text();
  skill->record.version += 1;
  // Deletion is a state of the record. Revisions and files stay, which is what lets skill_restore
  // bring the skill back.
  skill->record.state = "deleted";
  skill->record.deleted_at = now;
  skill->record.restore_until = text_at(clock_.now_seconds() + kRestoreSeconds);
  skill->record.updated_at = now;
  event_append(*caller.account, "skill.deleted", skill_id, skill->record.version);
  return json_answer(200, json::to_json(skill->record));
}

// Makes a new current revision out of the content of one already stored; restore and resolve both
// end here, after checking the base. No history is rewritten: going back from revision 5 to the
// content of 2 adds a sixth revision.
FakeResponse FakeService::skill_revision_from(Caller caller, StoredSkill& skill,
                                              const StoredRevision& source,
                                              const contracts::Base& base,
                                              const contracts::Metadata& metadata,
                                              const std::string& new_revision_id) {
  // An id already in use would leave the old revision in the map while the skill pointed to it as
  // new, so it is refused before anything changes.
  if (!contracts::is_uuid(new_revision_id) || skill.revisions.count(new_revision_id)) {
    return error(400, "invalid_request", "newRevisionId must be a new UUID");
  }
  const std::string now = now_text();
  contracts::Revision revision;
  revision.revision_id = new_revision_id;
  revision.skill_id = skill.record.skill_id;
  revision.base_revision_id = base.revision_id;
  revision.bundle_hash = source.record.bundle_hash;
  revision.created_at = now;
  revision.created_by_account_id = caller.account->account_id;
  revision.metadata = metadata;
  revision.state = "accepted";
  revision.restored_from_revision_id = source.record.revision_id;
  // Only the manifest is copied. File contents are kept by hash, so the new revision refers to the
  // same ones and nothing has to be uploaded.
  StoredRevision stored{revision, source.manifest, std::nullopt};
  skill.revisions.emplace(new_revision_id, std::move(stored));
  skill.revision_order.push_back(new_revision_id);
  skill.record.version += 1;
  skill.record.metadata = metadata;
  skill.record.current_revision_id = new_revision_id;
  // Setting the state and clearing both times undoes an earlier delete; for an active skill these
  // lines change nothing.
  skill.record.state = "active";
  skill.record.deleted_at.reset();
  skill.record.restore_until.reset();
  skill.record.updated_at = now;
  event_append(*caller.account, "skill.changed", skill.record.skill_id, skill.record.version);
  return json_answer(200, json::to_json(contracts::Accepted{skill.record, revision}));
}

// A restore also undeletes a deleted skill.
FakeResponse FakeService::skill_restore(const FakeRequest& request, Caller caller,
                                        const std::string& skill_id) {
  StoredSkill* skill = skill_find(caller, skill_id);
  if (!skill) return error(404, "not_found", "no such skill");
  auto body = json::from_json<RestoreBody>(request.body);
  if (!body) return error(400, "invalid_request", body.error().display());
  // The state is deliberately left out of the test, as a deleted skill must pass here. The base to
  // name is the version after the delete: a skill deleted at version 4 is at 5, and the restore
  // makes it 6.
  if (body->expected_base.version != skill->record.version ||
      body->expected_base.revision_id != skill->record.current_revision_id) {
    return base_mismatch();
  }
  auto source = skill->revisions.find(body->from_revision_id);
  // A revision that never existed and one that was removed get the same 410 here, unlike the read
  // routes, which tell them apart.
  if (source == skill->revisions.end() || source->second.removed) {
    return error(410, "revision_expired", "the revision is no longer kept");
  }
  const StoredRevision from = source->second;
  return skill_revision_from(caller, *skill, from, body->expected_base, body->metadata,
                             body->new_revision_id);
}

// The new revision takes the candidate's content; the conflict is resolved.
FakeResponse FakeService::skill_resolve(const FakeRequest& request, Caller caller,
                                        const std::string& skill_id) {
  StoredSkill* skill = skill_find(caller, skill_id);
  if (!skill) return error(404, "not_found", "no such skill");
  auto body = json::from_json<ResolveBody>(request.body);
  if (!body) return error(400, "invalid_request", body.error().display());
  if (body->expected_base.version != skill->record.version ||
      body->expected_base.revision_id != skill->record.current_revision_id) {
    return base_mismatch();
  }
  auto conflict = std::find_if(skill->conflicts.begin(), skill->conflicts.end(),
                               [&](const auto& c) { return c.conflict_id == body->conflict_id; });
  if (conflict == skill->conflicts.end()) return error(404, "not_found", "no such conflict");
  if (conflict->status != "unresolved") {
    return error(409, "conflict", "the conflict already changed");
  }
  // skill_revision_from makes the same check, but only after the conflict would be marked. Without
  // it here, a bad id would be refused and yet leave the conflict resolved with no revision to
  // show for it.
  if (!contracts::is_uuid(body->new_revision_id) || skill->revisions.count(body->new_revision_id)) {
    return error(400, "invalid_request", "newRevisionId must be a new UUID");
  }
  conflict->status = "resolved";
  skill->record.unresolved_conflicts =
      std::max<std::int64_t>(0, skill->record.unresolved_conflicts.value_or(1) - 1);
  // Two events follow from one request: the conflict's change first, then the skill's change with
  // its new version from skill_revision_from.
  event_append(*caller.account, "conflict.changed", skill_id, std::nullopt);
  const StoredRevision candidate = skill->revisions.at(conflict->candidate_revision_id);
  return skill_revision_from(caller, *skill, candidate, body->expected_base, body->metadata,
                             body->new_revision_id);
}

// The cursor is kept for each device apart, since devices of one account can be at different
// places in the event list. One with an outdated salt is refused, as in changes_get.
FakeResponse FakeService::ack_post(const FakeRequest& request, Caller caller) {
  auto body = json::from_json<AckBody>(request.body);
  if (!body) return error(400, "invalid_request", body.error().display());
  if (!cursor_position(*caller.account, body->cursor)) {
    return error(410, "cursor_expired", "the cursor is not known");
  }
  caller.device->acknowledged_cursor = body->cursor;
  return json_answer(200, json::to_json(AckAnswer{body->cursor}));
}

// ---------------------------------------------------------------------------------------------
// Helpers

std::string FakeService::text_at(std::int64_t seconds) const {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

std::string FakeService::now_text() const { return text_at(clock_.now_seconds()); }

std::string FakeService::new_id() { return contracts::new_random_id(random_); }

// Pads the position to 16 digits, so 42 ends in fourteen zeros and "42" and every cursor has the
// same length. The position must stay within 16 digits, or the padding length would wrap round.
std::string FakeService::cursor_at(const Account& account, std::uint64_t position) const {
  std::string digits = std::to_string(position);
  return "cur-" + account.cursor_salt + std::string(16 - digits.size(), '0') + digits;
}

std::optional<std::uint64_t> FakeService::cursor_position(const Account& account,
                                                          std::string_view cursor) const {
  const std::string prefix = "cur-" + account.cursor_salt;
  // The exact length and the salt are checked before any digit is read. A cursor from before
  // cursors_expire, or from another account, fails here.
  if (cursor.size() != prefix.size() + 16 || cursor.substr(0, prefix.size()) != prefix) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : cursor.substr(prefix.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    // Sixteen decimal digits stay well below the 64-bit limit, so no overflow check is needed.
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// Appends to the account's only event list, which every device reads through its own cursor.
// Events are only added, so a position once given out keeps its meaning. The sequence is sent as
// decimal text.
void FakeService::event_append(Account& account, std::string_view kind,
                               const std::string& entity_id, std::optional<std::int64_t> version) {
  contracts::Event event;
  event.sequence = std::to_string(++account.sequence);
  event.kind = std::string(kind);
  event.entity_id = entity_id;
  event.version = version;
  account.events.push_back(std::move(event));
}

// The text is served as given, without parsing, so a test can also set a document that the client
// should refuse.
void FakeService::configuration_set(std::string document) {
  std::lock_guard lock(mutex_);
  configuration_ = std::move(document);
}

FakeResponse FakeService::configuration_answer() { return json_answer(200, configuration_); }

FakeResponse FakeService::json_answer(int status, std::string body) {
  return FakeResponse{status, {{"content-type", "application/json"}}, std::move(body), false};
}

namespace {

// A file's answer {"dataBase64":...}, as json::to_json writes a FileTransfer: the base64 alphabet
// holds no character JSON escapes. Written into room made once: a file's text grown by the
// writer, then encoded again from the bytes just decoded, was a fifth of the fake's time in a
// first upload.
std::string file_answer_of_base64(std::string_view base64) {
  constexpr std::string_view kOpen = R"({"dataBase64":")";
  constexpr std::string_view kClose = R"("})";
  std::string answer;
  answer.reserve(kOpen.size() + base64.size() + kClose.size());
  // For the content "Ma" the answer is {"dataBase64":"TWE="}. The reserve above counts the three
  // parts exactly, so the text is not moved while it grows.
  answer.append(kOpen).append(base64).append(kClose);
  return answer;
}

}  // namespace

void FakeService::blob_keep(const std::string& sha256, std::string bytes) {
  // Returns before encoding, which is the costly part; the function below repeats the test because
  // upload_file_put calls it directly.
  if (blobs_.count(sha256)) return;
  const std::string base64 = fake_base64_encode(bytes);
  blob_keep_of_base64(sha256, std::move(bytes), base64);
}

// Fills both maps together: a hash in blobs_ always has its prepared answer in file_answers_. The
// file routes look answers up without a check and depend on that, so content must not be put into
// blobs_ any other way.
void FakeService::blob_keep_of_base64(const std::string& sha256, std::string bytes,
                                      std::string_view base64) {
  if (blobs_.count(sha256)) return;
  file_answers_.emplace(sha256, file_answer_of_base64(base64));
  blobs_.emplace(sha256, std::move(bytes));
}

void FakeService::group_revision_store(const std::string& key, StoredGroupRevision revision) {
  const auto& entries = revision.manifest.files();
  // File i of the bundle belongs to manifest entry i, so both lists must have the same order and
  // length. The contents are kept first because the entries refer into the revision, which the
  // next line moves away.
  for (std::size_t i = 0; i < entries.size(); ++i) blob_keep(entries[i].sha256, revision.files[i]);
  group_revisions_.insert_or_assign(key, std::move(revision));
}

// Not free of effect: each call uses up a request number, shared with scripted faults and conflict
// answers, so the ids in a log show the order of the refusals.
FakeResponse FakeService::error(int status, std::string_view code, std::string_view message) {
  contracts::ErrorEnvelope envelope;
  envelope.error.code = std::string(code);
  envelope.error.message = std::string(message);
  envelope.error.request_id = "req-" + std::to_string(++request_counter_);
  return json_answer(status, json::to_json(envelope));
}

// The client needs both keys present and null.
FakeResponse FakeService::base_mismatch() {
  contracts::ErrorEnvelope envelope;
  envelope.error.code = "base_mismatch";
  envelope.error.message = "the skill changed since this base";
  envelope.error.request_id = "req-" + std::to_string(++request_counter_);
  envelope.error.details =
      json::Value::object({{"candidateRevisionId", json::Value()}, {"conflictId", json::Value()}});
  return json_answer(409, json::to_json(envelope));
}

// ---------------------------------------------------------------------------------------------
// Token families: the sign-in a test starts from, and POST /auth/refresh

namespace {

// Turns the dashes of the ids, and the one in the prefix, into underscores, so a token asked for
// with "rt-" starts with "rt_".
std::string fake_token(std::string_view prefix, std::string a, std::string b) {
  std::string token = std::string(prefix) + a + b;
  std::replace(token.begin(), token.end(), '-', '_');
  return token;
}

}  // namespace

// Writes the token set as the sign-in and refresh answers carry it. The device must have a family
// already, so both callers fill it first. The text is joined by hand without escaping, which suits
// ids and tokens; an audience set by a test must hold no quote or backslash.
std::string FakeService::issued_text(const std::string& device_id) {
  const Device& device = devices_.at(device_id);
  TokenFamily& family = families_.at(device_id);
  std::string access;
  // Tokens are stored by their text, so the device's own is found by going through them all. With
  // several for one device, the last in the map's order is used.
  for (const auto& [token, owner] : tokens_) {
    if (owner == device_id) access = token;
  }
  // Joined with commas only between entries, which gives "skills:read","skills:write" for the
  // default two and an empty list for none.
  std::string scopes;
  for (const std::string& scope : family.scopes) {
    if (!scopes.empty()) scopes += ',';
    scopes += '"' + scope + '"';
  }
  return "{\"accountId\":\"" + device.account_id + "\",\"deviceId\":\"" + device_id +
         "\",\"accessToken\":\"" + access + "\",\"refreshToken\":\"" + family.refresh_token +
         "\",\"tokenType\":\"Bearer\",\"expiresIn\":600,\"refreshExpiresAt\":\"" +
         family.refresh_expires_at + "\",\"familyExpiresAt\":\"" + family.family_expires_at +
         "\",\"scopes\":[" + scopes + "],\"audience\":\"" + audience_ + "\"}";
}

// Gives a device made by account_add or device_add a refresh token to go with its access token,
// which stays the same. An unknown access token gives an empty text.
std::string FakeService::credential_issue(std::string_view access_token) {
  std::lock_guard lock(mutex_);
  const auto found = tokens_.find(std::string(access_token));
  if (found == tokens_.end()) return {};
  const std::string device_id = found->second;
  TokenFamily& family = families_[device_id];
  // Only a new family gets its end and scopes. Calling again changes the refresh token but does
  // not extend the family's 90 days.
  if (family.family_expires_at.empty()) {
    family.family_expires_at = text_at(clock_.now_seconds() + 90 * 86'400);
    family.scopes = {"skills:read", "skills:write"};
  }
  // The replaced token is forgotten, not marked as spent, so presenting it later gives
  // invalid_grant and not refresh_reused.
  if (!family.refresh_token.empty()) refresh_tokens_.erase(family.refresh_token);
  family.refresh_token = fake_token("rt-", new_id(), new_id());
  family.refresh_expires_at = text_at(clock_.now_seconds() + 30 * 86'400);
  refresh_tokens_[family.refresh_token] = device_id;
  return issued_text(device_id);
}

// Takes no lock of its own, because fault_queue does.
void FakeService::fault_body_queue(std::string method, std::string path, int status,
                                   std::string body) {
  ScriptedFault fault;
  fault.kind = ScriptedFault::Kind::Body;
  fault.method = std::move(method);
  fault.path = std::move(path);
  fault.status = status;
  fault.body = std::move(body);
  fault_queue(std::move(fault));
}

// Puts a record in place directly, past the version and membership rules of follow_change, so a
// test can start from any state, even a group that is not in groups_.
void FakeService::follow_record_set(std::string_view account_id, contracts::FollowRecord record) {
  std::lock_guard lock(mutex_);
  // Copied first, since the record it comes from is moved in the same call that uses it as the
  // key.
  std::string group_id = record.group_id;
  accounts_.at(std::string(account_id))
      .follows.insert_or_assign(std::move(group_id), std::move(record));
}

void FakeService::audience_set(std::string audience) {
  std::lock_guard lock(mutex_);
  audience_ = std::move(audience);
}

// Counts successful refreshes only, so a test can tell whether two parts of the client each spent
// a token.
int FakeService::refreshes_spent() const {
  std::lock_guard lock(mutex_);
  return refreshes_spent_;
}

// Trades a refresh token for a new pair, and each works once. If A was traded for B, A now answers
// refresh_reused while B still works: reuse is reported but does not end the family. Refusals are
// 400, not 401. The request needs no Idempotency-Key, so a repeated one is not replayed but judged
// anew.
FakeResponse FakeService::auth_refresh(const FakeRequest& request) {
  auto body = json::value_from_json(request.body);
  const json::Value* presented = body ? body->find("refreshToken") : nullptr;
  const json::Value* client = body ? body->find("clientId") : nullptr;
  if (!presented || !presented->is_string() || !client || !client->is_string()) {
    return error(400, "invalid_request", "a refresh needs clientId and refreshToken");
  }
  const std::string token(presented->as_string());
  const auto found = refresh_tokens_.find(token);
  // Tokens in use and spent ones are kept apart: this map has the one valid token of each family,
  // and the search below finds out whether an unknown one was valid before.
  if (found == refresh_tokens_.end()) {
    for (const auto& [device_id, family] : families_) {
      if (family.spent.contains(token)) {
        return error(400, "refresh_reused", "this refresh token was already used");
      }
    }
    return error(400, "invalid_grant", "the refresh token is not valid");
  }
  // Copied because the erase below ends the iterator it comes from.
  const std::string device_id = found->second;
  const Device& device = devices_.at(device_id);
  // Checked before the token is spent, so a refusal for a revoked device leaves the family as it
  // was.
  if (device.status != "active") return error(400, "invalid_grant", "the device is revoked");
  TokenFamily& family = families_.at(device_id);
  refresh_tokens_.erase(found);
  family.spent.insert(token);
  ++refreshes_spent_;
  // The family's access tokens stop working; the next token set replaces them.
  std::erase_if(tokens_, [&](const auto& entry) { return entry.second == device_id; });
  tokens_[fake_token("at-", new_id(), new_id())] = device_id;
  family.refresh_token = fake_token("rt-", new_id(), new_id());
  family.refresh_expires_at = text_at(clock_.now_seconds() + 30 * 86'400);
  refresh_tokens_[family.refresh_token] = device_id;
  // Comes last, because the text is read back from the maps that have just been given the new
  // tokens.
  return json_answer(200, issued_text(device_id));
}

// ---------------------------------------------------------------------------------------------
// Groups: heads and revisions. Groups are the service's, not one account's: every caller sees
// the same head lists and revisions.

void FakeService::group_heads_set(std::string_view group_id, contracts::GroupHeadList heads) {
  std::lock_guard lock(mutex_);
  group_heads_.insert_or_assign(std::string(group_id), std::move(heads));
}

// Stores a revision's manifest and files but leaves the head list alone; a test that wants clients
// to find the revision sets the heads too.
void FakeService::group_revision_put(std::string_view group_id, std::string_view skill_id,
                                     std::string_view revision_id,
                                     const contracts::Bundle& bundle) {
  std::lock_guard lock(mutex_);
  const std::string key =
      std::string(group_id) + "/" + std::string(skill_id) + "/" + std::string(revision_id);
  group_revision_store(key, StoredGroupRevision{bundle.manifest(), bundle.file_bytes()});
}

// Makes the group and its head list together, because account_follows_get expects heads for every
// group in groups_. The owner is the first member, with membership version 1.
std::string FakeService::group_create(std::string_view owner_account_id, std::string_view name,
                                      std::string_view visibility) {
  std::lock_guard lock(mutex_);
  StoredGroup group;
  group.group_id = new_id();
  group.name = std::string(name);
  group.visibility = std::string(visibility);
  group.members[std::string(owner_account_id)] = {"owner", 1};
  contracts::GroupHeadList heads;
  heads.group = json::Value::object({{"groupId", json::Value::string(group.group_id)},
                                     {"name", json::Value::string(group.name)},
                                     {"version", json::Value::integer(1)},
                                     {"visibility", json::Value::string(group.visibility)}});
  heads.head_sequence = "0";
  heads.complete = true;
  // Copied before the group is moved into the map.
  const std::string id = group.group_id;
  group_heads_.insert_or_assign(id, std::move(heads));
  groups_.emplace(id, std::move(group));
  return id;
}

void FakeService::membership_set(std::string_view account_id, std::string_view group_id,
                                 std::string_view role) {
  std::lock_guard lock(mutex_);
  StoredGroup& group = groups_.at(std::string(group_id));
  // An empty role ends the membership and erases its version, so an account added again starts at
  // 1.
  if (role.empty()) {
    group.members.erase(std::string(account_id));
    return;
  }
  auto& member = group.members[std::string(account_id)];
  // A new entry starts with version 0 and becomes 1 here; a change of role makes it 2. The old
  // version is read before the pair is replaced.
  member = {std::string(role), member.second + 1};
}

// Transfers must be added in rising order of sequence: the reader looks for the first one past a
// point and takes all that follow.
void FakeService::transfer_add(std::string_view account_id, contracts::SkillTransfer transfer) {
  std::lock_guard lock(mutex_);
  accounts_.at(std::string(account_id)).transfers.push_back(std::move(transfer));
}

int FakeService::succeeded_count(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mutex_);
  int count = 0;
  for (const FakeExchange& exchange : log_) {
    // Each comparison adds 0 or 1. The path must match exactly, ids included. Replayed answers
    // count again, and so do answers whose connection was dropped, as their status is still a
    // success.
    count += exchange.request.method == method && exchange.request.path == path &&
             exchange.response.status >= 200 && exchange.response.status < 300;
  }
  return count;
}

// A follow raises the record's version; a follow after none or after an ended one starts a new
// generation. Only a member may follow a private group.
FakeResponse FakeService::follow_change(const FakeRequest& request, Caller caller,
                                        const std::string& group_id, bool follow) {
  const auto group = groups_.find(group_id);
  if (group == groups_.end()) return error(404, "not_found", "no such group");
  const bool member = group->second.members.contains(caller.account->account_id);
  // A private group answers a stranger with the same 404 as a group that does not exist.
  if (!member && group->second.visibility != "public") {
    return error(404, "not_found", "no such group");
  }
  auto body = json::value_from_json(request.body);
  const json::Value* expected = body ? body->find("expectedVersion") : nullptr;
  const json::Value* consent = body ? body->find("consent") : nullptr;
  // Consent must be a literal true, and only for a follow; an unfollow needs just the expected
  // version.
  if (!expected || !expected->as_i64() ||
      (follow && (!consent || !consent->is_bool() || !consent->as_bool()))) {
    return error(400, "invalid_request", "a follow change needs expectedVersion (and consent)");
  }
  auto& follows = caller.account->follows;
  const auto found = follows.find(group_id);
  // No record counts as version 0. A first follow expects 0 and gives version 1, generation 1; an
  // unfollow expects 1 and gives 2, still generation 1; following again expects 2 and gives
  // version 3, generation 2.
  const std::int64_t version = found == follows.end() ? 0 : found->second.version;
  if (*expected->as_i64() != version) {
    return error(409, "version_mismatch", "the follow record changed");
  }
  contracts::FollowRecord record;
  record.group_id = group_id;
  record.version = version + 1;
  if (follow) {
    const bool following = found != follows.end() && found->second.status == "following";
    record.generation = found == follows.end() ? 1
                        : following            ? found->second.generation
                                               : found->second.generation + 1;
    record.status = "following";
    // Following while already following raises the version but keeps the generation and the
    // original start time, as it is the same follow.
    record.followed_at = following ? found->second.followed_at : now_text();
  } else {
    if (found == follows.end() || found->second.status != "following") {
      return error(409, "not_following", "this account does not follow the group");
    }
    record.generation = found->second.generation;
    record.status = "not_following";
    record.reason = "unfollowed";
    record.followed_at = found->second.followed_at;
    record.ended_at = now_text();
  }
  // Comes after the last use of `found`, which points at the entry being replaced.
  follows.insert_or_assign(group_id, record);
  return json_answer(200, json::to_json(record));
}

FakeResponse FakeService::account_follows_get(Caller caller) {
  contracts::FollowSummaryList list;
  list.complete = true;
  for (const auto& [group_id, record] : caller.account->follows) {
    const auto group = groups_.find(group_id);
    // Leaves out ended follows, and records a test set for a group that is not in the model, which
    // would have no name or heads to show.
    if (record.status != "following" || group == groups_.end()) continue;
    contracts::FollowSummary summary;
    summary.group_id = group_id;
    summary.name = group->second.name;
    summary.visibility = group->second.visibility;
    summary.follow = {record.version, record.generation, record.followed_at};
    // Role and membership version stay empty for someone who follows a public group without being
    // a member.
    if (const auto member = group->second.members.find(caller.account->account_id);
        member != group->second.members.end()) {
      summary.role = member->second.first;
      summary.membership_version = member->second.second;
    }
    const contracts::GroupHeadList& heads = group_heads_.at(group_id);
    summary.head_sequence = heads.head_sequence;
    summary.active_skills = static_cast<std::int64_t>(heads.skills.size());
    list.follows.push_back(std::move(summary));
  }
  return json_answer(200, json::to_json(list));
}

FakeResponse FakeService::account_transfers_get(const FakeRequest& request, Caller caller) {
  const std::string* after = request.query_value("after");
  const std::string* limit_text = request.query_value("limit");
  const auto limit = limit_text ? index_from_text(*limit_text) : std::nullopt;
  // The limit is required: a missing one, one that is not a plain number and one outside 1 to 100
  // all get the same refusal.
  if (!limit || *limit < 1 || *limit > 100) return error(400, "invalid_request", "bad limit");
  const auto past = [&](const std::string& sequence) {
    if (!after) return true;
    // Sequences are decimal text of any length, so the longer one is the greater and only equal
    // lengths are compared as text: "10" comes after "9", which a plain text comparison would turn
    // round.
    return sequence.size() != after->size() ? sequence.size() > after->size() : sequence > *after;
  };
  contracts::SkillTransferPage page;
  const auto& all = caller.account->transfers;
  auto it = std::find_if(all.begin(), all.end(), [&](const auto& t) { return past(t.sequence); });
  for (; it != all.end() && static_cast<std::int64_t>(page.items.size()) < *limit; ++it) {
    page.items.push_back(*it);
  }
  // Stopping before the end means that the page is full, and with a limit of at least 1 it then
  // has a last item to name.
  if (it != all.end()) page.next_after = page.items.back().sequence;
  return json_answer(200, json::to_json(page));
}

FakeResponse FakeService::account_memberships_get(Caller caller) {
  json::Value items = json::Value::array();
  for (const auto& [group_id, group] : groups_) {
    const auto member = group.members.find(caller.account->account_id);
    if (member == group.members.end()) continue;
    items.as_array().push_back(
        json::Value::object({{"groupId", json::Value::string(group_id)},
                             {"membershipVersion", json::Value::integer(member->second.second)},
                             {"name", json::Value::string(group.name)},
                             {"role", json::Value::string(member->second.first)},
                             {"visibility", json::Value::string(group.visibility)}}));
  }
  return json_answer(200, json::to_json(json::Value::object(
                              {{"items", std::move(items)}, {"nextCursor", json::Value()}})));
}

void FakeService::group_removed_revision_put(std::string_view group_id,
                                             contracts::RemovedRevision removed) {
  std::lock_guard lock(mutex_);
  // Copied first, as the key and the moved record are arguments of one call and nothing fixes
  // which is made first.
  std::string revision_id = removed.revision_id;
  group_removed_[std::string(group_id)].insert_or_assign(std::move(revision_id),
                                                         std::move(removed));
}

FakeResponse FakeService::group_removed_revisions_get(const FakeRequest& request,
                                                      const std::string& group_id) {
  const std::string* after = request.query_value("after");
  contracts::removed::Wire page;
  if (const auto group = group_removed_.find(group_id); group != group_removed_.end()) {
    // upper_bound starts after the given id, so the last item of one page is not repeated on the
    // next. The id itself need not be in the map.
    auto it = after ? group->second.upper_bound(*after) : group->second.begin();
    for (; it != group->second.end() && page.items.size() < contracts::removed::kPageMaxItems;
         ++it) {
      page.items.push_back(it->second);
    }
    if (it != group->second.end()) page.next_after = page.items.back().revision_id;
  }
  // A group without removed revisions, known or not, gets an empty last page and no 404.
  return json_answer(200, json::to_json(page));
}

// The plain list as stored; the router adds the caller's role and follow for groups that are in
// groups_.
FakeResponse FakeService::group_heads_get(const std::string& group_id) {
  const auto found = group_heads_.find(group_id);
  if (found == group_heads_.end()) return error(404, "not_found", "no such group");
  return json_answer(200, json::to_json(found->second));
}

FakeResponse FakeService::group_revision_manifest_get(const std::string& key) {
  const auto found = group_revisions_.find(key);
  if (found == group_revisions_.end()) return error(404, "not_found", "no such revision");
  const contracts::ValidatedManifest& manifest = found->second.manifest;
  ManifestView view{
      {contracts::manifest_write_canonical(manifest)},
      contracts::manifest_digest(manifest),
      json::Value::object({{"baseline", json::Value::string("agent-skills-2026-10-24-69ef37e9")},
                           {"issues", json::Value::array()},
                           {"status", json::Value::string("conforming")}})};
  return json_answer(200, json::to_json(view));
}

FakeResponse FakeService::group_revision_file_get(const std::string& key,
                                                  const std::string& index_text) {
  const auto found = group_revisions_.find(key);
  if (found == group_revisions_.end()) return error(404, "not_found", "no such revision");
  const auto& files = found->second.files;
  auto index = index_from_text(index_text);
  // The index counts files in manifest order, the order in which group_revision_store kept them.
  if (!index || *index >= static_cast<std::int64_t>(files.size())) {
    return error(404, "not_found", "no such file");
  }
  // Encoded once, when the revision was stored: each file of a group placement is asked for once
  // per follower, and the fake's encoding would be charged to the placement it serves.
  return json_answer(
      200,
      file_answers_.at(found->second.manifest.files()[static_cast<std::size_t>(*index)].sha256));
}

}  // namespace kestrom::fake_service
