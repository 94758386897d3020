// The `service` verbs. Every verb ends by reading the service's state again, so each prints the
// same status block after its own messages. Hosts are coordinated with only through `host.lock`
// (tested, never taken) and the stop request over the pipe.
#include <fmt/format.h>

#include <thread>

#include "kestrom/contracts/product.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/lifecycle/installation.hpp"
#include "kestrom/lifecycle/owner.hpp"
#include "kestrom/lifecycle/service.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "service/texts.hpp"

namespace kestrom::lifecycle {
namespace {

namespace texts = service_texts;
using contracts::json::Value;
using core::LibraryError;

constexpr std::chrono::milliseconds kPoll{200};
constexpr std::chrono::milliseconds kLockAfterStopCap{5000};

using Messages = std::vector<std::string>;

std::string shown(const LifecycleContext& context, std::string_view path) {
  return display_path_home_relative(context.env, path);
}

std::string folder_of(const LifecycleContext& context, const LifecycleProfile& profile) {
  return lifecycle_profile_folder(profile, context.env);
}

bool executable_exists(const std::string& path) { return platform::path_exists_following(path); }

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  return out;
}

template <typename... Args>
std::string text_of(std::string_view format, Args&&... args) {
  return fmt::format(fmt::runtime(format), std::forward<Args>(args)...);
}

Result<bool, LibraryError> service_stop(const LifecycleContext& context, ServiceBackend& backend,
                                        const LifecycleProfile& profile, Messages& messages) {
  KESTROM_TRY_ASSIGN(const ServiceStatus status, backend.status(profile));
  const bool mac = context.env.os == LifecycleOs::MacOs;
  const auto is_down = [mac](const ServiceStatus& s) { return !s.running && !(mac && s.loaded); };
  const std::string folder = folder_of(context, profile);
  bool changed = false;
  if (!is_down(status)) {
    KESTROM_TRY(backend.stop(profile, status));
    const auto deadline = std::chrono::steady_clock::now() + context.timeout;
    for (;;) {
      auto fresh = backend.status(profile);
      if (fresh && is_down(*fresh)) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        return unexpected(LibraryError::busy(std::string(texts::kStillStopping)));
      }
      std::this_thread::sleep_for(kPoll);
    }
    // The host lets go of its lock a moment after the manager reports it down; running out of
    // time here is no error.
    const auto lock_deadline =
        std::chrono::steady_clock::now() + std::min(context.timeout, kLockAfterStopCap);
    while (host_lock_is_held(folder) && std::chrono::steady_clock::now() < lock_deadline) {
      std::this_thread::sleep_for(kPoll);
    }
    messages.emplace_back(texts::kStopped);
    changed = true;
  }
  if (host_lock_is_held(folder)) messages.emplace_back(texts::kOtherHostLeftAlone);
  return changed;
}

Result<bool, LibraryError> service_start(const LifecycleContext& context, ServiceBackend& backend,
                                         const LifecycleProfile& profile, Messages& messages) {
  KESTROM_TRY_ASSIGN(const ServiceStatus status, backend.status(profile));
  if (!status.installed) return unexpected(LibraryError::input(std::string(texts::kNotSetUp)));
  if (status.executable && !executable_exists(*status.executable)) {
    return unexpected(LibraryError::input(text_of(
        texts::kExecutableGone, fmt::arg("executable", shown(context, *status.executable)))));
  }
  if (status.running) {
    messages.emplace_back(texts::kAlreadyRunning);
    return false;
  }
  const std::string folder = folder_of(context, profile);
  if (host_lock_is_held(folder)) {
    const host::ProfileLocation location = host::profile_location_new(profile.name, folder);
    const auto probe = host_probe(location);
    if (probe && probe->temporary.value_or(false)) {
      // A host a command started on demand gives way; the service then takes the profile.
      if (!host_request_stop(location) || !host_lock_release_wait(context.timeout, folder)) {
        return unexpected(LibraryError::busy(std::string(texts::kCommandStillFinishing)));
      }
      messages.emplace_back(texts::kTookOver);
    } else if (context.env.os == LifecycleOs::Windows) {
      messages.emplace_back(texts::kLeftAloneWindows);
      return false;
    } else {
      // The service's host exits 5 while the other holds the lease and the manager retries it.
      KESTROM_TRY(backend.start(profile, status));
      messages.emplace_back(texts::kLeftAloneStarts);
      return true;
    }
  }
  KESTROM_TRY(backend.start(profile, status));
  const auto deadline = std::chrono::steady_clock::now() + context.timeout;
  for (;;) {
    if (host_lock_is_held(folder)) {
      auto fresh = backend.status(profile);
      if (fresh && fresh->running) {
        messages.emplace_back(texts::kRunning);
        return true;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPoll);
  }
  // A host that never came up is not left to restart forever behind the person's back.
  if (auto last = backend.status(profile)) (void)backend.stop(profile, *last);
  return unexpected(LibraryError::internal(
      text_of(texts::kDidNotStart, fmt::arg("executable", shown(context, profile.executable)),
              fmt::arg("arguments", joined(service_host_arguments(profile))))));
}

Result<bool, LibraryError> service_install(const LifecycleContext& context, ServiceBackend& backend,
                                           const LifecycleProfile& profile,
                                           const ServiceStatus& first, const ServiceFlags& flags,
                                           Messages& messages) {
  // The owner record and the definitions are UTF-8 text; a path that is not cannot be recorded
  // as it is.
  if (!contracts::is_valid_utf8(profile.executable)) {
    return unexpected(LibraryError::input(
        text_of(texts::kExecutableNotText,
                fmt::arg("executable", contracts::utf8_lossy(profile.executable)))));
  }
  const Installation own = installation_channel_from_path(context.env, profile.executable);
  if (own.channel == InstallationChannel::MacApp) {
    if (auto problem = executable_location_problem(profile.executable)) {
      return unexpected(LibraryError::unsupported(
          text_of(texts::kMacAppMisplaced, fmt::arg("problem", *problem))));
    }
  }
  if (first.executable &&
      !paths_same_location(context.env.os, *first.executable, profile.executable)) {
    const std::string other = shown(context, *first.executable);
    if (!executable_exists(*first.executable)) {
      messages.push_back(text_of(texts::kReplacedMissing, fmt::arg("executable", other)));
    } else if (!flags.take_over) {
      const Installation theirs =
          installation_channel_from_path(context.env, executable_path_resolve(*first.executable));
      return unexpected(LibraryError::conflict(
          text_of(texts::kOtherInstallation, fmt::arg("executable", other),
                  fmt::arg("channel", installation_channel_shown(theirs.channel)))));
    } else {
      messages.push_back(text_of(texts::kMovedFrom, fmt::arg("executable", other)));
      if (first.running) KESTROM_TRY(backend.stop(profile, first));
    }
  }
  if (own.channel == InstallationChannel::Development)
    messages.emplace_back(texts::kDevelopmentBuild);
  KESTROM_TRY_ASSIGN(const bool changed, backend.install(profile));
  const InstallationOwner owner{std::string(installation_channel_name(own.channel)),
                                profile.executable, service_unit_name(profile, context.env.os),
                                std::string(product::kVersion)};
  KESTROM_TRY(installation_owner_write(folder_of(context, profile), owner));
  if (changed) {
    messages.emplace_back(texts::kStartsAtLogin);
    if (first.running) messages.emplace_back(texts::kRestartForSettings);
  } else {
    messages.emplace_back(texts::kAlreadySetUp);
  }
  return changed;
}

Result<void, LibraryError> owner_record_remove_if_ours(const LifecycleContext& context,
                                                       const LifecycleProfile& profile) {
  const std::string folder = folder_of(context, profile);
  const auto owner = installation_owner_read(folder);
  // A record of another service (another profile's, another platform's) is not ours to drop.
  if (!owner || owner->service != service_unit_name(profile, context.env.os)) return {};
  return installation_owner_remove(folder);
}

Value nullable_string(const std::optional<std::string>& text) {
  return text ? Value::string(*text) : Value();
}

Value service_status_json(const LifecycleContext& context, ServiceBackend& backend,
                          const LifecycleProfile& profile, const ServiceStatus& status,
                          bool host_running) {
  Value json = Value::object();
  json.set("current", Value::boolean(status.current));
  json.set("definition",
           status.installed ? Value::string(shown(context, status.definition)) : Value());
  json.set("detail", nullable_string(status.detail));
  json.set("executable",
           status.executable ? Value::string(shown(context, *status.executable)) : Value());
  json.set("executablePresent",
           status.executable ? Value::boolean(executable_exists(*status.executable)) : Value());
  json.set("hostRunning", Value::boolean(host_running));
  json.set("installed", Value::boolean(status.installed));
  json.set("label", Value::string(service_unit_name(profile, context.env.os)));
  json.set("manager", Value::string(std::string(backend.name())));
  Value owner_json;
  if (auto owner = installation_owner_read(folder_of(context, profile))) {
    owner_json = Value::object();
    owner_json.set("channel", Value::string(owner->channel));
    owner_json.set("executable", Value::string(shown(context, owner->executable)));
    owner_json.set("recordedBy", Value::string(owner->recorded_by));
    owner_json.set("service", Value::string(owner->service));
  }
  json.set("owner", std::move(owner_json));
  json.set("pid", status.pid ? Value::unsigned_integer(*status.pid) : Value());
  json.set("profile", Value::string(profile.name));
  json.set("running", Value::boolean(status.running));
  return json;
}

std::string status_block(const LifecycleContext& context, ServiceBackend& backend,
                         const LifecycleProfile& profile, const ServiceStatus& status,
                         bool host_running, const ServiceFlags& flags) {
  std::string_view state = texts::kStateOff;
  if (status.installed) {
    state = status.running ? texts::kStateOn
            : host_running ? texts::kStateHostElsewhere
                           : texts::kStateStopped;
  }
  const std::string profile_part =
      profile.name == "default" ? std::string()
                                : text_of(texts::kStatusProfile, fmt::arg("name", profile.name));
  std::string block =
      text_of(texts::kStatusLine, fmt::arg("profile", profile_part), fmt::arg("state", state)) +
      "\n";
  if (status.installed) {
    if (status.executable && !executable_exists(*status.executable)) {
      block +=
          text_of(texts::kRunsMissing, fmt::arg("executable", shown(context, *status.executable))) +
          "\n";
    } else if (!status.current &&
               (!status.executable ||
                paths_same_location(context.env.os, *status.executable, profile.executable))) {
      block += std::string(texts::kOtherVersion) + "\n";
    }
  }
  if (flags.verbose) {
    block += text_of(texts::kVerboseManager, fmt::arg("manager", backend.name()),
                     fmt::arg("label", service_unit_name(profile, context.env.os))) +
             "\n";
    if (status.installed) {
      block += text_of(texts::kVerboseDefinition,
                       fmt::arg("definition", shown(context, status.definition))) +
               "\n";
    }
    if (status.executable) {
      block +=
          text_of(texts::kVerboseRuns, fmt::arg("executable", shown(context, *status.executable))) +
          "\n";
    }
    if (status.pid) block += text_of(texts::kVerbosePid, fmt::arg("pid", *status.pid)) + "\n";
  }
  if (status.detail)
    block += text_of(texts::kDetailLine, fmt::arg("detail", *status.detail)) + "\n";
  return block;
}

Result<bool, LibraryError> verb_run(const LifecycleContext& context, ServiceBackend& backend,
                                    const LifecycleProfile& profile, ServiceVerb verb,
                                    const ServiceFlags& flags, const ServiceStatus& first,
                                    Messages& messages) {
  switch (verb) {
    case ServiceVerb::Install:
      return service_install(context, backend, profile, first, flags, messages);
    case ServiceVerb::Start:
      if (flags.if_installed && !first.installed) {
        messages.emplace_back(texts::kNotSetUpNothingToDo);
        return false;
      }
      return service_start(context, backend, profile, messages);
    case ServiceVerb::Stop:
      return service_stop(context, backend, profile, messages);
    case ServiceVerb::Restart: {
      if (flags.if_installed && !first.installed) {
        messages.emplace_back(texts::kNotSetUpNothingToDo);
        return false;
      }
      KESTROM_TRY_ASSIGN(const bool stopped, service_stop(context, backend, profile, messages));
      KESTROM_TRY_ASSIGN(const bool started, service_start(context, backend, profile, messages));
      return stopped || started;
    }
    case ServiceVerb::Enable: {
      KESTROM_TRY_ASSIGN(const bool installed,
                         service_install(context, backend, profile, first, flags, messages));
      KESTROM_TRY_ASSIGN(const bool started, service_start(context, backend, profile, messages));
      return installed || started;
    }
    case ServiceVerb::Uninstall:
    case ServiceVerb::Disable: {
      KESTROM_TRY_ASSIGN(bool changed, service_stop(context, backend, profile, messages));
      KESTROM_TRY_ASSIGN(const bool removed, backend.uninstall(profile));
      if (removed) {
        messages.emplace_back(texts::kNoLongerAtLogin);
        changed = true;
      }
      KESTROM_TRY(owner_record_remove_if_ours(context, profile));
      if (!changed) messages.emplace_back(texts::kAlreadyOff);
      return changed;
    }
    case ServiceVerb::Status:
      break;
  }
  return false;
}

}  // namespace

std::optional<std::string> executable_location_problem(std::string_view executable) {
  if (executable.find("/AppTranslocation/") != std::string_view::npos) {
    return std::string(texts::kTranslocated);
  }
  if (executable.starts_with("/Volumes/")) return std::string(texts::kMountedVolume);
  if (executable.starts_with("/private/var/folders/") || executable.starts_with("/var/folders/")) {
    return std::string(texts::kTemporaryFolder);
  }
  return std::nullopt;
}

Result<LifecycleOutput, LibraryError> run_service_command_with(const LifecycleContext& context,
                                                               ServiceBackend& backend,
                                                               const LifecycleProfile& profile,
                                                               ServiceVerb verb,
                                                               const ServiceFlags& flags) {
  KESTROM_TRY_ASSIGN(const ServiceStatus first, backend.status(profile));
  const bool other_owner =
      first.executable && executable_exists(*first.executable) &&
      !paths_same_location(context.env.os, *first.executable, profile.executable);
  Messages messages;
  bool changed = false;
  if (verb != ServiceVerb::Status) {
    if (flags.if_owned && verb != ServiceVerb::Install && verb != ServiceVerb::Enable &&
        other_owner) {
      messages.push_back(text_of(texts::kBelongsElsewhere,
                                 fmt::arg("executable", shown(context, *first.executable))));
    } else {
      KESTROM_TRY_ASSIGN(changed,
                         verb_run(context, backend, profile, verb, flags, first, messages));
    }
  }
  KESTROM_TRY_ASSIGN(const ServiceStatus final_status, backend.status(profile));
  const bool host_running = host_lock_is_held(folder_of(context, profile));
  std::string text;
  for (const auto& m : messages) text += m + "\n";
  text += status_block(context, backend, profile, final_status, host_running, flags);
  Value json = service_status_json(context, backend, profile, final_status, host_running);
  json.set("changed", Value::boolean(changed));
  return LifecycleOutput{std::move(text), std::move(json)};
}

Value service_status_record(const LifecycleContext& context, ServiceBackend& backend,
                            const LifecycleProfile& profile, const ServiceStatus& status,
                            bool host_running) {
  return service_status_json(context, backend, profile, status, host_running);
}

Result<LifecycleOutput, LibraryError> run_service_command(const LifecycleContext& context,
                                                          const LifecycleProfile& profile,
                                                          ServiceVerb verb,
                                                          const ServiceFlags& flags) {
  const auto backend = service_backend_for(context);
  return run_service_command_with(context, *backend, profile, verb, flags);
}

}  // namespace kestrom::lifecycle
