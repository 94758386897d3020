// The installation owner record and the lifecycle's client of a profile's host.
#include "kestrom/lifecycle/owner.hpp"

#include <fmt/format.h>

#include <optional>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/host/endpoint.hpp"
#include "kestrom/host/handshake.hpp"
#include "kestrom/lifecycle/service.hpp"
#include "kestrom/platform/access.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/private_files.hpp"
#include "texts.hpp"

namespace kestrom::lifecycle {
namespace {

namespace texts = lifecycle_texts;
using contracts::json::Value;
using core::LibraryError;

constexpr std::uint64_t kOwnerReadLimit = 64 * 1024;
// Set on the connection before the handshake, so it covers that read and the later read of a stop
// reply.
constexpr std::chrono::seconds kServiceReadDeadline{5};
constexpr std::string_view kServiceClient = "service";

// Adds a slash only when the folder lacks one. An empty folder gives the bare file name, relative
// to the working folder.
std::string owner_path(std::string_view folder) {
  std::string path(folder);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  return path + std::string(kOwnerRecordFile);
}

// A missing member and one of another type both come back as nullopt, so callers treat them alike.
std::optional<std::string> string_member(const Value& object, std::string_view name) {
  const Value* v = object.find(name);
  return v != nullptr && v->is_string() ? std::optional<std::string>(v->as_string()) : std::nullopt;
}

// Keeps the open connection together with the handshake reply, so host_request_stop can go on
// talking while the probes read just the reply.
struct ServiceConnection {
  host::PipeConnection connection;
  Value reply;
};

// Every failure on the way, from a missing folder to a refused handshake, becomes nullopt: callers
// learn that no host could be reached, not why.
std::optional<ServiceConnection> host_connect_as_service(const host::ProfileLocation& location) {
  // No folder, no host: the pipe name is never computed, so nothing is created.
  if (!platform::path_is_folder_following(location.folder)) return std::nullopt;
  const host::ProfileContext context;
  auto endpoint = host::pipe_name_for_profile(context, location);
  if (!endpoint) return std::nullopt;
  auto connection = host::pipe_connect(*endpoint);
  if (!connection) return std::nullopt;
  // Must precede the handshake: a process that accepts the connection but sends nothing would
  // otherwise hold the caller without this limit.
  if (!connection->set_read_timeout(kServiceReadDeadline)) return std::nullopt;
  auto reply = host::host_client_handshake(*connection, kServiceClient);
  if (!reply) return std::nullopt;
  return ServiceConnection{std::move(*connection), std::move(*reply)};
}

}  // namespace

// The same owner gives the same text, which matters because write_file_if_changed compares bytes
// to decide whether to write. The member names and schema 1 must agree with
// installation_owner_read.
std::string installation_owner_text(const InstallationOwner& owner) {
  Value record = Value::object();
  record.set("channel", Value::string(owner.channel));
  record.set("executable", Value::string(owner.executable));
  record.set("recordedBy", Value::string(owner.recorded_by));
  record.set("schema", Value::unsigned_integer(1));
  record.set("service", Value::string(owner.service));
  return contracts::json::to_json_indented(record) + "\n";
}

// All or nothing: an unreadable file, broken JSON, another schema or one missing string gives
// nullopt, so a caller does not see a half-filled owner. Members it does not know are ignored.
std::optional<InstallationOwner> installation_owner_read(std::string_view profile_folder) {
  auto file = platform::path_read_file_limited(owner_path(profile_folder), kOwnerReadLimit);
  if (!file) return std::nullopt;
  auto parsed = contracts::json::value_from_json(file->bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Value* schema = parsed->find("schema");
  // The number is compared as text, so the schema must be written as 1; the string "1" fails the
  // type test before it.
  if (schema == nullptr || !schema->is_number() || schema->number() != "1") return std::nullopt;
  const auto channel = string_member(*parsed, "channel");
  const auto executable = string_member(*parsed, "executable");
  const auto service = string_member(*parsed, "service");
  const auto recorded_by = string_member(*parsed, "recordedBy");
  if (!channel || !executable || !service || !recorded_by) return std::nullopt;
  return InstallationOwner{*channel, *executable, *service, *recorded_by};
}

Result<void, LibraryError> installation_owner_write(std::string_view profile_folder,
                                                    const InstallationOwner& owner) {
  // The folder is created here, ahead of the write, because write_file_if_changed would otherwise
  // make it as an ordinary folder. Access is restricted only on a folder this call created; the
  // access of an existing one is left alone.
  if (!platform::path_is_folder_following(profile_folder)) {
    if (auto made = platform::private_directories_create(profile_folder); !made) {
      return unexpected(LibraryError::internal(fmt::format(
          fmt::runtime(texts::kCreateStateFolder), fmt::arg("error", made.error().message()))));
    }
    if (auto restricted = platform::restrict_access_to_user(profile_folder); !restricted) {
      return unexpected(core::library_error_from_platform(restricted.error()));
    }
  }
  // Whether the file really changed is dropped here: an identical record already in place counts
  // as success.
  KESTROM_TRY(write_file_if_changed(owner_path(profile_folder), installation_owner_text(owner)));
  return {};
}

// Removing a record that does not exist succeeds, so the call can be repeated.
Result<void, LibraryError> installation_owner_remove(std::string_view profile_folder) {
  KESTROM_TRY(remove_file_if_exists(owner_path(profile_folder)));
  return {};
}

// Each member is optional. One that is absent or of the wrong type leaves the probe's default in
// place and does not fail the whole probe.
HostProbe host_probe_from_welcome(const Value& welcome) {
  HostProbe probe;
  if (const Value* pid = welcome.find("hostPid"); pid != nullptr && pid->is_number()) {
    if (auto value = pid->as_u64()) probe.host_pid = static_cast<std::uint32_t>(*value);
  }
  if (const Value* temporary = welcome.find("temporary"); temporary && temporary->is_bool()) {
    probe.temporary = temporary->as_bool();
  }
  if (const Value* runtime = welcome.find("runtime"); runtime && runtime->is_object()) {
    if (const auto managed = string_member(*runtime, "managedBy")) {
      // Only the exact text "service" counts; another manager's name sets this to false.
      probe.managed_by_service = *managed == "service";
    }
  }
  return probe;
}

// nullopt means no host completed the handshake. A host that answered without a "welcome" member
// still gives a probe, so the two cases stay distinct.
std::optional<HostProbe> host_probe(const host::ProfileLocation& location) {
  auto connected = host_connect_as_service(location);
  if (!connected) return std::nullopt;
  const Value* welcome = connected->reply.find("welcome");
  return host_probe_from_welcome(welcome != nullptr ? *welcome : Value());
}

std::optional<Value> host_welcome_fetch(const host::ProfileLocation& location) {
  auto connected = host_connect_as_service(location);
  if (!connected) return std::nullopt;
  const Value* welcome = connected->reply.find("welcome");
  return welcome != nullptr ? *welcome : Value();
}

// True means the host answered that it is stopping, not that it has gone; host_lock_release_wait
// is the way to wait for its lock to be released. False covers an unreachable host, a failed
// exchange and a reply without "stopping": true.
bool host_request_stop(const host::ProfileLocation& location) {
  auto connected = host_connect_as_service(location);
  if (!connected) return false;
  // Free objects are written in key order, which is the request's own: id, method, params.
  Value request = Value::object();
  request.set("id", Value::unsigned_integer(1));
  request.set("method", Value::string(std::string(texts::kServiceStopMethod)));
  request.set("params", Value::object());
  if (!lifecycle_frame_write(connected->connection, request)) return false;
  auto reply = lifecycle_frame_read(connected->connection);
  // A failed read proves nothing about the host's state: the request was already sent, so the host
  // may be stopping even though this returns false.
  if (!reply) return false;
  const Value* result = reply->find("result");
  if (result == nullptr || !result->is_object()) return false;
  const Value* stopping = result->find("stopping");
  return stopping != nullptr && stopping->is_bool() && stopping->as_bool();
}

Result<void, host::StreamError> lifecycle_frame_write(host::PipeConnection& connection,
                                                      const Value& value) {
  return host::frame_write_json(connection, value);
}

Result<Value, host::StreamError> lifecycle_frame_read(host::PipeConnection& connection) {
  return host::frame_read(connection);
}

}  // namespace kestrom::lifecycle
