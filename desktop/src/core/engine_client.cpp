/*
 * Talks to the engine over a pipe in frames, each a four-byte big-endian length followed by that
 * many bytes of JSON. engine_handshake must come first: it sends the hello, checks the welcome and
 * yields the EngineConnection that engine_call works on. engine_call numbers a request, writes it
 * and reads frames until one ends the call, and reply_parts_gather merges any parts into the final
 * result. Reads take their deadline from the pipe connection, where the handshake and each call
 * set it. Failures of the system, the framing and the engine all come back as EngineClientError.
 */
#include "core/engine_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "core/texts.hpp"

namespace kestrom::desktop {
namespace {

// Announced to the engine in the hello. What the engine offers in return is the welcome's
// capabilities list, and engine_call consults that one before it asks for parts.
constexpr std::array<std::string_view, 7> kSupports = {
    "reply.parts",   "library.changes",      "library.active",     "sync.receive",
    "groups.follow", "groups.follow.active", "groups.skill.agents"};
// A sync run answers with the status snapshot, whose lists outgrow one frame in a large library.
constexpr std::array<std::string_view, 3> kMethodsWithParts = {"status.snapshot", "library.list",
                                                               "sync.once"};

EngineClientError unexpected_answer(std::string detail) {
  return EngineClientError::of(EngineClientErrorKind::UnexpectedAnswer, std::move(detail));
}

// Keeps apart the cases a caller may treat differently: denied access is taken as an engine of
// another user, a timeout stays a timeout, and whatever has no case of its own becomes Io.
EngineClientError from_os(const os::OsError& error) {
  switch (error.kind) {
    case os::OsErrorKind::AccessDenied:
      return EngineClientError::of(EngineClientErrorKind::OtherUser, error.message);
    case os::OsErrorKind::TimedOut:
      return EngineClientError::of(EngineClientErrorKind::TimedOut, error.message);
    case os::OsErrorKind::InvalidData:
      return unexpected_answer(error.message);
    default:
      return EngineClientError::of(EngineClientErrorKind::Io, error.message);
  }
}

// Fills the whole buffer, since one read may bring only some of the bytes. Each read gets the same
// read_deadline, not reduced by the time already spent. A size of 0 succeeds without reading.
Result<void, EngineClientError> read_exactly(PipeConnection& connection, char* data,
                                             std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    auto n = connection.stream.read_some(data + done, size - done, connection.read_deadline);
    if (!n) return unexpected(from_os(n.error()));
    // Zero bytes means the other end closed, an error even between two frames. Without this check
    // done would stop growing and the loop would not end.
    if (*n == 0) {
      return unexpected(
          EngineClientError::of(EngineClientErrorKind::Io, std::string(texts::kConnectionClosed)));
    }
    done += *n;
  }
  return {};
}

// A text member, or "" / the fallback.
std::string text_or(const Json& object, std::string_view key, std::string_view fallback) {
  auto text = object.string_at(key);
  return text ? *text : std::string(fallback);
}

}  // namespace

bool EngineWelcome::has_capability(std::string_view name) const {
  return std::find(capabilities.begin(), capabilities.end(), name) != capabilities.end();
}

Result<std::string, EngineClientError> frame_encode(std::string_view text) {
  if (text.size() > kFrameLimit) {
    return unexpected(EngineClientError::of(EngineClientErrorKind::Io,
                                            std::string(texts::kFrameTooLargeToWrite)));
  }
  const auto n = static_cast<std::uint32_t>(text.size());
  std::string out;
  out.reserve(4 + text.size());
  // Highest byte first, whatever the machine's own order: a text of 300 bytes is preceded by 00 00
  // 01 2c.
  out += static_cast<char>((n >> 24) & 0xff);
  out += static_cast<char>((n >> 16) & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
  out += text;
  return out;
}

Result<Json, EngineClientError> desktop_frame_read(PipeConnection& connection) {
  // Leaves the frame limit as the only bound, for a single frame that is not part of a longer
  // reply.
  std::size_t unbounded = std::numeric_limits<std::size_t>::max();
  return desktop_frame_read_within(connection, unbounded);
}

// The budget is the caller's and shrinks with each frame, so several frames can share one bound.
// With 1000 left, a body of 600 leaves 400, and a following one of 500 is refused. The four length
// bytes are not counted.
Result<Json, EngineClientError> desktop_frame_read_within(PipeConnection& connection,
                                                          std::size_t& budget) {
  std::array<char, 4> head{};
  KESTROM_TRY(read_exactly(connection, head.data(), head.size()));
  std::uint32_t length = 0;
  // The cast stops a byte of 0x80 or more from being sign-extended where char is signed, which
  // would set all the higher bits. For 00 00 01 2c the steps give 0, 0, 1 and 300.
  for (char c : head) length = (length << 8) | static_cast<unsigned char>(c);
  // Refused before a byte of the body is read: the buffer is never larger than the limit.
  if (length > kFrameLimit)
    return unexpected(unexpected_answer(std::string(texts::kFrameTooLargeToRead)));
  if (length > budget) return unexpected(unexpected_answer(std::string(texts::kReplyTooLarge)));
  budget -= length;
  std::string body(length, '\0');
  KESTROM_TRY(read_exactly(connection, body.data(), body.size()));
  auto value = json_parse(body);
  if (!value) return unexpected(unexpected_answer(value.error()));
  return std::move(*value);
}

Result<void, EngineClientError> desktop_frame_write(PipeConnection& connection, const Json& value) {
  KESTROM_TRY_ASSIGN(const std::string frame, frame_encode(json_write(value)));
  if (auto written = connection.stream.write_all(frame); !written) {
    return unexpected(from_os(written.error()));
  }
  return {};
}

Json hello_frame(const std::string& profile) {
  Json::Array supports;
  for (const auto name : kSupports) supports.push_back(Json::string(std::string(name)));
  Json hello = Json::object();
  hello.set("client", Json::string(std::string(texts::kClientName)));
  hello.set("clientVersion", Json::string(std::string(texts::kClientVersion)));
  hello.set("profile", Json::string(profile));
  // The same number engine_welcome_check demands in the answer; the two must change together.
  hello.set("protocol", Json::unsigned_integer(1));
  hello.set("supports", Json::array(std::move(supports)));
  Json frame = Json::object();
  frame.set("hello", std::move(hello));
  return frame;
}

Result<EngineWelcome, EngineClientError> engine_welcome_check(const Json& answer,
                                                              const std::string& expected_profile) {
  // Looked for before the welcome, so that a refusal by the engine is reported with its own code
  // and message, not as a missing welcome. The final false marks it as not retryable.
  if (const Json* error = answer.find("error"); error != nullptr && error->is_object()) {
    return unexpected(EngineClientError::host(text_or(*error, "code", "protocol_violation"),
                                              text_or(*error, "message", ""), false));
  }
  const Json* welcome = answer.find("welcome");
  if (welcome == nullptr || !welcome->is_object()) {
    return unexpected(unexpected_answer(std::string(texts::kWelcomeMissing)));
  }
  EngineWelcome out;
  const Json* protocol = welcome->find("protocol");
  const auto protocol_number = protocol != nullptr ? protocol->as_u64() : std::nullopt;
  if (!protocol_number)
    return unexpected(unexpected_answer(std::string(texts::kWelcomeMissingProtocol)));
  // Tested before the remaining members, so an engine of another protocol is named as such even if
  // its welcome has a different shape.
  if (*protocol_number != 1) {
    return unexpected(unexpected_answer(
        fmt::format(fmt::runtime(texts::kWelcomeUnsupportedProtocol), *protocol_number)));
  }
  out.protocol = *protocol_number;
  const Json* pid = welcome->find("hostPid");
  const auto pid_number = pid != nullptr ? pid->as_u64() : std::nullopt;
  if (!pid_number) return unexpected(unexpected_answer(std::string(texts::kWelcomeMissingHostPid)));
  out.host_pid = *pid_number;
  const Json* capabilities = welcome->find("capabilities");
  if (capabilities == nullptr || !capabilities->is_array()) {
    return unexpected(unexpected_answer(std::string(texts::kWelcomeMissingCapabilities)));
  }
  for (const auto& name : capabilities->as_array()) {
    if (!name.is_string()) {
      return unexpected(unexpected_answer(std::string(texts::kWelcomeCapabilitiesNotText)));
    }
    out.capabilities.push_back(name.as_string());
  }
  auto session = welcome->string_at("session");
  if (!session) return unexpected(unexpected_answer(std::string(texts::kWelcomeMissingSession)));
  out.session = *session;
  auto profile = welcome->string_at("profile");
  if (!profile) return unexpected(unexpected_answer(std::string(texts::kWelcomeMissingProfile)));
  // An engine serving another profile is refused here, before any request can act on the wrong
  // one.
  if (*profile != expected_profile) {
    return unexpected(unexpected_answer(
        fmt::format(fmt::runtime(texts::kWelcomeWrongProfile), expected_profile, *profile)));
  }
  out.profile = *profile;
  // From here on nothing is refused: an absent version reads "unknown", an absent library home
  // stays empty, temporary falls back to false and the cursor to 0.
  out.host_version = text_or(*welcome, "hostVersion", "unknown");
  out.library_home = welcome->string_at("libraryHome");
  const Json* temporary = welcome->find("temporary");
  out.temporary = temporary != nullptr && temporary->is_true();
  const Json* cursor = welcome->find("eventCursor");
  out.event_cursor = (cursor != nullptr ? cursor->as_u64() : std::nullopt).value_or(0);
  return out;
}

Result<EngineConnection, EngineClientError> engine_handshake(PipeConnection pipe,
                                                             const std::string& profile) {
  pipe.read_deadline = kRequestDeadline;
  KESTROM_TRY(desktop_frame_write(pipe, hello_frame(profile)));
  KESTROM_TRY_ASSIGN(const Json answer, desktop_frame_read(pipe));
  KESTROM_TRY_ASSIGN(EngineWelcome welcome, engine_welcome_check(answer, profile));
  // Request ids start at 1 on each connection. The pipe moves into the result only on success;
  // after a failure it is destroyed with this call, so a retry needs a new one.
  return EngineConnection{std::move(welcome), std::move(pipe), 1};
}

Result<Json, EngineClientError> engine_call(EngineConnection& connection, std::string_view method,
                                            Json params, std::chrono::milliseconds deadline) {
  // Parts are requested only from an engine that announced them, for a listed method, and when
  // params is an object that can hold the extra member. Otherwise the reply must fit in one frame.
  if (connection.welcome.has_capability("reply.parts") && params.is_object() &&
      std::find(kMethodsWithParts.begin(), kMethodsWithParts.end(), method) !=
          kMethodsWithParts.end()) {
    params.set("parts", Json::boolean(true));
  }
  // Advanced before the write, so a failed call uses up its id too. If its reply arrives late, the
  // next call finds an older id and refuses the frame instead of taking it for its own answer.
  const std::uint64_t id = connection.next_request_id++;
  connection.pipe.read_deadline = deadline;
  Json request = Json::object();
  request.set("id", Json::unsigned_integer(id));
  request.set("method", Json::string(std::string(method)));
  request.set("params", std::move(params));
  KESTROM_TRY(desktop_frame_write(connection.pipe, request));
  std::vector<Json> parts;
  // One budget for the whole reply, parts and final frame together, so many frames that are each
  // within the limit still cannot grow without bound.
  std::size_t budget = kReplyLimit;
  for (;;) {
    KESTROM_TRY_ASSIGN(Json frame, desktop_frame_read_within(connection.pipe, budget));
    // An event frame, or any frame without this id, ends the call: a call connection never
    // subscribes.
    const Json* frame_id = frame.find("id");
    if (frame_id == nullptr || frame_id->as_u64() != std::optional<std::uint64_t>(id)) {
      return unexpected(unexpected_answer(std::string(texts::kUnexpectedRequestId)));
    }
    if (const Json* part = frame.find("part"); part != nullptr && part->is_object()) {
      parts.push_back(*part);
      continue;
    }
    // An error ends the call even after parts have arrived, and those parts are dropped with it.
    if (const Json* error = frame.find("error"); error != nullptr && error->is_object()) {
      const Json* retryable = error->find("retryable");
      return unexpected(EngineClientError::host(text_or(*error, "code", "internal"),
                                                text_or(*error, "message", ""),
                                                retryable != nullptr && retryable->is_true()));
    }
    // Either sign of a split reply leads to the count check: parts without a final count, or a
    // count without parts, must not pass as a complete result.
    if (!parts.empty() || frame.find("parts") != nullptr) return reply_parts_gather(parts, frame);
    const Json* result = frame.find("result");
    // A reply without a result is a success that yields JSON null.
    return result != nullptr ? *result : Json();
  }
}

Result<Json, EngineClientError> engine_request(EngineConnection& connection,
                                               std::string_view method, Json params) {
  return engine_call(connection, method, std::move(params), kRequestDeadline);
}

Result<Json, EngineClientError> reply_parts_gather(const std::vector<Json>& parts,
                                                   const Json& final_frame) {
  const Json* count = final_frame.find("parts");
  // A missing or unreadable count reads as 0, so it matches only when no part came. Two parts
  // received against a count of 3 fail, because a list would be incomplete.
  const std::uint64_t expected = (count != nullptr ? count->as_u64() : std::nullopt).value_or(0);
  if (expected != parts.size()) {
    return unexpected(unexpected_answer(
        fmt::format(fmt::runtime(texts::kPartCountMismatch), expected, parts.size())));
  }
  const Json* result_member = final_frame.find("result");
  // The final frame supplies the skeleton: each list a part names must already be there as an
  // array, and the parts only append to it.
  Json result = result_member != nullptr ? *result_member : Json();
  for (const auto& part : parts) {
    auto list = part.string_at("list");
    if (!list || list->empty())
      return unexpected(unexpected_answer(std::string(texts::kPartMissingList)));
    // The list name is a JSON pointer with "." for "/": "sync.skills" is /sync/skills.
    Json* target = &result;
    std::size_t at = 0;
    // For "sync.skills" the first round takes "sync" (at 0, dot 4) and the second "skills" (at 5,
    // dot 11); at is then 12, past the size of 11, and the loop ends. The comparison includes
    // equality so that a trailing dot looks up an empty name instead of being ignored. A name that
    // is not found makes target null and stops the walk.
    while (target != nullptr && at <= list->size()) {
      std::size_t dot = list->find('.', at);
      if (dot == std::string::npos) dot = list->size();
      target = target->find(std::string_view(*list).substr(at, dot - at));
      at = dot + 1;
    }
    if (target == nullptr || !target->is_array()) {
      return unexpected(
          unexpected_answer(fmt::format(fmt::runtime(texts::kPartUnknownList), *list)));
    }
    const Json* items = part.find("items");
    if (items == nullptr || !items->is_array()) {
      return unexpected(unexpected_answer(std::string(texts::kPartItemsNotArray)));
    }
    // Appended in order of arrival, so several parts may continue the same list.
    for (const auto& item : items->as_array()) target->as_array().push_back(item);
  }
  return result;
}

}  // namespace kestrom::desktop
