// Request and answer envelopes: {"id","method","params"} in, {"id","result"} or
// {"error","id"} out, and the reply parts that carry the long lists of a large result.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/host/frames.hpp"
#include "kestrom/host/host_error.hpp"

namespace kestrom::host {

inline constexpr std::size_t kPartFillLimit = 262'141;

struct RpcRequest {
  contracts::json::Value id;      // null when the request had none
  std::string method;             // empty when missing or not a string
  contracts::json::Value params;  // as sent; absent reads as null
};
RpcRequest rpc_request_from_value(const contracts::json::Value& frame);

contracts::json::Value rpc_reply(contracts::json::Value id, contracts::json::Value result);
contracts::json::Value rpc_error_reply(contracts::json::Value id, const HostError& error);

// The answer to a frame that could not be read: {"error":{"code":"bad_frame","message":…}}, with
// no id, retryable or source, since no request exists yet.
contracts::json::Value bad_frame_error(std::string_view message);

// The lists of each method that may travel in parts, in sending order.
std::span<const std::string_view> reply_part_lists(std::string_view method);

contracts::json::Value response_too_large(contracts::json::Value id, std::size_t bytes);
Result<void, StreamError> reply_send(PipeConnection& connection,
                                     const contracts::json::Value& reply);
// For the answers of methods that carry secrets (`method_carries_secret`): the serialised bytes
// are zeroed after the write.
Result<void, StreamError> reply_send_clearing(PipeConnection& connection,
                                              const contracts::json::Value& reply);
Result<void, StreamError> reply_parts_send(PipeConnection& connection, contracts::json::Value reply,
                                           std::span<const std::string_view> lists);
// Client side: puts the parts' items back into the final reply's result, which is moved out of
// the reply, not copied; parts that do not fit the reply are a "protocol_violation" of the host.
Result<contracts::json::Value, HostError> reply_parts_collect(
    std::vector<contracts::json::Value> parts, contracts::json::Value final_reply);
// The same with parts held as text (`frame_read_holding_parts`), in the order they came, which
// count among the parts and stay held beside the result.
struct ReplyHoldingParts {
  contracts::json::Value result;
  std::vector<HeldPart> held;
};
Result<ReplyHoldingParts, HostError> reply_parts_collect_holding(
    std::vector<contracts::json::Value> parts, std::vector<HeldPart> held,
    contracts::json::Value final_reply);
// Reads held parts' items into the lists of `result` they belong to, after the items there.
Result<void, HostError> held_parts_read_into(contracts::json::Value& result,
                                             std::vector<HeldPart> held);

}  // namespace kestrom::host
