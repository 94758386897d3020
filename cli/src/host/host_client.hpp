// The command line's road to a profile's host: the profile's location, connect-or-start (a
// temporary host when none answers), one request at a time with its reply parts joined, and the
// host's errors turned into the command's failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "front/command_output.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/host/frames.hpp"
#include "kestrom/host/library_listing.hpp"
#include "kestrom/host/profile.hpp"
#include "kestrom/platform/process.hpp"
#include "parse/command_line.hpp"

namespace kestrom::cli {

inline constexpr std::chrono::seconds kHostCallReadTimeout{900};
inline constexpr std::chrono::seconds kHostStartWait{10};

struct HostClient {
  std::string host_version;
  contracts::json::Value hello_answer;  // {"welcome": {...}}
  host::PipeConnection connection;
  std::uint64_t next_id = 1;
  // Connects again as this client was connected: to the profile's host of that moment.
  std::function<Result<HostClient, core::LibraryError>()> reconnect;
};

// Time and process starts of connect-or-start, so tests can run its whole wait at once and see
// every start it makes.
class HostStartSeams {
 public:
  virtual ~HostStartSeams() = default;
  virtual std::chrono::steady_clock::time_point now() const;
  // Waits `pause`, or less when the started host's signal comes (or its end shows) first.
  virtual void wait_for(std::chrono::milliseconds pause, platform::StartSignal& started) const;
  // Starts the program detached with standard error appended to `log`; failures are ignored.
  // The host signals once it listens; a start that failed gives a signal no longer pending.
  virtual platform::StartSignal host_spawn(const std::string& program,
                                           const std::vector<std::string>& arguments,
                                           const std::string& log) const;
};
const HostStartSeams& host_start_system_seams();

Result<host::ProfileLocation, core::LibraryError> resolve_profile_dir(
    const host::ProfileContext& context, const HostOptions& options);

Result<HostClient, core::LibraryError> connect_or_start_host(
    const host::ProfileContext& context, const HostOptions& options,
    const HostStartSeams& seams = host_start_system_seams());

// One request and its reply (parts joined); the host's error becomes the failure by its code.
Result<contracts::json::Value, core::LibraryError> host_call(HostClient& client,
                                                             std::string_view method,
                                                             contracts::json::Value params);
// The library listing as the host sent it: entries that came in parts are still compact, each
// made whole by `completer` (none when the reply came whole) as its reader reaches it.
struct ListingAsSent {
  contracts::json::Value listing;
  std::optional<host::ListingEntryCompleter> completer;
};
Result<ListingAsSent, core::LibraryError> host_call_listing_as_sent(HostClient& client,
                                                                    contracts::json::Value params);
Result<contracts::json::Value, core::LibraryError> read_host_reply(HostClient& client,
                                                                   std::uint64_t id,
                                                                   std::string_view method);
// A reply whose parts to some of its lists are still held as the text they came in: those lists
// are whole once `held_lists_read` ran.
struct ReplyWithHeldLists {
  contracts::json::Value reply;
  std::vector<host::HeldPart> held;
};
// `host_call`, with the parts to the lists named in `lists` held as they came: their items are
// checked, and read into values only when asked for.
Result<ReplyWithHeldLists, core::LibraryError> host_call_holding_lists(
    HostClient& client, std::string_view method, contracts::json::Value params,
    std::span<const std::string_view> lists);
// Makes the held lists whole in the reply.
Result<void, core::LibraryError> held_lists_read(ReplyWithHeldLists& reply);
// The failure a host error object gives, by the table of codes.
core::LibraryError host_error_to_cli(const HostClient& client, const contracts::json::Value& error,
                                     std::string_view method);

// The commands of this road.
Result<CommandOutput, core::LibraryError> run_serve(const CommandLine& line);
// The stream of `events` on a connected client; a host silent for `silence_limit` ends it with
// Busy.
inline constexpr std::chrono::seconds kEventsSilenceLimit{75};
Result<CommandOutput, core::LibraryError> run_events_on(HostClient& client, const CommandLine& line,
                                                        std::chrono::milliseconds silence_limit);
Result<CommandOutput, core::LibraryError> run_profile_library_home(
    const CommandLine& line, const std::optional<std::string>& folder);
// `rpc <method> [params]`: the third word parsed as the params (the empty object without one),
// one request, its result as it came; `rpc --list`: the methods the welcome announced.
Result<contracts::json::Value, core::LibraryError> rpc_params_parse(const CommandLine& line);
Result<CommandOutput, core::LibraryError> run_rpc_list(const HostClient& client);
Result<CommandOutput, core::LibraryError> run_rpc_call(HostClient& client, std::string_view method,
                                                       contracts::json::Value params);

}  // namespace kestrom::cli
