// How the page and the shell talk. The shell injects `kBridgeScript` before the page's own
// script; it defines window.__KESTROM_SHELL__ with
//   invoke(command, args) → Promise: resolves with the command's JSON result, rejects with the
//                           bare failure text;
//   listen(event, handler) → Promise of an unlisten function; handler receives {event, payload}.
// A call reaches the shell as a message {cmd, args} to the handler "kestrom", and its answer comes
// back as the text of an envelope {"ok":true,"value":…} or {"ok":false,"error":"…"}. Events reach
// the page as a call of __KESTROM_SHELL__.dispatch(event, payload) that the shell evaluates.
#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"
#include "kestrom/contracts/result.hpp"

namespace kestrom::desktop::shell {

inline constexpr std::string_view kBridgeHandler = "kestrom";
extern const std::string_view kBridgeScript;

struct BridgeCall {
  std::string command;
  Json arguments;
};
// The message as JSON text; the refusal of one that is not {cmd: text, args?: object}.
Result<BridgeCall, std::string> bridge_call_read(std::string_view message_json);
std::string bridge_reply_value(std::string_view result_json);
std::string bridge_reply_error(std::string_view text);
std::string event_dispatch_script(std::string_view event, std::string_view payload_json);

}  // namespace kestrom::desktop::shell
