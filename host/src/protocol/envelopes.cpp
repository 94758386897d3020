// The request and reply envelopes of the pipe protocol, and replies sent in parts.
#include "kestrom/host/envelopes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "protocol/method_rows.hpp"
#include "protocol/prepared_status.hpp"
#include "protocol/texts.hpp"

namespace kestrom::host {
namespace json = contracts::json;
namespace texts = protocol_texts;

namespace {

constexpr std::string_view kPartClose = "]}}";

// "a.b" names member b of member a.
json::Value* reply_list_find(json::Value& result, std::string_view name) {
  json::Value* at = &result;
  while (at != nullptr) {
    const auto dot = name.find('.');
    at = at->find(name.substr(0, dot));
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  return at;
}

}  // namespace

RpcRequest rpc_request_from_value(const json::Value& frame) {
  RpcRequest out;
  if (const auto* id = frame.find("id")) out.id = *id;
  if (const auto* method = frame.find("method"); method != nullptr && method->is_string()) {
    out.method = method->as_string();
  }
  if (const auto* params = frame.find("params")) out.params = *params;
  return out;
}

json::Value rpc_reply(json::Value id, json::Value result) {
  json::Value out = json::Value::object();
  out.set("id", std::move(id));
  out.set("result", std::move(result));
  return out;
}

json::Value rpc_error_reply(json::Value id, const HostError& error) {
  json::Value out = json::Value::object();
  out.set("error", host_error_json(error));
  out.set("id", std::move(id));
  return out;
}

json::Value bad_frame_error(std::string_view message) {
  json::Value error = json::Value::object();
  error.set("code", json::Value::string(std::string(texts::kBadFrameCode)));
  error.set("message", json::Value::string(std::string(message)));
  json::Value out = json::Value::object();
  out.set("error", std::move(error));
  return out;
}

std::span<const std::string_view> reply_part_lists(std::string_view method) {
  const auto* row = methods::method_row(method);
  return row == nullptr ? methods::kNoLists : row->parts;
}

json::Value response_too_large(json::Value id, std::size_t bytes) {
  HostError error = host_error_owned_message(
      std::string(texts::kResponseTooLargeCode),
      fmt::format(fmt::runtime(texts::kResponseTooLarge), fmt::arg("bytes", bytes),
                  fmt::arg("limit", kFrameLimit)));
  error = host_error_with_detail(std::move(error), "bytes", json::Value::unsigned_integer(bytes));
  error =
      host_error_with_detail(std::move(error), "limit", json::Value::unsigned_integer(kFrameLimit));
  return rpc_error_reply(std::move(id), error);
}

namespace {

json::Value reply_id(const json::Value& reply) {
  const auto* id = reply.find("id");
  return id != nullptr ? *id : json::Value();
}

}  // namespace

Result<void, StreamError> reply_send(PipeConnection& connection, const json::Value& reply) {
  const std::string body = json::to_json(reply);
  if (body.size() > kFrameLimit) {
    return frame_write_json(connection, response_too_large(reply_id(reply), body.size()));
  }
  return frame_write_bytes(connection, body);
}

Result<void, StreamError> reply_send_clearing(PipeConnection& connection,
                                              const json::Value& reply) {
  std::string body = json::to_json(reply);
  Result<void, StreamError> outcome =
      body.size() > kFrameLimit
          ? frame_write_json(connection, response_too_large(reply_id(reply), body.size()))
          : frame_write_bytes(connection, body);
  secure_zero_bytes(body.data(), body.size());
  if (const auto probe = detail::frame_release_probe) probe(body);
  return outcome;
}

Result<void, StreamError> reply_parts_send(PipeConnection& connection, json::Value reply,
                                           std::span<const std::string_view> lists) {
  json::Value* result = reply.find("result");
  if (result == nullptr) return reply_send(connection, reply);
  const json::Value id = reply_id(reply);
  // One serialisation of the id, so every part and the final reply carry the same bytes.
  const std::string id_text = json::to_json(id);
  // The lists taken out of the reply, each with the opening of its parts. They are released
  // only when this function returns, after the last frame went out: freeing them is no work
  // the client waits for.
  struct TakenList {
    std::string prefix;
    json::Value::Array items;
  };
  std::vector<TakenList> taken;
  taken.reserve(lists.size());
  for (const auto name : lists) {
    json::Value* list = reply_list_find(*result, name);
    if (list == nullptr || !list->is_array()) continue;
    TakenList& took = taken.emplace_back();
    took.prefix = "{\"id\":" + id_text + ",\"part\":{\"list\":";
    json::write_json_string(took.prefix, name);
    took.prefix += ",\"items\":[";
    took.items = std::move(list->as_array());
    *list = json::Value::array();
  }
  // A reply too large sends nothing but the refusal. The first part is filled before anything
  // is decided: its items are measured as they are written. When it closes, the bounds of the
  // items not yet written, and of the final reply (whose "parts" member and any count in it
  // take fewer than 32 bytes), show whether any can be too large. When none can, each part goes
  // out as soon as it is closed, so the client reads it while the next one is written; else all
  // parts are held until the reply is measured. A reply that fits one part is never bounded.
  bool decided = false;
  bool send_each_part = false;
  // Whether no item from item `first` of list `list` on, and not the final reply, can be too
  // large.
  const auto rest_fits_frames = [&](std::size_t list, std::size_t first) {
    if (json::compact_json_size_bound(reply) + 32 > kFrameLimit) return false;
    for (; list < taken.size(); ++list, first = 0) {
      const TakenList& took = taken[list];
      if (took.prefix.size() + json::largest_compact_json_size_bound(took.items, first) +
              kPartClose.size() >
          kFrameLimit) {
        return false;
      }
    }
    return true;
  };
  // The parts go one after the other into the connection's write buffer, each behind room for
  // its length, so that they are held without an allocation of their own. Every item is written
  // straight into that buffer, by one writer whose stacks are kept.
  std::string& frames = connection.write_buffer();
  frames.clear();
  json::Writer writer(frames);
  std::vector<std::size_t> part_offsets;
  std::size_t parts_sent = 0;
  // Closes the part that holds [open_at, end) of the buffer, where the items written end before
  // item `next` of list `list`; when parts go out one by one, it is sent and leaves the buffer.
  const auto part_closed = [&](std::size_t open_at, std::size_t end, std::size_t list,
                               std::size_t next) -> Result<void, StreamError> {
    frame_header_write(frames.data() + open_at, end - open_at - kFrameHeaderBytes);
    if (!decided) {
      decided = true;
      send_each_part = rest_fits_frames(list, next);
    }
    if (!send_each_part) {
      part_offsets.push_back(open_at);
      return {};
    }
    ++parts_sent;
    // Not reached: every item and the fill limit keep a part within a frame.
    if (end - open_at - kFrameHeaderBytes > kFrameLimit) {
      frames.clear();
      return unexpected(
          StreamError::of_kind(StreamErrorKind::InvalidInput, std::string(texts::kFrameTooLarge)));
    }
    auto sent =
        connection.stream().write_all(std::string_view(frames.data() + open_at, end - open_at));
    if (!sent) {
      frames.clear();
      return sent;
    }
    frames.erase(0, end);
    return {};
  };
  for (std::size_t list = 0; list < taken.size(); ++list) {
    const std::string& prefix = taken[list].prefix;
    const json::Value::Array& items = taken[list].items;
    // Where the part being filled starts (its length bytes), and its count of items.
    std::size_t open_at = 0;
    std::size_t held = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      json::ask_ahead_of_element(items, i);
      if (held == 0) {
        open_at = frames.size();
        frames.append(kFrameHeaderBytes, '\0');
        frames += prefix;
      } else {
        frames += ',';
      }
      // The part's length before this item, without the comma that may precede it.
      const std::size_t item_at = frames.size();
      const std::size_t part_before =
          item_at - open_at - kFrameHeaderBytes - static_cast<std::size_t>(held > 0);
      writer.value(items[i]);
      const std::size_t item_bytes = frames.size() - item_at;
      // Only while parts are held: the bounds ruled it out otherwise.
      if (prefix.size() + item_bytes + kPartClose.size() > kFrameLimit) {
        frames.clear();
        return frame_write_json(connection, response_too_large(id, item_bytes));
      }
      if (held > 0 && part_before + item_bytes >= kPartFillLimit) {
        // The item starts the next part: its comma becomes the close of this part and the
        // opening of the next, moved in before its text.
        std::string between(kPartClose);
        const std::size_t end = item_at - 1 + between.size();
        between.append(kFrameHeaderBytes, '\0');
        between += prefix;
        frames.replace(item_at - 1, 1, between);
        KESTROM_TRY(part_closed(open_at, end, list, i + 1));
        // The next part now starts where this one ended, or at the start of the buffer when
        // this one went out.
        open_at = send_each_part ? 0 : end;
        held = 0;
      }
      ++held;
    }
    if (held > 0) {
      frames += kPartClose;
      KESTROM_TRY(part_closed(open_at, frames.size(), list + 1, 0));
    }
  }
  const std::size_t parts = send_each_part ? parts_sent : part_offsets.size();
  reply.set("parts", json::Value::unsigned_integer(parts));
  const std::string final_text = json::to_json(reply);
  if (send_each_part) return frame_write_bytes(connection, final_text);
  // Measured before any part goes out: a reply too large sends nothing but the refusal.
  if (final_text.size() > kFrameLimit) {
    frames.clear();
    return frame_write_json(connection, response_too_large(id, final_text.size()));
  }
  // A part longer than a frame ends the sending after the parts before it.
  std::size_t sendable = frames.size();
  for (std::size_t i = 0; i < part_offsets.size(); ++i) {
    const std::size_t end = i + 1 < part_offsets.size() ? part_offsets[i + 1] : frames.size();
    if (end - part_offsets[i] - kFrameHeaderBytes > kFrameLimit) {
      sendable = part_offsets[i];
      break;
    }
  }
  auto sent = connection.stream().write_all(std::string_view(frames.data(), sendable));
  const bool whole = sendable == frames.size();
  frames.clear();
  KESTROM_TRY(std::move(sent));
  if (!whole) {
    return unexpected(
        StreamError::of_kind(StreamErrorKind::InvalidInput, std::string(texts::kFrameTooLarge)));
  }
  return frame_write_bytes(connection, final_text);
}

Result<void, StreamError> prepared_status::reply_send(PipeConnection& connection,
                                                      const json::Value& id,
                                                      const json::Value& head,
                                                      const StatusSyncWritten& sync,
                                                      bool in_parts) {
  const std::string opening = "{\"id\":" + json::to_json(id);
  // The head without its closing brace, then the sync object and the closes.
  std::string head_text = json::to_json(head);
  head_text.pop_back();
  const std::string parts_member =
      in_parts ? ",\"parts\":" + std::to_string(sync.parts.size()) : std::string();
  // The reply is written from its pieces where they stand: the sync object's thousand items are
  // not copied into one text first.
  std::vector<std::string_view> pieces{opening, parts_member, ",\"result\":", head_text,
                                       head_text.size() > 1 ? ",\"sync\":" : "\"sync\":"};
  if (in_parts) {
    pieces.emplace_back(sync.lists_empty);
  } else {
    sync.whole_pieces(pieces);
  }
  pieces.emplace_back("}}");
  std::size_t final_size = 0;
  for (const std::string_view piece : pieces) final_size += piece.size();
  // Measured before anything is written: a reply too large sends nothing but the refusal.
  if (final_size > kFrameLimit) {
    return frame_write_json(connection, response_too_large(id, final_size));
  }
  if (in_parts) {
    // Every part behind its length, and out in as few writes as the stream takes.
    std::vector<std::array<char, kFrameHeaderBytes>> headers(sync.parts.size());
    std::vector<std::string_view> frames;
    for (std::size_t part = 0; part < sync.parts.size(); ++part) {
      frame_header_write(headers[part].data(), opening.size() + sync.part_tail_size(part));
      frames.emplace_back(headers[part].data(), headers[part].size());
      frames.emplace_back(opening);
      sync.part_tail_pieces(part, frames);
    }
    KESTROM_TRY(connection.stream().write_all_gathered(frames));
  }
  return frame_write_pieces(connection, pieces);
}

namespace {

// The list of `result` named `name`, where a part's items go.
Result<json::Value::Array*, HostError> reply_list_of_part(json::Value& result,
                                                          std::string_view name) {
  json::Value* list = reply_list_find(result, name);
  if (list == nullptr || !list->is_array())
    return unexpected(host_error(texts::kProtocolViolationCode, texts::kUnknownList));
  return &list->as_array();
}

// The parts are ours: their items move into the list instead of being copied.
void part_items_moved_into(json::Value::Array& into, json::Value::Array& from) {
  if (into.empty()) {
    into = std::move(from);
    return;
  }
  // At least doubled when it grows: room made for exactly each part's items moved every item
  // held so far once more for every part, which grows with the square of the list.
  if (into.capacity() - into.size() < from.size()) {
    into.reserve(std::max(into.size() + from.size(), 2 * into.capacity()));
  }
  for (auto& item : from) into.push_back(std::move(item));
}

}  // namespace

Result<json::Value, HostError> reply_parts_collect(std::vector<json::Value> parts,
                                                   json::Value final_reply) {
  KESTROM_TRY_ASSIGN(ReplyHoldingParts collected,
                     reply_parts_collect_holding(std::move(parts), {}, std::move(final_reply)));
  return std::move(collected.result);
}

Result<ReplyHoldingParts, HostError> reply_parts_collect_holding(std::vector<json::Value> parts,
                                                                 std::vector<HeldPart> held,
                                                                 json::Value final_reply) {
  std::uint64_t expected = 0;
  if (const auto* count = final_reply.find("parts")) expected = count->as_u64().value_or(0);
  if (expected != parts.size() + held.size())
    return unexpected(host_error(texts::kProtocolViolationCode, texts::kMissingParts));
  json::Value result;
  if (auto* found = final_reply.find("result")) result = std::move(*found);
  for (auto& part : parts) {
    const auto* list_name = part.find("list");
    const std::string name = list_name != nullptr && list_name->is_string()
                                 ? std::string(list_name->as_string())
                                 : std::string();
    KESTROM_TRY_ASSIGN(json::Value::Array* const into, reply_list_of_part(result, name));
    auto* items = part.find("items");
    if (items == nullptr || !items->is_array()) {
      return unexpected(host_error(texts::kProtocolViolationCode, texts::kMalformedPart));
    }
    part_items_moved_into(*into, items->as_array());
  }
  // A held part names a list the reply has, as every part does, before anything reads it.
  for (const HeldPart& part : held) KESTROM_TRY(reply_list_of_part(result, part.list));
  return ReplyHoldingParts{std::move(result), std::move(held)};
}

Result<void, HostError> held_parts_read_into(json::Value& result, std::vector<HeldPart> held) {
  for (HeldPart& part : held) {
    KESTROM_TRY_ASSIGN(json::Value::Array* const into, reply_list_of_part(result, part.list));
    // Checked as they came: a held part's items read as they would have in their frame.
    auto items = json::value_from_json(part.items);
    if (!items || !items->is_array()) {
      return unexpected(host_error(texts::kProtocolViolationCode, texts::kMalformedPart));
    }
    part_items_moved_into(*into, items->as_array());
  }
  return {};
}

}  // namespace kestrom::host
