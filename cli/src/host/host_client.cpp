// Connect-or-start, host calls and the mapping of the host's error codes to the command's
// failure.
#include "host/host_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <variant>

#include "front/envelope_slots.hpp"
#include "host/texts.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/product.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/host/endpoint.hpp"
#include "kestrom/host/envelopes.hpp"
#include "kestrom/host/handshake.hpp"
#include "kestrom/host/host_error.hpp"
#include "kestrom/host/library_listing.hpp"
#include "kestrom/platform/process.hpp"
#include "kestrom/platform/socket.hpp"

namespace kestrom::cli {
namespace {

namespace texts = host_texts;
using contracts::json::Value;
using core::LibraryError;
using namespace std::chrono_literals;

LibraryError host_connection_error(const host::StreamError& error) {
  return LibraryError::busy(
      fmt::format(fmt::runtime(texts::kHostConnection), fmt::arg("error", error.message)));
}

std::string absolute_from_working_folder(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  auto here = platform::current_directory();
  if (!here) return std::string();
  return (std::filesystem::path(*here) / std::string(path)).lexically_normal().string();
}

using K = core::LibraryErrorKind;

LibraryError library_error_of_kind(K kind, std::string message) {
  switch (kind) {
    case K::Input:
      return LibraryError::input(std::move(message));
    case K::Conflict:
      return LibraryError::conflict(std::move(message));
    case K::NameTaken:
      return LibraryError::name_taken(std::move(message));
    case K::RecoveryRequired:
      return LibraryError::recovery_required(std::move(message));
    case K::Busy:
      return LibraryError::busy(std::move(message));
    case K::Unsupported:
      return LibraryError::unsupported(std::move(message));
    case K::IncompatibleState:
      return LibraryError::incompatible_state(std::move(message));
    case K::SignIn:
      return LibraryError::sign_in(std::move(message));
    default:
      return LibraryError::internal(std::move(message));
  }
}

std::string home_compare_form(std::string_view path) {
  // Compared component by component: "/a//b/" and "/a/b" are one folder.
  std::string normal = std::filesystem::path(std::string(path)).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

}  // namespace

std::chrono::steady_clock::time_point HostStartSeams::now() const {
  return std::chrono::steady_clock::now();
}
void HostStartSeams::wait_for(std::chrono::milliseconds pause,
                              platform::StartSignal& started) const {
  // A host that signalled (or ended) is connected to at once; one that never signals (an engine
  // of another build) is still found by the next try.
  if (!started.pending()) {
    std::this_thread::sleep_for(pause);
    return;
  }
  (void)platform::start_signal_wait(started, pause);
}
platform::StartSignal HostStartSeams::host_spawn(const std::string& program,
                                                 const std::vector<std::string>& arguments,
                                                 const std::string& log) const {
  auto spawned = platform::process_spawn_detached_signalling(program, arguments, log,
                                                             texts::kStartSignalVariable);
  if (!spawned) return platform::StartSignal();
  return std::move(spawned->signal);
}
const HostStartSeams& host_start_system_seams() {
  static const HostStartSeams seams;
  return seams;
}

Result<host::ProfileLocation, LibraryError> resolve_profile_dir(const host::ProfileContext& context,
                                                                const HostOptions& options) {
  if (!options.profile_dir) {
    auto folder = host::profile_dir_for_name(context, options.profile);
    if (!folder) return unexpected(LibraryError::input(folder.error().message));
    return host::profile_location_new(options.profile, std::move(*folder));
  }
  std::string folder = *options.profile_dir;
  if (folder.empty() || folder.front() != '/') {
    auto here = platform::current_directory();
    if (!here) return unexpected(LibraryError::internal(here.error().text()));
    folder = (std::filesystem::path(*here) / folder).lexically_normal().string();
  }
  // A folder given by path can be anything the person has: as with --state, only a profile folder,
  // an empty folder or nothing at all is used, and that is known before anything is written there.
  KESTROM_TRY_ASSIGN(const core::StateFolderKind found, core::profile_folder_inspect(folder));
  if (found == core::StateFolderKind::Absent && options.folder_use == ProfileFolderUse::ReadsOnly) {
    return unexpected(LibraryError::input(
        fmt::format(fmt::runtime(texts::kNoProfileFolder), fmt::arg("folder", folder))));
  }
  return host::profile_location_new(options.profile, std::move(folder));
}

Result<HostClient, LibraryError> connect_or_start_host(const host::ProfileContext& context,
                                                       const HostOptions& options,
                                                       const HostStartSeams& seams) {
  // 1 to 3: the profile, its record and the library home a host must serve.
  KESTROM_TRY_ASSIGN(const host::ProfileLocation location, resolve_profile_dir(context, options));
  // profile.json is read once, for its issuer and its library home.
  auto record = host::profile_record_load_or_create(context, location, options.issuer);
  if (!record) return unexpected(LibraryError::input(record.error().message));
  auto expected_home =
      host::profile_library_home_of(context, location, *record, options.library_home);
  if (!expected_home)
    return unexpected(LibraryError::incompatible_state(expected_home.error().message));
  // 4 and 5: what a start would run; its failure only prevents a start.
  auto self = platform::current_executable_path();
  if (!self) return unexpected(LibraryError::internal(self.error().text()));
  auto program = host::selected_engine_for_connect(location.folder, *self);
  // 6: a host is about to be started only when nobody holds host.lock.
  if (auto held = host::host_lock_is_held(location.folder); held && !*held) {
    if (auto checked = host::runtime_check_before_host_start(location.folder); !checked) {
      return unexpected(LibraryError::incompatible_state(checked.error().message));
    }
  }
  const std::string log = location.folder + "/" + std::string(texts::kHostLog);
  const auto failure_exit = [&](const host::StreamError& error) -> LibraryError {
    if (!program) return LibraryError::incompatible_state(program.error().message);
    return LibraryError::busy(fmt::format(fmt::runtime(texts::kCouldNotReach),
                                          fmt::arg("profile", location.name),
                                          fmt::arg("error", error.message), fmt::arg("log", log)));
  };
  auto endpoint = host::pipe_name_for_profile(context, location);
  if (!endpoint) return unexpected(failure_exit(endpoint.error()));

  // 9: connect, start once, wait.
  const auto deadline = seams.now() + kHostStartWait;
  auto pause = 10ms;
  bool lock_tried = false;
  std::optional<host::HostLock> start_guard;
  std::optional<host::PipeConnection> connection;
  platform::StartSignal started;
  Value answer;
  for (;;) {
    auto connected = host::pipe_connect(*endpoint);
    if (!connected && connected.error().kind == host::StreamErrorKind::Absent) {
      // A host started with another runtime folder (a service's XDG_RUNTIME_DIR seen from an ssh
      // or cron shell) listens elsewhere; the holder of host.lock recorded where.
      if (auto record = host::host_endpoint_record_of_holder(location.folder);
          record && record->socket != *endpoint) {
        if (auto recorded = host::pipe_connect(record->socket);
            recorded || recorded.error().kind != host::StreamErrorKind::Absent) {
          connected = std::move(recorded);
        }
      }
    }
    if (connected) {
      auto hello = host::host_client_handshake(*connected, texts::kClientName);
      if (hello) {
        answer = std::move(*hello);
        connection.emplace(std::move(*connected));
        break;
      }
      const auto kind = hello.error().kind;
      // A host that went away mid-handshake is as good as absent.
      if (kind != host::StreamErrorKind::UnexpectedEof && kind != host::StreamErrorKind::Os) {
        return unexpected(failure_exit(hello.error()));
      }
    } else if (connected.error().kind == host::StreamErrorKind::PermissionDenied) {
      return unexpected(failure_exit(connected.error()));
    }
    if (!lock_tried) {
      // Only the client that holds the start lock may start a host, and it keeps that lock for
      // the rest of its wait: of several clients that find no host at once, one starts it.
      auto starter = host::host_start_lock_try(location.folder);
      if (!starter) return unexpected(failure_exit(starter.error()));
      if (*starter) {
        auto lock = host::host_lock_acquire(location.folder);
        if (!lock) return unexpected(failure_exit(lock.error()));
        if (std::holds_alternative<host::HostLock>(*lock)) {
          // Released before the start: the started host takes it for its whole life.
          *lock = host::HostLockHeld{};
          lock_tried = true;
          start_guard = std::move(*starter);
          if (program) {
            std::vector<std::string> arguments = {"serve", "--temporary", "--profile",
                                                  location.name};
            if (options.profile_dir) {
              arguments.push_back("--profile-dir");
              arguments.push_back(absolute_from_working_folder(*options.profile_dir));
            }
            if (options.library_home) {
              arguments.push_back("--library-home");
              arguments.push_back(*expected_home);
            }
            started = seams.host_spawn(*program, arguments, log);
          }
        }
      }
    }
    if (seams.now() > deadline) {
      // A host that holds the lock and does not answer is named, so it can be dealt with.
      const auto holder = host::host_endpoint_record_of_holder(location.folder);
      return unexpected(failure_exit(host::StreamError::of_kind(
          host::StreamErrorKind::TimedOut,
          holder ? fmt::format(fmt::runtime(texts::kHostHoldsLockUnreachable),
                               fmt::arg("pid", holder->pid), fmt::arg("socket", holder->socket))
                 : std::string(texts::kNoHostBecameAvailable))));
    }
    seams.wait_for(pause, started);
    pause = std::min<std::chrono::milliseconds>(pause * 2, 200ms);
  }

  // 12 and 13: the host serves this profile and this library home.
  const Value& welcome = *answer.find("welcome");
  const Value* profile = welcome.find("profile");
  if (profile == nullptr || !profile->is_string() || profile->as_string() != location.name) {
    return unexpected(LibraryError::incompatible_state(std::string(texts::kOtherProfile)));
  }
  const Value* version = welcome.find("hostVersion");
  const std::string host_version = version != nullptr && version->is_string()
                                       ? std::string(version->as_string())
                                       : std::string(texts::kUnknownVersion);
  std::string host_home;
  if (const Value* home = welcome.find("libraryHome"); home != nullptr && home->is_string()) {
    host_home = home->as_string();
  } else {
    auto fallback = host::home_dir_resolve(context);
    if (!fallback) return unexpected(LibraryError::internal(fallback.error().message));
    host_home = *fallback;
  }
  if (home_compare_form(host_home) != home_compare_form(*expected_home)) {
    return unexpected(LibraryError::incompatible_state(
        fmt::format(fmt::runtime(texts::kOtherLibraryHome), fmt::arg("version", host_version),
                    fmt::arg("host_home", host_home), fmt::arg("expected", *expected_home))));
  }
  HostClient client{host_version, std::move(answer), std::move(*connection), 1, nullptr};
  client.reconnect = [context, options, &seams] {
    return connect_or_start_host(context, options, seams);
  };
  return client;
}

namespace {

// How a reply whose lists came in parts arrived.
enum class PartsArrival : std::uint8_t { Whole, CompactListing };

Result<ReplyWithHeldLists, LibraryError> read_host_reply_holding(
    HostClient& client, std::uint64_t id, std::string_view method,
    std::span<const std::string_view> lists);

Result<ReplyWithHeldLists, LibraryError> host_call_arrived(
    HostClient& client, std::string_view method, Value params, PartsArrival& arrival,
    std::span<const std::string_view> held_lists) {
  arrival = PartsArrival::Whole;
  std::uint64_t id = client.next_id++;
  // The status snapshot's and the library listing's long lists come in parts: a large library
  // does not fit one frame. The listing's parts carry its compact form, made whole on arrival.
  bool listing_in_parts = false;
  if (!host::reply_part_lists(method).empty() &&
      host::welcome_has_capability(client.hello_answer, "reply.parts") && params.is_object()) {
    const Value* parts = params.find("parts");
    if (parts == nullptr || parts->is_null()) {
      params.set("parts", Value::boolean(true));
      listing_in_parts = method == "library.list";
    }
  }
  if (auto set = client.connection.set_read_timeout(kHostCallReadTimeout); !set) {
    return unexpected(host_connection_error(set.error()));
  }
  Value request = Value::object();
  request.set("id", Value::unsigned_integer(id));
  request.set("method", Value::string(std::string(method)));
  request.set("params", std::move(params));
  const bool secret = host::method_carries_secret(method);
  const auto request_write = [&] {
    return secret ? host::frame_write_json_clearing(client.connection, request)
                  : host::frame_write_json(client.connection, request);
  };
  auto written = request_write();
  if (!written && platform::stream_error_is_peer_gone(written.error()) && client.reconnect) {
    // The host had stopped reading this connection (an engine switch drained it and went): it
    // never saw the request, which goes once more to the profile's host of now.
    KESTROM_TRY_ASSIGN(HostClient fresh, client.reconnect());
    client = std::move(fresh);
    id = client.next_id++;
    request.set("id", Value::unsigned_integer(id));
    written = request_write();
  }
  if (!written) return unexpected(host_connection_error(written.error()));
  auto reply = read_host_reply_holding(client, id, method, held_lists);
  if (reply && listing_in_parts) arrival = PartsArrival::CompactListing;
  return reply;
}

// The name of the list that `part` belongs to, when it is one of `lists`.
std::optional<std::string_view> held_list_of(const Value& part,
                                             std::span<const std::string_view> lists) {
  const Value* name = part.find("list");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  const auto found = std::find(lists.begin(), lists.end(), name->as_string());
  return found == lists.end() ? std::nullopt : std::optional<std::string_view>(*found);
}

Result<ReplyWithHeldLists, LibraryError> read_host_reply_holding(
    HostClient& client, std::uint64_t id, std::string_view method,
    std::span<const std::string_view> lists) {
  if (auto set = client.connection.set_read_timeout(kHostCallReadTimeout); !set) {
    return unexpected(host_connection_error(set.error()));
  }
  std::vector<Value> parts;
  std::vector<host::HeldPart> held;
  Value frame;
  for (;;) {
    auto read = host::frame_read_holding_parts(client.connection, id, lists);
    if (!read) return unexpected(host_connection_error(read.error()));
    if (auto* part = std::get_if<host::HeldPart>(&*read)) {
      held.push_back(std::move(*part));
      continue;
    }
    frame = std::move(std::get<Value>(*read));
    const Value* frame_id = frame.find("id");
    Value* part = frame.find("part");
    if (part != nullptr && frame_id != nullptr && frame_id->is_number() &&
        frame_id->as_u64() == std::optional<std::uint64_t>(id)) {
      // A part of a held list that came in another form is held too, as its items written
      // back, so that the list's parts keep the order they came in.
      const Value* items = part->find("items");
      if (auto list = held_list_of(*part, lists); list && items != nullptr && items->is_array()) {
        held.push_back(host::HeldPart{std::string(*list), contracts::json::to_json(*items)});
      } else {
        parts.push_back(std::move(*part));
      }
      continue;
    }
    break;
  }
  const Value* frame_id = frame.find("id");
  const Value* error = frame.find("error");
  // A refusal of the frame itself (one the host could not read, or a connection it has no room
  // for) carries no id: it answers this request all the same, and is given as what it says.
  const bool frame_refusal = error != nullptr && (frame_id == nullptr || frame_id->is_null());
  if (!frame_refusal && (frame_id == nullptr || !frame_id->is_number() ||
                         frame_id->as_u64() != std::optional<std::uint64_t>(id))) {
    return unexpected(LibraryError::internal(std::string(texts::kOutOfOrder)));
  }
  if (error != nullptr) {
    last_host_error_store(*error);
    return unexpected(host_error_to_cli(client, *error, method));
  }
  auto joined =
      host::reply_parts_collect_holding(std::move(parts), std::move(held), std::move(frame));
  if (!joined) return unexpected(LibraryError::internal(joined.error().message));
  return ReplyWithHeldLists{std::move(joined->result), std::move(joined->held)};
}

}  // namespace

Result<Value, LibraryError> host_call(HostClient& client, std::string_view method, Value params) {
  PartsArrival arrival;
  KESTROM_TRY_ASSIGN(ReplyWithHeldLists arrived,
                     host_call_arrived(client, method, std::move(params), arrival, {}));
  if (arrival == PartsArrival::CompactListing) host::library_list_parts_merge(arrived.reply);
  return std::move(arrived.reply);
}

Result<ReplyWithHeldLists, LibraryError> host_call_holding_lists(
    HostClient& client, std::string_view method, Value params,
    std::span<const std::string_view> lists) {
  PartsArrival arrival;
  return host_call_arrived(client, method, std::move(params), arrival, lists);
}

Result<void, LibraryError> held_lists_read(ReplyWithHeldLists& reply) {
  if (reply.held.empty()) return {};
  auto read = host::held_parts_read_into(reply.reply, std::exchange(reply.held, {}));
  if (!read) return unexpected(LibraryError::internal(read.error().message));
  return {};
}

Result<ListingAsSent, LibraryError> host_call_listing_as_sent(HostClient& client, Value params) {
  PartsArrival arrival;
  KESTROM_TRY_ASSIGN(ReplyWithHeldLists listing,
                     host_call_arrived(client, "library.list", std::move(params), arrival, {}));
  ListingAsSent sent{std::move(listing.reply), std::nullopt};
  // The same object test as the whole merge's: a listing that is no object is left as it is.
  if (arrival == PartsArrival::CompactListing && sent.listing.is_object()) {
    sent.completer.emplace(sent.listing);
  }
  return sent;
}

Result<Value, LibraryError> read_host_reply(HostClient& client, std::uint64_t id,
                                            std::string_view method) {
  KESTROM_TRY_ASSIGN(ReplyWithHeldLists reply, read_host_reply_holding(client, id, method, {}));
  return std::move(reply.reply);
}

namespace {

bool welcome_announces(const HostClient& client, std::string_view method) {
  const Value* welcome = client.hello_answer.find("welcome");
  const Value* methods = welcome != nullptr ? welcome->find("methods") : nullptr;
  if (methods == nullptr || !methods->is_array()) return false;
  const auto& names = methods->as_array();
  return std::any_of(names.begin(), names.end(), [&](const Value& name) {
    return name.is_string() && name.as_string() == method;
  });
}

}  // namespace

LibraryError host_error_to_cli(const HostClient& client, const Value& error,
                               std::string_view method) {
  const Value* code_value = error.find("code");
  const std::string code = code_value != nullptr && code_value->is_string()
                               ? std::string(code_value->as_string())
                               : "internal";
  const Value* message_value = error.find("message");
  std::string message = message_value != nullptr && message_value->is_string()
                            ? std::string(message_value->as_string())
                            : code;
  if (code == "unknown_method") {
    if (client.host_version != product::kVersion) {
      const Value* welcome = client.hello_answer.find("welcome");
      const Value* runtime = welcome != nullptr ? welcome->find("runtime") : nullptr;
      const Value* generation = runtime != nullptr ? runtime->find("generation") : nullptr;
      const bool retained = generation != nullptr && generation->is_number();
      const std::string detail =
          verbose_requested()
              ? fmt::format(fmt::runtime(texts::kVerboseDetail), fmt::arg("message", message))
              : std::string();
      message = fmt::format(
          fmt::runtime(texts::kOtherVersionUnknownMethod), fmt::arg("version", client.host_version),
          fmt::arg("ours", product::kVersion), fmt::arg("detail", detail),
          fmt::arg("hint", retained ? texts::kRetainedEngineHint : texts::kHandOverHint));
    } else {
      // The list would name it again: a method this version announces but does not serve yet.
      message = fmt::format(
          fmt::runtime(welcome_announces(client, method) ? texts::kMethodNotInThisVersion
                                                         : texts::kSameVersionUnknownMethod),
          fmt::arg("method", method));
    }
  }
  const Value* retryable_value = error.find("retryable");
  const bool retryable =
      retryable_value != nullptr && retryable_value->is_bool() && retryable_value->as_bool();
  if (const auto kind = host::library_error_kind_of_code(code)) {
    return library_error_of_kind(*kind, std::move(message));
  }
  if (retryable) return LibraryError::busy(std::move(message));
  return LibraryError::internal(fmt::format(fmt::runtime(texts::kCodeInParentheses),
                                            fmt::arg("message", message), fmt::arg("code", code)));
}

}  // namespace kestrom::cli
