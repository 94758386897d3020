// `kestrom events`: subscribes to the host's events and writes each frame as one JSON line.
#include <fmt/format.h>

#include "host/host_client.hpp"
#include "host/texts.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/host/endpoint.hpp"
#include "output/terminal_output.hpp"

namespace kestrom::cli {
namespace {

using contracts::json::Value;
using core::LibraryError;

}  // namespace

// The setup calls and the stream share one connection, so both calls must have their replies
// before the loop starts reading frames. A failed call returns before anything is written.
Result<CommandOutput, LibraryError> run_events_on(HostClient& client, const CommandLine& line,
                                                  std::chrono::milliseconds silence_limit) {
  if (line.schedule) {
    Value enabled = Value::object();
    enabled.set("enabled", Value::boolean(true));
    KESTROM_TRY(host_call(client, "scheduler.set", std::move(enabled)));
  }
  // Without a cursor to resume from, this stays a default Value and is still sent as "since".
  Value since;
  if (line.since) {
    since = Value::object();
    since.set("cursor", Value::unsigned_integer(line.since->cursor));
    since.set("session", Value::string(line.since->session));
  }
  Value params = Value::object();
  params.set("since", std::move(since));
  KESTROM_TRY_ASSIGN(Value subscribed, host_call(client, "events.subscribe", std::move(params)));
  Value first = Value::object();
  // Copied, not moved: the same reply is returned as the command's value at the end.
  first.set("subscribed", subscribed);
  write_json_output(contracts::json::to_json(first) + "\n");
  // Looked at between frames only, so a closed output is noticed after the next write, not during
  // a read.
  while (!stdout_failed()) {
    // host_call leaves its own 900 second limit on the connection, so the shorter one has to be
    // set after the calls.
    if (auto set = client.connection.set_read_timeout(silence_limit); !set) break;
    auto frame = host::frame_read(client.connection);
    if (!frame) {
      // The host closed the stream (it stopped): the end of the events, not a failure.
      if (frame.error().kind == host::StreamErrorKind::UnexpectedEof) break;
      return unexpected(LibraryError::busy(fmt::format(fmt::runtime(host_texts::kHostConnection),
                                                       fmt::arg("error", frame.error().message))));
    }
    write_json_output(contracts::json::to_json(*frame) + "\n");
  }
  // The text is empty because every line has already been written.
  return CommandOutput{std::string(), std::move(subscribed)};
}

}  // namespace kestrom::cli
