// The runtime commands: the read-only ones (status, identity, inspect), which neither start a
// host nor send it a request; select; and the handover that switch, return and ensure share.
//
// Order of a handover, so that at every moment one engine alone works on the profile's state:
//  1. The candidate is checked against the stored state before any host is asked anything.
//  2. The running host drains and holds its engine ("runtime.handover.begin"); it refuses work
//     from then on.
//  3. Under config.lock the host is seen still holding, and the selection is written against the
//     generation the caller saw. A failure up to here cancels the hold: nothing changed.
//  4. The old host stops ("runtime.handover.finish") and its host.lock comes free; only then
//     does a new host start, so the two never serve the profile together.
//  5. The host that answers must run the written selection; from step 3 on a failure reports the
//     switch as recorded and unconfirmed, never as undone.
#include "runtime/runtime_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <thread>
#include <variant>

#include "kestrom/contracts/clock.hpp"
#include "kestrom/contracts/random.hpp"

#include "dispatch/dispatcher.hpp"
#include "front/envelope_slots.hpp"
#include "host/host_client.hpp"
#include "host/texts.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/product.hpp"
#include "kestrom/host/endpoint.hpp"
#include "kestrom/host/handshake.hpp"
#include "kestrom/lifecycle/environment.hpp"
#include "kestrom/lifecycle/owner.hpp"
#include "kestrom/lifecycle/runner.hpp"
#include "kestrom/lifecycle/service.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/process.hpp"
#include "kestrom/platform/terminal.hpp"
#include "output/terminal_output.hpp"
#include "runtime/handover.hpp"
#include "runtime/texts.hpp"

namespace kestrom::cli {
namespace {

namespace texts = runtime_texts;
using contracts::json::Value;
using core::LibraryError;

// How long profile_host_reach goes on trying while the profile is locked, and the pause between
// tries. The time is tested after a failed try, so at least one connection is attempted, and a
// slow try can end later than ten seconds.
constexpr auto kReachDeadline = std::chrono::seconds(10);
constexpr auto kReachPause = std::chrono::milliseconds(100);
// A reached host answers a handover's requests only once its work has drained (up to 120 s).
constexpr auto kReachedReadDeadline = std::chrono::seconds(150);
// Under config.lock a host that holds the profile must answer quickly, or it counts as started.
constexpr auto kCommitHandshakeDeadline = std::chrono::seconds(5);
// How long the service manager may take over one operation.
constexpr auto kServiceManagerWait = std::chrono::seconds(15);

// The result points into `object` and is valid only while that value lives unchanged. Null stands
// for a missing name and also for a value that is not an object, so replies of unknown shape can
// be walked without a test at each step.
const Value* member(const Value& object, std::string_view name) {
  return object.is_object() ? object.find(name) : nullptr;
}

// The view refers to the text held by `object`, which has to outlive it. A member of another type
// reads as absent: a version given as the number 3 yields nullopt.
std::optional<std::string_view> text_member(const Value& object, std::string_view name) {
  const Value* value = member(object, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

// Returns a copy, unlike `member`, so calls can be nested on temporaries such as the `welcome`
// part of an answer. A missing member and an explicit null come out alike.
Value member_or_null(const Value& object, std::string_view name) {
  const Value* value = member(object, name);
  return value != nullptr ? *value : Value();
}

// The positional word after the command's two words.
std::string executable_argument(const CommandLine& line) {
  return line.words.size() > 2 ? line.words[2] : std::string();
}

// The set is iterated in sorted order, so the same formats give the same array on each call.
Value format_array(const std::set<std::string>& formats) {
  Value::Array names;
  for (const auto& name : formats) names.push_back(Value::string(name));
  return Value::array(std::move(names));
}

// Both the engine id and the generation have to match. The same engine can be selected again, so a
// host that serves it under generation 4 does not confirm generation 5. The record of a legacy
// host has no `runtimeId` and therefore confirms nothing.
bool host_is_confirmed(const std::optional<host::RuntimeSelection>& selection,
                       const Value& running) {
  if (!selection || running.is_null()) return false;
  const auto id = text_member(running, "runtimeId");
  const Value* generation = member(running, "generation");
  return id && *id == selection->selected.runtime_id && generation != nullptr &&
         generation->as_u64() == std::optional<std::uint64_t>(selection->generation);
}

// Accepts decimal digits with at most one "+" in front. "7" and "+7" give 7, while "", "+", "-7"
// and "7-rc" give nothing, and so does a number too large for 64 bits, which from_chars reports as
// an error.
std::optional<std::uint64_t> release_part(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), number);
  if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return number;
}

}  // namespace

// The id comes from a call that can fail, and an identity without it is not returned: callers use
// `runtimeId` to recognise this engine.
Result<Value, LibraryError> engine_identity_json() {
  Value identity = host::build_info_json();
  auto runtime_id = host::runtime_id_current();
  if (!runtime_id) return unexpected(LibraryError::internal(runtime_id.error().message));
  identity.set("runtimeId", Value::string(*runtime_id));
  return identity;
}

// The identity may come from another engine or from a host, so missing members get a fallback
// instead of an error: an unknown version shows as "?", and an absent commit leaves no gap. A
// commit is cut to 12 characters; a shorter one is shown whole.
std::string engine_identity_text(const Value& identity) {
  const auto commit = text_member(identity, "commit");
  const Value* dirty = member(identity, "dirty");
  const auto id = text_member(identity, "runtimeId");
  return fmt::format(
      fmt::runtime(texts::kIdentityLine),
      fmt::arg("version", text_member(identity, "version").value_or("?")),
      fmt::arg("channel", text_member(identity, "channel").value_or(texts::kUnspecifiedChannel)),
      fmt::arg("commit", commit ? " " + std::string(commit->substr(0, 12)) : std::string()),
      fmt::arg("dirty", dirty != nullptr && dirty->is_bool() && dirty->as_bool()
                            ? texts::kModified
                            : std::string_view()),
      // "sha256:" and 12 hexadecimal digits.
      fmt::arg("id", id ? id->substr(0, 19) : std::string_view()));
}

// Gives the three numbers of a release, or nothing for a build that cannot be ranked: one that is
// modified or does not say, one on the dev or edge channel, or one whose version is not three
// numbers. A missing channel is no obstacle.
std::optional<std::array<std::uint64_t, 3>> build_release_version(const Value& identity) {
  const Value* dirty = member(identity, "dirty");
  if (dirty == nullptr || !dirty->is_bool() || dirty->as_bool()) return std::nullopt;
  const auto channel = text_member(identity, "channel");
  if (channel && (*channel == "dev" || *channel == "edge")) return std::nullopt;
  const auto version = text_member(identity, "version");
  if (!version) return std::nullopt;
  std::array<std::uint64_t, 3> parts{};
  std::string_view rest = *version;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t dot = rest.find('.');
    const bool last = i + 1 == parts.size();
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    const auto part = release_part(rest.substr(0, dot));
    if (!part) return std::nullopt;
    parts[i] = *part;
    rest = last ? std::string_view() : rest.substr(dot + 1);
  }
  return parts;
}

// False also covers builds that cannot be compared, so it does not mean that `b` is the newer one.
// The two sides are read differently: `a` has to state that it is unmodified, while silence on
// that point is accepted for `b`.
bool build_is_newer(const Value& a, const Value& b) {
  // A build that does not say whether it is modified is taken as clean.
  Value b_clean = b;
  // Works on the copy, so the caller's value stays as it was. Only a missing or null `dirty` is
  // filled in; an explicit true remains and makes `b` impossible to rank.
  if (b_clean.is_object()) {
    const Value* dirty = b_clean.find("dirty");
    if (dirty == nullptr || dirty->is_null()) b_clean.set("dirty", Value::boolean(false));
  }
  const auto newer = build_release_version(a);
  const auto older = build_release_version(b_clean);
  if (!newer || !older) return false;
  // Arrays compare from the first element on and as numbers, so 1.10.0 is newer than 1.9.9.
  if (*newer != *older) return *newer > *older;
  // The same release: only a stable build of the same commit is newer than an unlabelled one.
  const auto commit = text_member(a, "commit");
  const Value* b_channel = member(b, "channel");
  // With equal numbers, `a` has to name a commit, share it with `b` and be stable, while `b` has
  // no channel. Two stable builds of one commit are not newer than each other in either direction,
  // so neither replaces the other.
  return commit && member_or_null(a, "commit") == member_or_null(b, "commit") &&
         text_member(a, "channel") == std::optional<std::string_view>("stable") &&
         (b_channel == nullptr || b_channel->is_null());
}

// Each line depends on its own member of the report, so one text can hold several of them. A
// member that is missing or of another type adds nothing.
std::string compatibility_report_text(const Value& identity, const Value& report) {
  std::string text = engine_identity_text(identity) + "\n";
  const Value* compatible = member(report, "compatible");
  if (compatible != nullptr && compatible->is_bool() && compatible->as_bool()) {
    text += texts::kCompatibleLine;
  }
  const Value* back = member(report, "returnAfterSwitch");
  const Value* back_compatible = back != nullptr ? member(*back, "compatible") : nullptr;
  // The warning needs an explicit false. A report that does not speak about the way back adds no
  // line.
  if (back_compatible != nullptr && back_compatible->is_bool() && !back_compatible->as_bool()) {
    text += texts::kOneWayLine;
  }
  const Value* reasons = member(report, "reasons");
  if (reasons != nullptr && reasons->is_array()) {
    for (const auto& reason : reasons->as_array()) {
      text += fmt::format(fmt::runtime(texts::kNotCompatibleLine),
                          fmt::arg("message", text_member(reason, "message").value_or("?")));
    }
  }
  return text;
}

// Turns a handshake answer into the record that status, select and the handover show and compare.
// A host with the "runtime" capability describes its engine and generation; an older one gets
// `legacy` and its version instead. `pid` is in both forms.
Value running_host_json(const Value& answer) {
  const Value* found = member(answer, "welcome");
  const Value welcome = found != nullptr ? *found : Value();
  Value record = Value::object();
  if (host::welcome_has_capability(answer, "runtime")) {
    const Value engine = member_or_null(welcome, "engine");
    const Value runtime = member_or_null(welcome, "runtime");
    record.set("admission", member_or_null(runtime, "admission"));
    record.set("engine", engine);
    record.set("generation", member_or_null(runtime, "generation"));
    record.set("managedBy", member_or_null(runtime, "managedBy"));
    record.set("pid", member_or_null(welcome, "hostPid"));
    record.set("runtimeId", member_or_null(engine, "runtimeId"));
  } else {
    record.set("hostVersion", member_or_null(welcome, "hostVersion"));
    record.set("legacy", Value::boolean(true));
    record.set("pid", member_or_null(welcome, "hostPid"));
  }
  return record;
}

// Three outcomes: an empty optional for no host, a host that answered with its connection still
// open, or an error. The lock is looked at again before each try, so a host that exits during the
// wait comes out as no host and not as busy.
Result<std::optional<ReachedHost>, LibraryError> profile_host_reach(
    const host::ProfileContext& context, const host::ProfileLocation& location) {
  const auto deadline = std::chrono::steady_clock::now() + kReachDeadline;
  for (;;) {
    // A lock that cannot be tried counts as free: nothing is served from a folder we cannot lock.
    auto held = host::host_lock_is_held(location.folder);
    if (!held || !*held) return std::optional<ReachedHost>();
    auto endpoint = host::pipe_name_for_profile(context, location);
    if (!endpoint) return unexpected(LibraryError::internal(endpoint.error().message));
    // The read deadline is set before the handshake and stays on the connection, which a handover
    // goes on to use for its requests. A connection whose deadline cannot be set counts as a
    // failed try and is repeated after the pause.
    if (auto connection = host::pipe_connect(*endpoint);
        connection && connection->set_read_timeout(kReachedReadDeadline)) {
      if (auto answer = host::host_client_handshake(*connection, texts::kClientName)) {
        return std::optional<ReachedHost>(ReachedHost{std::move(*connection), std::move(*answer)});
      }
    }
    // A host that is starting or stopping holds the lock before it answers.
    if (std::chrono::steady_clock::now() >= deadline) {
      return unexpected(LibraryError::busy(std::string(texts::kHostDoesNotAnswer)));
    }
    std::this_thread::sleep_for(kReachPause);
  }
}

// Needs neither a profile nor a host, so nothing of the command line is read.
Result<CommandOutput, LibraryError> run_runtime_identity(const CommandLine&) {
  KESTROM_TRY_ASSIGN(Value identity, engine_identity_json());
  std::string text = engine_identity_text(identity) + "\n";
  return CommandOutput{std::move(text), std::move(identity)};
}

// The selection, the host and the recorded formats are read one after another without config.lock.
// A switch that completes between the first two reads can therefore show up once as a host that
// does not confirm the selection.
Result<CommandOutput, LibraryError> run_runtime_status(const CommandLine& line) {
  HostOptions options = host_options_from_command(line);
  options.folder_use = ProfileFolderUse::ReadsOnly;
  const host::ProfileContext context;
  KESTROM_TRY_ASSIGN(const host::ProfileLocation location, resolve_profile_dir(context, options));
  auto selection = host::runtime_selection_load(location.folder);
  if (!selection) return unexpected(LibraryError::incompatible_state(selection.error().message));
  KESTROM_TRY_ASSIGN(auto reached, profile_host_reach(context, location));
  // The handshake is all this command needs of the host: the connection closes here.
  const Value running = reached ? running_host_json(reached->answer) : Value();
  reached.reset();
  auto formats = host::recorded_formats_load(location.folder);
  if (!formats) return unexpected(LibraryError::incompatible_state(formats.error().message));
  const bool confirmed = host_is_confirmed(*selection, running);

  std::string text;
  if (*selection) {
    const auto& chosen = **selection;
    // A selection recorded without a build description is shown by its bare engine id.
    text =
        fmt::format(fmt::runtime(texts::kSelectedLine), fmt::arg("generation", chosen.generation),
                    fmt::arg("engine", chosen.selected.build.is_null()
                                           ? chosen.selected.runtime_id
                                           : engine_identity_text(chosen.selected.build)));
  } else {
    text = texts::kNoSelectionLine;
  }
  if (running.is_null()) {
    text += texts::kRunningNoHost;
  } else if (const Value* legacy = running.find("legacy"); legacy != nullptr) {
    text += fmt::format(fmt::runtime(texts::kRunningLegacy),
                        fmt::arg("version", text_member(running, "hostVersion").value_or("?")));
  } else {
    // The suffix needs a selection that the host does not confirm. Without any selection there is
    // nothing the host could differ from.
    text += fmt::format(
        fmt::runtime(texts::kRunningLine),
        fmt::arg("engine", engine_identity_text(member_or_null(running, "engine"))),
        fmt::arg("suffix", *selection && !confirmed ? texts::kNotSelectedYet : std::string_view()));
  }

  Value value = Value::object();
  value.set("confirmed", Value::boolean(confirmed));
  value.set("recordedFormats", format_array(*formats));
  // The way back can be described only when a selection exists and names an earlier engine.
  // Otherwise the member is present and null, so its name can be relied on.
  value.set("returnPath", *selection && (*selection)->previous
                              ? host::runtime_status_build(location.folder, *(*selection)->previous)
                              : Value());
  value.set("running", running);
  value.set("selection", *selection ? host::runtime_selection_to_json(**selection) : Value());
  return CommandOutput{std::move(text), std::move(value)};
}

// Probes the given executable where it lies and copies nothing into the profile, unlike
// engine_install_checked. An engine that turns out incompatible is still a success of this
// command: the report is the answer.
Result<CommandOutput, LibraryError> run_runtime_inspect(const CommandLine& line) {
  HostOptions options = host_options_from_command(line);
  options.folder_use = ProfileFolderUse::ReadsOnly;
  const host::ProfileContext context;
  KESTROM_TRY_ASSIGN(const host::ProfileLocation location, resolve_profile_dir(context, options));
  auto identity = host::engine_probe(context, executable_argument(line), host::ProbeLimits{});
  if (!identity) return unexpected(LibraryError::unsupported(identity.error().message));
  auto report = host::engine_compatibility_report(location.folder, *identity);
  if (!report) return unexpected(LibraryError::incompatible_state(report.error().message));
  std::string text = compatibility_report_text(*identity, *report);
  return CommandOutput{std::move(text), std::move(*report)};
}

namespace {

// What the profile's host must be while config.lock is held for a commit.
struct NoHost {};
// A running host is accepted if it runs this very engine, and so is no host at all. `select` uses
// this rule, as choosing the engine that already serves needs no handover.
struct SameEngine {
  std::string runtime_id;
};
// The host on this connection must say it has stopped taking work.
struct Drained {
  // Borrowed from the handover. It has to be the connection on which the drain was requested, and
  // it has to stay open until the commit returns.
  host::PipeConnection* connection = nullptr;
};
using RunningHostRule = std::variant<NoHost, SameEngine, Drained>;

// The report is the one made under the same lock as the write, so `select` shows the report its
// selection was accepted on.
struct Committed {
  host::RuntimeSelection selection;
  Value report;
};

}  // namespace

// The build description is taken from the copy and stored in the copy's record. The compatibility
// checks that follow judge `build`, so they speak about the file that will be selected.
Result<host::EngineRecord, LibraryError> engine_install_checked(
    const host::ProfileContext& context, const host::ProfileLocation& location,
    std::string_view executable) {
  auto installed =
      host::engine_install_into_runtime(location.folder, executable, contracts::system_random());
  if (!installed) return unexpected(LibraryError::input(installed.error().message));
  auto identity = host::engine_probe(context, installed->executable, host::ProbeLimits{});
  if (!identity) return unexpected(LibraryError::unsupported(identity.error().message));
  installed->build = std::move(*identity);
  return std::move(*installed);
}

namespace {

// Runs while runtime_selection_commit holds config.lock. The Drained rule asks the host over the
// connection that is already open. The other two look at host.lock first, and a free lock
// satisfies both.
Result<void, LibraryError> running_host_rule_check(const host::ProfileContext& context,
                                                   const host::ProfileLocation& location,
                                                   const RunningHostRule& rule) {
  if (const auto* drained = std::get_if<Drained>(&rule)) {
    KESTROM_TRY_ASSIGN(const Value status, host_request_direct(*drained->connection,
                                                               "runtime.status", Value::object()));
    // Missing members turn into null, which is not the text "drained". A reply of unknown shape
    // therefore counts as a host that has taken up work again, and the selection is not written.
    const Value admission = member_or_null(member_or_null(status, "running"), "admission");
    if (!admission.is_string() || admission.as_string() != "drained") {
      return unexpected(LibraryError::busy(std::string(texts::kHostResumed)));
    }
    return {};
  }
  auto held = host::host_lock_is_held(location.folder);
  // Unlike in profile_host_reach, a lock that cannot be tried is an error here: taking it for free
  // would let the selection change under a host that may be running.
  if (!held) return unexpected(LibraryError::internal(held.error().message));
  if (!*held) return {};
  const auto* same = std::get_if<SameEngine>(&rule);
  if (same == nullptr)
    return unexpected(LibraryError::conflict(std::string(texts::kHostStartedMeanwhile)));
  // One try, where profile_host_reach would repeat for ten seconds, because config.lock is held
  // for as long as this takes.
  std::optional<Value> answer;
  if (auto endpoint = host::pipe_name_for_profile(context, location)) {
    if (auto connection = host::pipe_connect(*endpoint);
        connection && connection->set_read_timeout(kCommitHandshakeDeadline)) {
      if (auto hello = host::host_client_handshake(*connection, texts::kClientName)) {
        answer = std::move(*hello);
      }
    }
  }
  if (!answer) return unexpected(LibraryError::conflict(std::string(texts::kHostStartedMeanwhile)));
  // Tested before the engine id. An older host may not name an engine at all and would otherwise
  // be reported as a different engine instead of as one that cannot hand over.
  if (!host::welcome_has_capability(*answer, "runtime.handover")) {
    const Value welcome = member_or_null(*answer, "welcome");
    return unexpected(LibraryError::conflict(
        fmt::format(fmt::runtime(texts::kOlderHostCannotHandOver),
                    fmt::arg("version", text_member(welcome, "hostVersion").value_or("?")))));
  }
  const Value engine = member_or_null(member_or_null(*answer, "welcome"), "engine");
  if (text_member(engine, "runtimeId") != std::optional<std::string_view>(same->runtime_id)) {
    return unexpected(LibraryError::conflict(std::string(texts::kAnotherEngineServes)));
  }
  return {};
}

// The reasons gate: a pinned selection takes no reason at all; one that follows installed
// updates lets a forward migration through.
bool reasons_pass(const Value& report, host::FollowInstalled follow) {
  // A report without a list of reasons does not pass, while an empty list passes under either
  // rule. With FollowInstalled::Yes a list holding only the migration code passes; the same list
  // with one other code is refused.
  const Value* reasons = member(report, "reasons");
  if (reasons == nullptr || !reasons->is_array()) return false;
  for (const auto& reason : reasons->as_array()) {
    if (follow == host::FollowInstalled::No) return false;
    if (text_member(reason, "code") != std::optional<std::string_view>(texts::kMigrationRequired)) {
      return false;
    }
  }
  return true;
}

// The trailing breaks and spaces are dropped because the text becomes an error message. The
// handover also turns line breaks into "; ", which would otherwise be left dangling at the end.
std::string report_refusal_text(const Value& identity, const Value& report) {
  std::string text = compatibility_report_text(identity, report);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Under config.lock, held only here: the host is checked once more, then the candidate against
// the stored state, then the selection is written against the generation the caller saw.
Result<Committed, LibraryError> runtime_selection_commit(const host::ProfileContext& context,
                                                         const host::ProfileLocation& location,
                                                         const host::EngineRecord& candidate,
                                                         std::uint64_t expected_generation,
                                                         const RunningHostRule& rule,
                                                         host::FollowInstalled follow) {
  // Held until the function returns, so the look at the host, the report and the write form one
  // step for anyone else who takes this lock. When it cannot be had, the failure is reported as
  // busy.
  auto lock = host::config_lock_acquire(location.folder, context.config_lock_wait);
  if (!lock) return unexpected(LibraryError::busy(lock.error().message));
  KESTROM_TRY(running_host_rule_check(context, location, rule));
  // Made anew even when the handover has already made one, because the stored state may have
  // changed before the lock was taken. Only this report describes the state the selection is
  // written over.
  auto report = host::engine_compatibility_report(location.folder, candidate.build);
  if (!report) return unexpected(LibraryError::incompatible_state(report.error().message));
  if (!reasons_pass(*report, follow)) {
    return unexpected(
        LibraryError::incompatible_state(report_refusal_text(candidate.build, *report)));
  }
  auto written = host::runtime_selection_write(location.folder, expected_generation, candidate,
                                               follow, contracts::system_clock());
  if (!written) {
    // A changed generation is a conflict the caller can act on, so the current number is named: if
    // the caller expected 4 and another command has written 5 since, the message says 5. Other
    // write errors are reported as an incompatible state.
    if (const auto* mismatch = std::get_if<host::GenerationMismatch>(&written.error())) {
      return unexpected(LibraryError::conflict(fmt::format(
          fmt::runtime(texts::kSelectionChanged), fmt::arg("generation", mismatch->current))));
    }
    return unexpected(
        LibraryError::incompatible_state(std::get<host::ProfileError>(written.error()).message));
  }
  return Committed{std::move(*written), std::move(*report)};
}

}  // namespace

// Fixes the rule and the follow mode and drops the report, since its caller needs to know only
// whether the commit went through.
Result<void, LibraryError> runtime_selection_commit_for_serve(const host::ProfileContext& context,
                                                              const host::ProfileLocation& location,
                                                              const host::EngineRecord& candidate,
                                                              std::uint64_t expected_generation) {
  KESTROM_TRY(runtime_selection_commit(context, location, candidate, expected_generation, NoHost{},
                                       host::FollowInstalled::Yes));
  return {};
}

// Pins an engine without a handover. It is refused while a host with another engine runs, which is
// a case for the switch. Unlike the switch and the return it also works on a profile that has no
// selection yet.
Result<CommandOutput, LibraryError> run_runtime_select(const CommandLine& line) {
  const HostOptions options = host_options_from_command(line);
  const host::ProfileContext context;
  KESTROM_TRY_ASSIGN(const host::ProfileLocation location, resolve_profile_dir(context, options));
  // The profile's record comes first: an engine copied into a folder without one would make the
  // folder look like someone else's files to every later command.
  if (auto made = host::profile_config_load_or_create(context, location, options.issuer); !made) {
    return unexpected(LibraryError::input(made.error().message));
  }
  KESTROM_TRY_ASSIGN(const host::EngineRecord candidate,
                     engine_install_checked(context, location, executable_argument(line)));
  KESTROM_TRY(service_registration_check(options, location));
  auto selection = host::runtime_selection_load(location.folder);
  if (!selection) return unexpected(LibraryError::incompatible_state(selection.error().message));
  // A generation given by the caller wins over the stored one, so a script can have its change
  // refused if someone else was faster. With neither, 0 is expected.
  const std::uint64_t expected =
      line.expect_generation.value_or(host::selection_generation(*selection).value_or(0));
  KESTROM_TRY_ASSIGN(
      Committed committed,
      runtime_selection_commit(context, location, candidate, expected,
                               SameEngine{candidate.runtime_id}, host::FollowInstalled::No));
  // The selection is written: a host that cannot be reached now leaves it unconfirmed, which is
  // what the answer says, rather than a failure that hides the change.
  Value running;
  if (auto reached = profile_host_reach(context, location); reached && *reached) {
    running = running_host_json((*reached)->answer);
  }
  const std::optional<host::RuntimeSelection> written(committed.selection);
  const bool confirmed = host_is_confirmed(written, running);
  // The order of the tests matters: an absent host is also unconfirmed, so it has to be told apart
  // before the last case, which is a host that answered without matching the written selection.
  const std::string_view state = confirmed           ? texts::kServingNow
                                 : running.is_null() ? texts::kServesFromNextStart
                                                     : texts::kOlderGeneration;
  std::string text =
      fmt::format(fmt::runtime(texts::kSelectedLineDone),
                  fmt::arg("engine", engine_identity_text(committed.selection.selected.build)),
                  fmt::arg("generation", committed.selection.generation), fmt::arg("state", state));
  Value value = Value::object();
  value.set("compatibility", std::move(committed.report));
  value.set("confirmed", Value::boolean(confirmed));
  // Without a running host there is nothing to restart, as the selection takes effect at the next
  // start. A restart is called for when a host answered and does not confirm the selection.
  value.set("restartRequired", Value::boolean(!running.is_null() && !confirmed));
  value.set("running", running);
  value.set("selection", host::runtime_selection_to_json(committed.selection));
  return CommandOutput{std::move(text), std::move(value)};
}

namespace {

constexpr auto kWaitDefault = std::chrono::seconds(30);
constexpr std::uint64_t kWaitLongest = 300;
constexpr auto kLockPoll = std::chrono::milliseconds(100);
constexpr auto kServiceHostPoll = std::chrono::milliseconds(200);
constexpr std::size_t kAnswerLimit = 4096;

// No value: 30 s; 0 counts as 1 s; 300 s at most.
std::chrono::seconds switch_wait(const std::optional<std::uint64_t>& seconds) {
  if (!seconds) return kWaitDefault;
  // Clamped while still unsigned, before the conversion to seconds. A huge value such as the
  // largest 64-bit number becomes 300 and cannot turn negative in the signed duration.
  return std::chrono::seconds(std::clamp<std::uint64_t>(*seconds, 1, kWaitLongest));
}

std::string kind_words(const LibraryError& error) {
  // Has no default label, so compilers that warn about unhandled enumerators can point at a kind
  // added later. The return after the switch covers a value outside the enumeration.
  switch (error.kind()) {
    case core::LibraryErrorKind::Input:
    case core::LibraryErrorKind::Refused:
      return "invalid input";
    case core::LibraryErrorKind::Conflict:
      return "review is stale";
    case core::LibraryErrorKind::NameTaken:
      return "name taken";
    case core::LibraryErrorKind::RecoveryRequired:
      return "recovery required";
    case core::LibraryErrorKind::Busy:
      return "busy";
    case core::LibraryErrorKind::Unsupported:
      return "unsupported";
    case core::LibraryErrorKind::IncompatibleState:
      return "incompatible state";
    case core::LibraryErrorKind::SignIn:
      return "sign-in required";
    case core::LibraryErrorKind::Internal:
      return "internal error";
  }
  return "internal error";
}

// A reason of an unconfirmed switch that names a failure: "{kind}: {message}" inside it.
std::string failure_reason(std::string_view reason, const LibraryError& error) {
  return fmt::format(fmt::runtime(reason), fmt::arg("kind", kind_words(error)),
                     fmt::arg("message", error.message()));
}

// The selection stays written: the caller's program sees it as what was recorded.
LibraryError handover_unconfirmed_error(const host::ProfileLocation& location,
                                        const host::RuntimeSelection& selection,
                                        const Value& previous, std::string reason) {
  // Besides building the error, this stores the selection as a recorded change. It may be called
  // only after the commit; earlier it would report a selection that was not written. `previous` is
  // null when no host was running before.
  Value recorded = Value::object();
  recorded.set("confirmed", Value::boolean(false));
  recorded.set("previous", previous);
  recorded.set("selection", host::runtime_selection_to_json(selection));
  recorded_change_store(std::move(recorded));
  return LibraryError::busy(fmt::format(
      fmt::runtime(texts::kSwitchUnconfirmed), fmt::arg("id", selection.selected.runtime_id),
      fmt::arg("generation", selection.generation), fmt::arg("reason", reason),
      fmt::arg("log", (std::filesystem::path(location.folder) / texts::kHostLog).string())));
}

// A reason without a text message is skipped together with its separator: "a", a reason without
// message, and "b" give "a; b". A value that is not an array gives an empty text.
std::string reason_messages(const Value& reasons) {
  std::string joined;
  if (!reasons.is_array()) return joined;
  for (const auto& reason : reasons.as_array()) {
    const auto message = text_member(reason, "message");
    if (!message) continue;
    if (!joined.empty()) joined += "; ";
    joined += std::string(*message);
  }
  return joined;
}

// The profile's background service as its platform's manager sees it, for this executable.
struct ServiceLook {
  lifecycle::LifecycleEnv env;
  lifecycle::SystemCommandRunner runner;
  std::optional<std::string> profile_folder;  // only a folder given with --profile-dir
  // Declared after `env` and `runner`, from which its context is made, and so destroyed before
  // them.
  std::unique_ptr<lifecycle::ServiceBackend> backend;
  lifecycle::ServiceStatus status;
};

// The context goes out through the parameter because the backend is made from it. Callers declare
// it before the look, so it is destroyed after the backend. The look is allocated on the heap,
// which keeps `env` and `runner` at the same address when it is handed to the caller.
Result<std::unique_ptr<ServiceLook>, LibraryError> service_look(
    const HostOptions& options, const host::ProfileLocation& location,
    std::unique_ptr<lifecycle::LifecycleContext>& context) {
  auto look = std::make_unique<ServiceLook>();
  KESTROM_TRY_ASSIGN(look->env, lifecycle::lifecycle_env_from_process());
  auto self = platform::current_executable_start_path();
  if (!self) return unexpected(LibraryError::internal(self.error().text()));
  if (options.profile_dir) look->profile_folder = location.folder;
  KESTROM_TRY_ASSIGN(
      const lifecycle::LifecycleProfile profile,
      lifecycle::lifecycle_profile_new(location.name, *self, look->profile_folder, look->env.os));
  context = std::make_unique<lifecycle::LifecycleContext>(
      lifecycle::LifecycleContext{look->runner, look->env, kServiceManagerWait});
  look->backend = lifecycle::service_backend_for(*context);
  KESTROM_TRY_ASSIGN(look->status, look->backend->status(profile));
  return look;
}

// The executable an installed service starts, when that file is still there.
std::optional<std::string> service_executable_present(const ServiceLook& look) {
  // All three must hold: installed, an executable on record, and that file present. The callers
  // read the absence differently: service_registration_check lets it pass, while
  // service_restart_registered fails because it has nothing to start.
  if (!look.status.installed || !look.status.executable) return std::nullopt;
  if (!platform::path_exists(*look.status.executable)) return std::nullopt;
  return look.status.executable;
}

// The service is started with the executable it is registered with, which hands the profile on
// to the selected engine itself.
Result<void, LibraryError> service_restart_registered(const HostOptions& options,
                                                      const host::ProfileLocation& location) {
  std::unique_ptr<lifecycle::LifecycleContext> context;
  KESTROM_TRY_ASSIGN(const auto look, service_look(options, location, context));
  const auto registered = service_executable_present(*look);
  if (!registered) {
    return unexpected(LibraryError::busy(std::string(texts::kServiceRegistrationGone)));
  }
  // The profile is built again here because service_look builds its own from the running
  // executable, which can be a different file from the one the service is registered with.
  KESTROM_TRY_ASSIGN(const lifecycle::LifecycleProfile profile,
                     lifecycle::lifecycle_profile_new(location.name, *registered,
                                                      look->profile_folder, look->env.os));
  return look->backend->start(profile, look->status);
}

}  // namespace

// Passes when no owner of the installation can be read, when the service has no executable in
// place, or when that executable answers the engine probe. A failed probe is taken as the sign of
// an engine that does not know about selection.
Result<void, LibraryError> service_registration_check(const HostOptions& options,
                                                      const host::ProfileLocation& location) {
  // Only an installation that set up the service is asked about it.
  if (!lifecycle::installation_owner_read(location.folder)) return {};
  std::unique_ptr<lifecycle::LifecycleContext> context;
  KESTROM_TRY_ASSIGN(const auto look, service_look(options, location, context));
  const auto executable = service_executable_present(*look);
  if (!executable) return {};
  const host::ProfileContext profile_context;
  if (host::engine_probe(profile_context, *executable, host::ProbeLimits{})) return {};
  return unexpected(LibraryError::conflict(fmt::format(
      fmt::runtime(texts::kServiceIgnoresSelection),
      fmt::arg("executable", lifecycle::display_path_home_relative(look->env, *executable)))));
}

// Sends one request and waits for one frame. The id can be fixed because the next request on a
// connection is sent only after this call has returned. A failed write or read is reported as
// busy.
Result<Value, LibraryError> host_request_direct(host::PipeConnection& connection,
                                                std::string_view method, Value params) {
  Value request = Value::object();
  request.set("id", Value::unsigned_integer(1));
  request.set("method", Value::string(std::string(method)));
  request.set("params", std::move(params));
  const auto connection_error = [](const host::StreamError& error) {
    return LibraryError::busy(
        fmt::format(fmt::runtime(host_texts::kHostConnection), fmt::arg("error", error.message)));
  };
  if (auto written = host::frame_write_json(connection, request); !written) {
    return unexpected(connection_error(written.error()));
  }
  auto reply = host::frame_read(connection);
  if (!reply) return unexpected(connection_error(reply.error()));
  if (const Value* error = member(*reply, "error"); error != nullptr) {
    // The whole error is stored before it is cut down to a message and a kind, since its other
    // members would be lost here.
    last_host_error_store(*error);
    std::string message(text_member(*error, "message").value_or(texts::kHostRefused));
    const Value* retryable = member(*error, "retryable");
    // Only an explicit true counts as retryable. A missing or differently typed member makes the
    // failure an internal error.
    if (retryable != nullptr && retryable->is_bool() && retryable->as_bool()) {
      return unexpected(LibraryError::busy(std::move(message)));
    }
    return unexpected(LibraryError::internal(std::move(message)));
  }
  return member_or_null(*reply, "result");
}

// Reads the handshake answer itself, whereas host_is_confirmed works on the record made by
// running_host_json. The generation is tested for being a number before it is read as one, so an
// answer without it gives false.
bool host_runs_engine_at_generation(const Value& answer, std::string_view runtime_id,
                                    std::uint64_t generation) {
  const Value welcome = member_or_null(answer, "welcome");
  const Value engine_generation = member_or_null(member_or_null(welcome, "runtime"), "generation");
  return text_member(member_or_null(welcome, "engine"), "runtimeId") ==
             std::optional<std::string_view>(runtime_id) &&
         engine_generation.is_number() &&
         engine_generation.as_u64() == std::optional<std::uint64_t>(generation);
}

// The commit divides this function. Before it, failures are returned as ordinary errors. After it,
// each failure goes through handover_unconfirmed_error, because the new selection is already
// written. A step added later has to keep to this, or its error would hide a change that was made.
Result<CommandOutput, LibraryError> runtime_handover_run(const host::ProfileContext& context,
                                                         const HostOptions& options,
                                                         const host::ProfileLocation& location,
                                                         const host::EngineRecord& candidate,
                                                         std::uint64_t expected_generation,
                                                         const HandoverAsk& ask) {
  // 1. A service that ignores the selection would start its own engine after the switch.
  KESTROM_TRY(service_registration_check(options, location));
  // 2.-4. The candidate against the stored state, and the way back.
  auto report = host::engine_compatibility_report(location.folder, candidate.build);
  if (!report) return unexpected(LibraryError::incompatible_state(report.error().message));
  // This first gate spares the running host: an engine that cannot work with the stored state is
  // refused before any drain begins. The commit repeats the test under the lock.
  if (!reasons_pass(*report, ask.follow)) {
    // One line: the report's lines joined with "; ".
    std::string joined;
    // The text has no trailing line break, so separators appear only between lines: "a", a break
    // and "b" become "a; b".
    for (const char c : report_refusal_text(candidate.build, *report)) {
      if (c == '\n') {
        joined += "; ";
      } else {
        joined += c;
      }
    }
    return unexpected(LibraryError::incompatible_state(std::move(joined)));
  }
  const Value back = member_or_null(*report, "returnAfterSwitch");
  const Value back_compatible = member_or_null(back, "compatible");
  // Stops only on an explicit false. When the report says nothing about the way back, the handover
  // goes on, and a caller who asked for one way skips the test altogether.
  if (ask.one_way == OneWay::No && back_compatible.is_bool() && !back_compatible.as_bool()) {
    return unexpected(LibraryError::conflict(
        fmt::format(fmt::runtime(texts::kReturnBlocked),
                    fmt::arg("reasons", reason_messages(member_or_null(back, "reasons"))))));
  }
  // 5.-10. The old host, if any, hands over.
  const auto wait = switch_wait(ask.wait_seconds);
  KESTROM_TRY_ASSIGN(auto reached, profile_host_reach(context, location));
  Value previous;
  host::RuntimeSelection selection;
  if (!reached) {
    // A host may start after the look above. The NoHost rule then finds host.lock held and refuses
    // with a conflict, so the selection does not change under that host.
    KESTROM_TRY_ASSIGN(Committed committed,
                       runtime_selection_commit(context, location, candidate, expected_generation,
                                                NoHost{}, ask.follow));
    selection = std::move(committed.selection);
  } else {
    // Tested before the first handover request, so a host without this capability is left working
    // as it was.
    if (!host::welcome_has_capability(reached->answer, "runtime.handover")) {
      return unexpected(LibraryError::conflict(fmt::format(
          fmt::runtime(texts::kOlderHostCannotHandOver),
          fmt::arg("version", text_member(member_or_null(reached->answer, "welcome"), "hostVersion")
                                  .value_or("?")))));
    }
    // Requests on this connection wait up to its read deadline: a drain takes up to 120 s.
    host::PipeConnection& old_host = reached->connection;
    // Once this succeeds the old host refuses work, and the only exit before the commit succeeds
    // is the failed commit, which cancels the hold. A new early return between the two would have
    // to cancel as well.
    KESTROM_TRY_ASSIGN(const Value begun,
                       host_request_direct(old_host, "runtime.handover.begin", Value::object()));
    previous = running_host_json(reached->answer);
    // Holds the id from the begin reply and goes with whichever request ends the hold: cancel
    // after a failed commit, finish after a successful one.
    Value handover = Value::object();
    handover.set("handoverId",
                 Value::string(std::string(text_member(begun, "handoverId").value_or(""))));
    auto committed = runtime_selection_commit(context, location, candidate, expected_generation,
                                              Drained{&old_host}, ask.follow);
    if (!committed) {
      (void)host_request_direct(old_host, "runtime.handover.cancel", handover);
      return unexpected(std::move(committed.error()));
    }
    selection = std::move(committed->selection);
    // From here the selection stays written: a failure says the switch is unconfirmed.
    (void)host_request_direct(old_host, "runtime.handover.finish", handover);
    // Empty when the welcome named no pid. The comparison with the lock's holder then never
    // applies, and only a free lock ends the wait before the deadline.
    const std::optional<std::int64_t> old_pid = member_or_null(previous, "pid").as_i64();
    // Starts after the finish request has returned, so the time spent draining is not counted. The
    // wait for a service's new host below gets a deadline of its own: with the default that is 30
    // s for each of the two.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto held = host::host_lock_is_held(location.folder);
      if (!held || !*held) break;
      // A client that found no host between two looks may have started the selected engine
      // already: host.lock is then held by a host that recorded another pid, and the old one is
      // gone. Until the new host records itself, the record still names the old one.
      if (const auto holder = host::host_endpoint_record_of_holder(location.folder);
          holder && old_pid && holder->pid != *old_pid) {
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return unexpected(handover_unconfirmed_error(location, selection, previous,
                                                     std::string(texts::kPreviousNotExited)));
      }
      std::this_thread::sleep_for(kLockPoll);
    }
    // Closes the connection to the old host; `old_host` refers into it and must not be used after
    // this.
    reached.reset();
  }
  // 11. The new host: a host the service managed is the service's to start again, with the
  // executable it is registered with; any other is started here as a temporary host.
  Value answer;
  // `previous` is null when no host was reached, so a profile without a running host also takes
  // the other branch and gets a host started from here.
  if (text_member(previous, "managedBy") == std::optional<std::string_view>("service")) {
    if (auto restarted = service_restart_registered(options, location); !restarted) {
      return unexpected(handover_unconfirmed_error(
          location, selection, previous,
          failure_reason(texts::kServiceDidNotStart, restarted.error())));
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      // No host yet is a normal result in this loop, as the manager's start may return before the
      // host takes its lock. An error ends the wait at once; it can mean that a host held the lock
      // for ten seconds without answering.
      auto started = profile_host_reach(context, location);
      if (!started) {
        return unexpected(handover_unconfirmed_error(
            location, selection, previous,
            failure_reason(texts::kServiceHostDidNotAnswer, started.error())));
      }
      if (*started) {
        answer = std::move((*started)->answer);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return unexpected(
            handover_unconfirmed_error(location, selection, previous,
                                       fmt::format(fmt::runtime(texts::kServiceStartedNoHost),
                                                   fmt::arg("seconds", wait.count()))));
      }
      std::this_thread::sleep_for(kServiceHostPoll);
    }
  } else {
    // Uses the caller's options, so the host is looked for or started for the same profile. A
    // failure here is already past the commit and is reported as an unconfirmed switch.
    auto started = connect_or_start_host(context, options);
    if (!started) {
      return unexpected(handover_unconfirmed_error(
          location, selection, previous, failure_reason(texts::kHostDidNotStart, started.error())));
    }
    answer = std::move(started->hello_answer);
  }
  // 12. The host that answers must run the selection just written.
  const Value running = running_host_json(answer);
  const std::optional<host::RuntimeSelection> written(selection);
  // The answer may come from a host that someone else started, so its engine and generation are
  // compared, not assumed. If generation 6 was written and the host reports 5, the switch is
  // unconfirmed. The values are printed as JSON, which shows one that the host did not give as
  // null.
  if (!host_is_confirmed(written, running)) {
    return unexpected(handover_unconfirmed_error(
        location, selection, previous,
        fmt::format(fmt::runtime(texts::kOtherHostAnswered),
                    fmt::arg("id", contracts::json::to_json(member_or_null(running, "runtimeId"))),
                    fmt::arg("generation",
                             contracts::json::to_json(member_or_null(running, "generation"))))));
  }
  std::string text = fmt::format(fmt::runtime(texts::kSwitched),
                                 fmt::arg("engine", engine_identity_text(selection.selected.build)),
                                 fmt::arg("generation", selection.generation));
  Value value = Value::object();
  value.set("confirmed", Value::boolean(true));
  value.set("previous", std::move(previous));
  value.set("running", running);
  value.set("selection", host::runtime_selection_to_json(selection));
  return CommandOutput{std::move(text), std::move(value)};
}

namespace {

// Where a switch or a return starts: the profile and a selection to leave.
struct SelectedProfile {
  HostOptions options;
  host::ProfileContext context;
  host::ProfileLocation location;
  // As it stood when the command began. The return hands over this generation, while the switch
  // reads it again after its copy.
  host::RuntimeSelection selection;
};

// Both commands move away from an engine that is selected now; without one they are refused
// with `refusal` before anything is copied into the profile.
Result<SelectedProfile, LibraryError> selection_required(const CommandLine& line,
                                                         std::string_view refusal) {
  SelectedProfile selected;
  selected.options = host_options_from_command(line);
  selected.options.folder_use = ProfileFolderUse::ReadsOnly;
  KESTROM_TRY_ASSIGN(selected.location, resolve_profile_dir(selected.context, selected.options));
  auto selection = host::runtime_selection_load(selected.location.folder);
  if (!selection) return unexpected(LibraryError::incompatible_state(selection.error().message));
  // An absent selection is told apart from one that cannot be read: the first is a conflict with
  // the caller's own text, the second an incompatible state.
  if (!*selection) return unexpected(LibraryError::conflict(std::string(refusal)));
  selected.selection = std::move(**selection);
  return selected;
}

// Both commands pin the engine. FollowInstalled::No also makes reasons_pass refuse each reason,
// including a needed migration that a following selection would let through.
HandoverAsk handover_ask_of(const CommandLine& line) {
  return HandoverAsk{line.wait_seconds, line.one_way ? OneWay::Yes : OneWay::No,
                     host::FollowInstalled::No};
}

}  // namespace

// The copy and its probe come before the handover, so the running host goes on working meanwhile,
// and a candidate that fails the probe costs no interruption.
Result<CommandOutput, LibraryError> run_runtime_switch(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(const SelectedProfile at,
                     selection_required(line, texts::kNoSelectionToSwitch));
  KESTROM_TRY_ASSIGN(const host::EngineRecord candidate,
                     engine_install_checked(at.context, at.location, executable_argument(line)));
  // The generation after the copy: a change made meanwhile is what the commit is held against.
  auto again = host::runtime_selection_load(at.location.folder);
  if (!again) return unexpected(LibraryError::incompatible_state(again.error().message));
  // Suppose the generation is 3 at the start and 4 after the copy. Without a value from the
  // caller, 4 is expected and the commit goes on; a caller who asked for 3 is refused.
  const std::uint64_t expected =
      line.expect_generation.value_or(host::selection_generation(*again).value_or(0));
  return runtime_handover_run(at.context, at.options, at.location, candidate, expected,
                              handover_ask_of(line));
}

// Goes back to the engine recorded as the previous one, using its executable from the record, so
// nothing is copied. The generation of the first read is handed on, and any change made since then
// makes the commit refuse.
Result<CommandOutput, LibraryError> run_runtime_return(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(const SelectedProfile at, selection_required(line, texts::kNothingToReturnTo));
  const auto& current = at.selection;
  // Compared here as well as in the commit, so an outdated expectation fails before the engine is
  // probed or a host is drained.
  if (line.expect_generation && *line.expect_generation != current.generation) {
    return unexpected(
        LibraryError::conflict(fmt::format(fmt::runtime(texts::kReturnGenerationDiffers),
                                           fmt::arg("generation", current.generation))));
  }
  if (!current.previous) {
    return unexpected(LibraryError::conflict(std::string(texts::kNoPreviousEngine)));
  }
  // The recorded engine is verified before the probe works with its executable, so the order of
  // these two steps has to stay.
  if (auto verified = host::selected_engine_verify(*current.previous); !verified) {
    return unexpected(LibraryError::incompatible_state(verified.error().message));
  }
  auto identity = host::engine_probe(at.context, current.previous->executable, host::ProbeLimits{});
  if (!identity) return unexpected(LibraryError::unsupported(identity.error().message));
  // The probe's fresh description replaces the recorded one in a copy of the record, because
  // compatibility is judged by `build`. The loaded selection itself stays unchanged.
  host::EngineRecord candidate = *current.previous;
  candidate.build = std::move(*identity);
  return runtime_handover_run(at.context, at.options, at.location, candidate, current.generation,
                              handover_ask_of(line));
}

// Returns the selected version, for use in the question, when this build is a release with higher
// numbers. Installed 2.1.0 over selected 2.0.5 gives "2.0.5". Equal or lower numbers, an
// unreadable version or nobody to ask give nothing.
std::optional<std::string> engine_update_offer_version(const Value& this_build,
                                                       const Value& selected_build,
                                                       PersonCanAnswer person) {
  if (person == PersonCanAnswer::No) return std::nullopt;
  const auto installed = build_release_version(this_build);
  if (!installed) return std::nullopt;
  // The selected version is read by its numbers alone: the pin was a choice, clean or not.
  const auto version = text_member(selected_build, "version");
  if (!version) return std::nullopt;
  // A small identity with `dirty` false and no channel, so that build_release_version judges the
  // numbers alone. The real description of a modified or dev build would yield nothing and
  // suppress the offer.
  Value numbers = Value::object();
  numbers.set("dirty", Value::boolean(false));
  numbers.set("version", Value::string(std::string(*version)));
  const auto selected = build_release_version(numbers);
  if (!selected || *installed <= *selected) return std::nullopt;
  return std::string(*version);
}

PersonCanAnswer person_can_answer_now() {
  // One "--json" anywhere among the arguments rules the question out, even on a terminal, since a
  // program is then expected to read the output.
  for (const auto& argument : process_arguments_copy()) {
    if (argument == "--json") return PersonCanAnswer::No;
  }
  return platform::standard_stream_is_terminal(platform::StandardStream::Input) &&
                 platform::standard_stream_is_terminal(platform::StandardStream::Output)
             ? PersonCanAnswer::Yes
             : PersonCanAnswer::No;
}

// Success means the caller can go on: there was nothing to offer, nobody could be asked, or the
// change was made. A declined question is returned as an error, so the caller stops instead of
// carrying on with the older engine.
Result<void, LibraryError> offer_engine_update(const HostOptions& options, PersonCanAnswer person) {
  // A development build never offers: it is not an installed release.
  if (!build_release_version(host::build_info_json())) return {};
  const host::ProfileContext context;
  KESTROM_TRY_ASSIGN(const host::ProfileLocation location, resolve_profile_dir(context, options));
  auto selection = host::runtime_selection_load(location.folder);
  if (!selection) return unexpected(LibraryError::incompatible_state(selection.error().message));
  // A profile that follows the installed release (or has no pin) moves onto it silently.
  if (!*selection || (*selection)->follow_installed) {
    KESTROM_TRY(runtime_ensure_run(options, EnsureAsk{}));
    return {};
  }
  KESTROM_TRY_ASSIGN(const Value identity, engine_identity_json());
  const auto selected = engine_update_offer_version(identity, (*selection)->selected.build, person);
  // A pinned engine that is equal or newer, and a call without a person to ask, end here in
  // success with the pin untouched.
  if (!selected) return {};
  eprint_line(fmt::format(fmt::runtime(texts::kUpdateQuestion), fmt::arg("selected", *selected),
                          fmt::arg("installed", product::kVersion)),
              TextStyle::Warning);
  auto read = platform::standard_input_read_line(kAnswerLimit);
  if (!read) return unexpected(LibraryError::input(read.error().text()));
  std::string answer = read->line;
  const auto first = answer.find_first_not_of(" \t\r\n\v\f");
  const auto last = answer.find_last_not_of(" \t\r\n\v\f");
  // An answer of nothing but white space becomes empty and counts as no. Together with the loop
  // below, "  YES" followed by a line break becomes "yes".
  answer = first == std::string::npos ? std::string() : answer.substr(first, last - first + 1);
  for (auto& c : answer) {
    // Lowers the ASCII letters only, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (answer != "y" && answer != "yes") {
    return unexpected(LibraryError::input(std::string(texts::kKeptSelectedEngine)));
  }
  EnsureAsk accept;
  accept.use_installed = true;
  // The request carries the generation and the engine id that the question was about. This ties
  // the person's yes to them, and not to whatever is selected or installed by the time it is
  // carried out.
  accept.expect_generation = (*selection)->generation;
  if (const auto id = text_member(identity, "runtimeId")) accept.expect_runtime = std::string(*id);
  KESTROM_TRY(runtime_ensure_run(options, accept));
  return {};
}

}  // namespace kestrom::cli
