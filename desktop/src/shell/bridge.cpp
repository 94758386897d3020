/*
 * Carries calls and events between the page and the shell as JSON text. The page script posts a
 * command with its arguments, bridge_call_read validates that message, and one of the two reply
 * builders produces the text that settles the page's promise. Events travel the other way, as a
 * script that calls the dispatch function the page script installed.
 */
#include "shell/bridge.hpp"

namespace kestrom::desktop::shell {

// The first check makes a second run do nothing; redefining the frozen property would throw. A
// listener is stored under the id from the shell's reply, so events dispatched before that reply
// miss it. Unlistening removes the callback first, then tells the shell.
const std::string_view kBridgeScript = R"JS((() => {
  if (window.__KESTROM_SHELL__ || !window.webkit || !window.webkit.messageHandlers) return;
  const handler = window.webkit.messageHandlers.kestrom;
  const listeners = new Map();
  const call = (cmd, args) =>
    handler.postMessage({ cmd, args: args === undefined ? {} : args }).then((text) => {
      const reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw reply.error;
    });
  Object.defineProperty(window, "__KESTROM_SHELL__", {
    value: Object.freeze({
      invoke: call,
      listen(event, callback) {
        return call("plugin:event|listen", { event }).then((id) => {
          listeners.set(id, { event, callback });
          return () => {
            listeners.delete(id);
            return call("plugin:event|unlisten", { event, eventId: id });
          };
        });
      },
      dispatch(event, payload) {
        for (const entry of listeners.values()) {
          if (entry.event === event) entry.callback({ event, payload });
        }
      },
    }),
  });
})();)JS";

Result<BridgeCall, std::string> bridge_call_read(std::string_view message_json) {
  auto value = json_parse(message_json);
  if (!value) return unexpected(value.error());
  auto command = value->string_at("cmd");
  if (!command) return unexpected(std::string("the message names no command"));
  BridgeCall call{*command, Json::object()};
  // Missing and null arguments both leave the empty object in place, so a command always receives
  // an object.
  if (const Json* arguments = value->find("args"); arguments != nullptr && !arguments->is_null()) {
    if (!arguments->is_object()) return unexpected(std::string("the arguments are not an object"));
    call.arguments = *arguments;
  }
  return call;
}

// The result is inserted unquoted and must already be one complete JSON value: "null" gives
// {"ok":true,"value":null}.
std::string bridge_reply_value(std::string_view result_json) {
  return "{\"ok\":true,\"value\":" + std::string(result_json) + "}";
}

// Here the text is plain and gets quoted; the page throws it as a string.
std::string bridge_reply_error(std::string_view text) {
  return "{\"ok\":false,\"error\":" + json_write(Json::string(std::string(text))) + "}";
}

std::string event_dispatch_script(std::string_view event, std::string_view payload_json) {
  // Both are JSON, which is a JavaScript expression: nothing of the payload is spliced as code.
  return "window.__KESTROM_SHELL__&&window.__KESTROM_SHELL__.dispatch(" +
         json_write(Json::string(std::string(event))) + "," + std::string(payload_json) + ");";
}

}  // namespace kestrom::desktop::shell
