// `kestrom doctor`. The checks run in this order, each adding report lines, problems and notes:
//  1. the system, 2. this program, 3. other copies of it, 4. the profile, 5. the running host,
//  6. the engine selection, 7. the running engine, 8. the background service, 9. the state
//  folder's volume, 10. the skill folders, 11. the sign-in store, 12. the network; then the
//  problems and notes. Only three failures end the run: this program cannot be found, the
//  profile is invalid, the service backend cannot report.
#include "kestrom/lifecycle/doctor.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "doctor/texts.hpp"
#include "kestrom/contracts/product.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/host/profile.hpp"
#include "kestrom/lifecycle/installation.hpp"
#include "kestrom/lifecycle/owner.hpp"
#include "kestrom/lifecycle/runner.hpp"
#include "kestrom/lifecycle/service.hpp"
#include "kestrom/lifecycle/service_backends.hpp"
#include "kestrom/platform/access.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/root.hpp"

namespace kestrom::lifecycle {
namespace {

namespace texts = doctor_texts;
using contracts::json::Value;
using core::LibraryError;

// 65,536 bytes, passed to the limited reader as the most it may take from the os-release file.
// When that read fails, system_text keeps its generic system name, so this limit cannot fail the
// report.
constexpr std::uint64_t kOsReleaseLimit = 64 * 1024;

// The wording for each channel, used by the "to update" note of run_doctor. The switch has no
// default label, so a compiler that warns about unhandled enumerators can point here when a
// channel is added.
std::string update_hint(InstallationChannel channel) {
  const std::string site(product::kServiceWebAddress);
  switch (channel) {
    case InstallationChannel::Homebrew:
      return "brew upgrade kestrom";
    case InstallationChannel::Scoop:
      return "scoop update kestrom";
    case InstallationChannel::Deb:
      return "download the new .deb from " + site + "/download and install it with apt";
    case InstallationChannel::InstallScript:
      return "curl -fsSL https://" + site + "/install.sh | sh";
    case InstallationChannel::MacApp:
      return "update the Mac app";
    case InstallationChannel::Development:
      return "rebuild it";
    // Manual leaves the switch and shares the replace-this-file text below, which also serves as
    // the fallback for a value outside the enumerators.
    case InstallationChannel::Manual:
      break;
  }
  return "download the new release from " + site + "/download and replace this file";
}

// The report as it grows: its lines and the two ordered lists.
struct DoctorReport {
  // Must be set before the first verbose_line call: detail lines are dropped when they arrive, not
  // kept and filtered at the end.
  bool verbose = false;
  // Printed in the order the checks add them. Problems and notes are kept apart because they come
  // after all the lines, whichever check found them.
  std::vector<std::string> lines;
  std::vector<std::string> problems;
  std::vector<std::string> notes;
  void line(std::string text) { lines.push_back(std::move(text)); }
  // Indents by two spaces, so a detail sits under the plain line added before it. Without verbose
  // the text is discarded.
  void verbose_line(std::string text) {
    if (verbose) lines.push_back("  " + std::move(text));
  }
};

// Yields the fallback in three cases: the record is not an object, the key is absent, or the
// member is not a string. A number 3 under "version" therefore reads as the fallback, not as "3".
std::string text_of(const Value& record, std::string_view key, std::string_view fallback) {
  const Value* member = record.is_object() ? record.find(key) : nullptr;
  return member != nullptr && member->is_string() ? std::string(member->as_string())
                                                  : std::string(fallback);
}

// Only a boolean true counts. A missing member, a string "true" or the number 1 gives false, so an
// incomplete record reads as not supported or not reachable.
bool is_true_member(const Value& record, std::string_view key) {
  const Value* member = record.is_object() ? record.find(key) : nullptr;
  return member != nullptr && member->is_bool() && member->as_bool();
}

// Takes a pointer so that the result of a find() can be passed straight in: a null parent, a
// parent that is no object and a missing key all give a default Value. The copy lets the result
// outlive the object it came from.
Value copy_of_member(const Value* object, std::string_view key) {
  const Value* member = object != nullptr && object->is_object() ? object->find(key) : nullptr;
  return member != nullptr ? *member : Value();
}

std::string system_text(const DoctorSeams& seams) {
  std::string name(texts::kLinux);
  // Links are resolved before reading, as an os-release file is commonly a symbolic link. When
  // resolving fails the given path is tried as it stands.
  const std::string path = platform::path_resolved_or_given(seams.os_release_path);
  // Both a failed read and a file without the key leave the generic name in place.
  if (auto read = platform::path_read_file_limited(path, kOsReleaseLimit)) {
    if (auto pretty = os_release_pretty_name(read->bytes)) name = *pretty;
  }
  return fmt::format(fmt::runtime(texts::kSystemText), fmt::arg("system", name),
                     fmt::arg("architecture", texts::kArchitecture));
}

}  // namespace

// Goes line by line and returns at the first match. For the lines NAME=Debian and
// PRETTY_NAME="Debian 12" the first is skipped and the second gives Debian 12 without its quotes.
// None means that no line starts with the key; a key with nothing after it gives an empty string.
std::optional<std::string> os_release_pretty_name(std::string_view text) {
  constexpr std::string_view kKey = "PRETTY_NAME=";
  while (!text.empty()) {
    // On a last line without a line feed, end is npos: substr(0, npos) then takes the rest, and
    // text becomes empty, which ends the loop. Computing npos + 1 instead would wrap to 0 and read
    // the same line for ever.
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // The carriage return has to go before the quotes are stripped; otherwise a CRLF file would
    // end in a return rather than a quote and the closing quote would stay.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() < 12 || !line.starts_with(kKey)) continue;
    // The view starts after the equals sign. Stripping works from both ends and stops on an empty
    // view, so a value made only of quotes becomes empty without running past its bounds.
    std::string_view value = line.substr(kKey.size());
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    // Copies the value, because the views point into the caller's buffer.
    return std::string(value);
  }
  return std::nullopt;
}

// Does not fail: every error becomes text, and the result has "detail", "supported" and "volume"
// in all cases. run_doctor uses it for the state folder and for each skill folder, and reads the
// members back with text_of and is_true_member.
Value volume_check(std::string_view folder) {
  Value check = Value::object();
  std::string detail;
  bool supported = false;
  // The branches run from the earliest failure to success: the folder cannot be opened, its
  // location cannot be judged, it is supported, or it is refused with a reason. The verdict
  // declared in the second condition stays in scope for the branches after it, and *root is
  // reached only once root holds a value.
  auto root = platform::root_open(folder);
  if (!root) {
    detail =
        fmt::format(fmt::runtime(texts::kCouldNotCheck), fmt::arg("error", root.error().message()));
  } else if (auto verdict = platform::root_check_location(*root); !verdict) {
    detail = fmt::format(fmt::runtime(texts::kCouldNotCheck),
                         fmt::arg("error", verdict.error().message()));
  } else if (verdict->supported) {
    supported = true;
    detail = std::string(texts::kSupportedRoot);
  } else {
    detail = fmt::format(fmt::runtime(texts::kNotSupported), fmt::arg("reason", verdict->reason));
  }
  // Asked by path and apart from the checks above, so the volume can still be named when the
  // folder could not be opened. Its own failure only changes the "volume" text.
  auto volume = platform::volume_info(folder);
  check.set("detail", Value::string(std::move(detail)));
  check.set("supported", Value::boolean(supported));
  check.set("volume",
            Value::string(volume ? *volume
                                 : fmt::format(fmt::runtime(texts::kVolumeUnknown),
                                               fmt::arg("error", volume.error().message()))));
  return check;
}

// Each check writes to the text report and to the JSON values side by side. An early return drops
// everything gathered so far, so a check that can go on records a problem or a note instead of
// returning an error.
Result<LifecycleOutput, LibraryError> run_doctor(const LifecycleContext& context,
                                                 const DoctorOptions& options,
                                                 const DoctorSeams& seams) {
  const LifecycleEnv& env = context.env;
  // The same choice twice: form is handed to the helpers that write installation JSON, and shown
  // applies it to the single paths formatted here. A new path in the output should pass through
  // one of the two, or home folders appear in full without include_paths.
  const PathForm form = options.include_paths ? PathForm::Full : PathForm::HomeRelative;
  const auto shown = [&](std::string_view path) {
    return options.include_paths ? std::string(path) : display_path_home_relative(env, path);
  };
  DoctorReport report;
  report.verbose = options.verbose;

  // 1. System.
  const std::string system = system_text(seams);
  report.line(fmt::format(fmt::runtime(texts::kProgramLine), fmt::arg("version", product::kVersion),
                          fmt::arg("system", system)));
  report.verbose_line(fmt::format(
      fmt::runtime(texts::kProgramVerbose), fmt::arg("version", product::kVersion),
      fmt::arg("target", product::kTarget), fmt::arg("commit", product::build_commit())));

  // 2. This program.
  auto detected = installation_detect_current(env);
  // The later steps need this program's path: to tell other copies apart, to build the profile and
  // to judge the service's executable. That is why the run ends here without it.
  if (!detected) {
    return unexpected(LibraryError::internal(fmt::format(
        fmt::runtime(texts::kFindThisProgram), fmt::arg("error", detected.error().text()))));
  }
  const Installation& program = *detected;
  report.line(fmt::format(fmt::runtime(texts::kThisProgram),
                          fmt::arg("path", shown(program.executable)),
                          fmt::arg("label", installation_channel_shown(program.channel))));

  // 3. Other copies.
  const std::vector<FoundInstallation> found = installations_find_all(env);
  Value others = Value::array();
  std::size_t other_count = 0;
  for (const FoundInstallation& copy : found) {
    // This program's own entry is not another copy. The test compares the executable, while the
    // report shows found_at, the place where the search met the copy.
    if (copy.installation.executable == program.executable) continue;
    ++other_count;
    report.line(
        fmt::format(fmt::runtime(texts::kAlsoInstalled), fmt::arg("path", shown(copy.found_at)),
                    fmt::arg("label", installation_channel_shown(copy.installation.channel))));
    others.as_array().push_back(found_installation_json(env, copy, form));
  }
  if (other_count > 0) {
    // The count includes this program, hence the added one: two other copies are reported as
    // three.
    report.problems.push_back(
        fmt::format(fmt::runtime(texts::kCopiesProblem), fmt::arg("count", other_count + 1)));
  }
  // The first entry is treated as the copy that a PATH lookup runs, so the order given by
  // installations_find_all matters. The empty test must come first, since front() on an empty
  // vector is undefined.
  if (!found.empty() && found.front().installation.executable != program.executable) {
    report.problems.push_back(fmt::format(fmt::runtime(texts::kPathRunsOther),
                                          fmt::arg("path", shown(found.front().found_at))));
  }
  // An empty result says something only if there were PATH entries to search; with none, the note
  // is left out.
  if (found.empty() && !env.path_entries.empty()) report.notes.emplace_back(texts::kNotInPath);
  report.notes.push_back(
      fmt::format(fmt::runtime(texts::kToUpdate), fmt::arg("hint", update_hint(program.channel))));

  // 4. Profile.
  const std::string profile_name = options.profile.value_or("default");
  // An invalid profile name or folder ends the run with that error, before any path is derived
  // from it.
  KESTROM_TRY_ASSIGN(
      const LifecycleProfile profile,
      lifecycle_profile_new(profile_name, program.executable, options.profile_folder, env.os));
  const std::string state_folder = lifecycle_profile_folder(profile, env);
  // A held lock is the evidence that a host runs. The value is taken once and reused for the
  // welcome, the service record, the terminal line and "hostRunning", so these agree within one
  // report.
  const bool host_running = host_lock_is_held(state_folder);
  const bool state_exists = platform::path_exists(state_folder);
  report.verbose_line(fmt::format(fmt::runtime(texts::kProfileVerbose),
                                  fmt::arg("name", profile_name),
                                  fmt::arg("path", shown(state_folder)),
                                  fmt::arg("missing", state_exists ? "" : texts::kNotCreatedYet)));
  report.verbose_line(
      fmt::format(fmt::runtime(texts::kHostVerbose),
                  fmt::arg("state", host_running ? texts::kRunning : texts::kNotRunning)));

  // 5. The running host's welcome.
  std::optional<Value> welcome;
  // Stays empty when no host holds the lock. Step 7 then prints no engine line and "runningEngine"
  // keeps its default Value.
  if (host_running)
    welcome = host_welcome_fetch(host::profile_location_new(profile_name, state_folder));

  // 6. Engine selection.
  Value selection_json;
  // Two layers: the outer result says whether the selection could be read, the inner optional
  // whether one exists. An unreadable selection is a problem, while a missing one is the normal
  // case of following the installed engine. In both, "engineSelection" keeps its default Value.
  auto selection = host::runtime_selection_load(state_folder);
  if (!selection) {
    report.problems.emplace_back(texts::kEngineUnreadable);
  } else if (!*selection) {
    report.line(std::string(texts::kEngineFollows));
  } else {
    const host::RuntimeSelection& chosen = **selection;
    // Shared by the text line and the JSON, so a build record without a version shows the same
    // placeholder in both.
    const std::string version = text_of(chosen.selected.build, "version", texts::kUnknown);
    report.line(
        fmt::format(fmt::runtime(texts::kEngineLine), fmt::arg("version", version),
                    fmt::arg("mode", chosen.follow_installed ? texts::kFollowsInstalled
                                                             : texts::kExplicitlySelected)));
    if (!chosen.follow_installed) report.notes.emplace_back(texts::kExplicitNote);
    selection_json = Value::object();
    selection_json.set("followInstalled", Value::boolean(chosen.follow_installed));
    selection_json.set("generation", Value::unsigned_integer(chosen.generation));
    selection_json.set("runtimeId", Value::string(chosen.selected.runtime_id));
    selection_json.set("version", Value::string(version));
  }

  // 7. Running engine.
  Value running_engine;
  if (welcome) {
    report.line(
        fmt::format(fmt::runtime(texts::kRunningEngine),
                    fmt::arg("version", text_of(*welcome, "hostVersion", texts::kUnknown))));
    // The three members come from different places in the welcome: "managedBy" from its "runtime"
    // object, "runtimeId" from "engine", and the version from the top level. A part that the host
    // did not send becomes a default Value.
    running_engine = Value::object();
    running_engine.set("managedBy", copy_of_member(welcome->find("runtime"), "managedBy"));
    running_engine.set("runtimeId", copy_of_member(welcome->find("engine"), "runtimeId"));
    running_engine.set("version", copy_of_member(&*welcome, "hostVersion"));
  }

  // 8. Background service.
  std::unique_ptr<ServiceBackend> own_backend;
  ServiceBackend* backend = seams.backend;
  if (backend == nullptr) {
    own_backend = service_backend_for(context);
    backend = own_backend.get();
  }
  // A backend that cannot report ends the run. A service that is merely not installed is an
  // ordinary status, handled by the else branch below.
  KESTROM_TRY_ASSIGN(const ServiceStatus status, backend->status(profile));
  if (status.installed) {
    report.line(std::string(status.running ? texts::kBackgroundOn : texts::kBackgroundIdle));
    report.verbose_line(fmt::format(
        fmt::runtime(texts::kServiceVerbose), fmt::arg("name", backend->name()),
        fmt::arg("state", status.running ? texts::kRunning : texts::kInstalledNotRunning),
        fmt::arg("runs", status.executable
                             ? fmt::format(fmt::runtime(texts::kRuns),
                                           fmt::arg("path", shown(*status.executable)))
                             : std::string())));
    if (status.executable) {
      // Compared by the platform's path rules, not as plain text, so two spellings of one location
      // can still count as this program.
      const bool ours = paths_same_location(env.os, *status.executable, program.executable);
      // Existence is tested first: a service whose program is gone is a problem, whoever owns it.
      // A program that exists but is another copy only earns a note naming its channel.
      if (!platform::path_exists_following(*status.executable)) {
        report.problems.push_back(fmt::format(fmt::runtime(texts::kServiceGone),
                                              fmt::arg("path", shown(*status.executable))));
      } else if (!ours) {
        // The path is resolved before its channel is judged, so a link is classified by the file
        // it leads to.
        const Installation theirs = installation_channel_from_path(
            env, platform::path_resolved_or_given(*status.executable));
        report.notes.push_back(
            fmt::format(fmt::runtime(texts::kServiceOther),
                        fmt::arg("label", installation_channel_shown(theirs.channel))));
      }
      // An outdated definition is a problem only when the service runs this program. For another
      // copy, a definition that differs from ours is expected, and the note above already covers
      // it.
      if (!status.current && ours) report.problems.emplace_back(texts::kServiceOldVersion);
    }
  } else {
    report.line(std::string(texts::kBackgroundOff));
    report.verbose_line(
        fmt::format(fmt::runtime(texts::kServiceOffVerbose), fmt::arg("name", backend->name())));
  }
  // Printed whether or not the service is installed, since the backend may have something to say
  // in both cases.
  if (status.detail)
    report.line(fmt::format(fmt::runtime(texts::kIndented), fmt::arg("text", *status.detail)));
  // Lingering matters only to a service that is set up: it decides whether it outlives a logout.
  if (env.os == LifecycleOs::Linux && status.installed && env.user_name) {
    // Runs loginctl through the context's command runner, so it is reached only when the answer
    // matters and the user name is known. An unknown state adds no note.
    switch (loginctl_linger_state(context.runner, *env.user_name)) {
      case LingerState::On:
        report.notes.emplace_back(texts::kLingerOn);
        break;
      case LingerState::Off:
        report.notes.emplace_back(texts::kLingerOff);
        break;
      case LingerState::Unknown:
        break;
    }
  }
  Value owner_json;
  // The owner record is read even when no service is installed. Without a record, "owner" keeps
  // its default Value.
  if (auto owner = installation_owner_read(state_folder)) {
    owner_json = Value::object();
    owner_json.set("channel", Value::string(owner->channel));
    owner_json.set("executable", Value::string(shown(owner->executable)));
    owner_json.set("service", Value::string(owner->service));
  }
  // The lock is held but the service is not running, so the host must have been started some other
  // way.
  if (host_running && !status.running) report.verbose_line(std::string(texts::kHostInTerminal));
  Value service_json = service_status_record(context, *backend, profile, status, host_running);
  // These two are written as raw paths without going through shown, so they are added only when
  // full paths were asked for.
  if (options.include_paths) {
    service_json.set("definition", status.installed ? Value::string(status.definition) : Value());
    service_json.set("executable", status.executable ? Value::string(*status.executable) : Value());
  }

  // 9. The state folder's volume, or that of its nearest existing parent.
  Value state_volume;
  // Climbs until a folder exists, so a profile not created yet can still be checked: for a/b/c
  // with only a present, it tries c, then b, and checks a. A relative path ends the loop by
  // becoming empty.
  for (std::filesystem::path at = state_folder; !at.empty(); at = at.parent_path()) {
    if (platform::path_is_folder_following(at.string())) {
      state_volume = volume_check(at.string());
      report.verbose_line(
          fmt::format(fmt::runtime(texts::kStateVolume),
                      fmt::arg("volume", text_of(state_volume, "volume", texts::kUnknown))));
      break;
    }
    // The parent of a root folder is the root itself, so the path never becomes empty there;
    // without this test the loop would not end.
    if (at == at.parent_path()) break;
  }

  // 10. Skill folders.
  Value agent_roots = Value::array();
  std::vector<core::AgentFolderRow> rows;
  for (const core::AgentFolderRow& row : core::agent_folders_report(env.home)) {
    // Only folders that exist are kept, before the heading is chosen, so the heading for no
    // folders depends on what is on disk and not on how many agents are known.
    if (platform::path_is_folder_following(row.path.string())) rows.push_back(row);
  }
  report.line(std::string(rows.empty() ? texts::kNoSkillFolders : texts::kSkillFolders));
  for (const core::AgentFolderRow& row : rows) {
    Value check = volume_check(row.path.string());
    // Everything needed from check is read out before it is moved into the JSON further down;
    // reading it after that would find a moved-from value.
    const bool supported = is_true_member(check, "supported");
    const std::string detail = text_of(check, "detail", "?");
    const std::string status_text =
        supported ? std::string(texts::kReady)
                  : fmt::format(fmt::runtime(texts::kCannotUse), fmt::arg("detail", detail));
    // The shared row gets a friendlier name in this line only. The problem text and the JSON
    // "agent" member keep the row's own label.
    report.line(
        fmt::format(fmt::runtime(texts::kFolderRow),
                    fmt::arg("name", row.label == texts::kSharedRow ? texts::kSharedLibrary
                                                                    : std::string_view(row.label)),
                    fmt::arg("path", shown(row.path.string())), fmt::arg("status", status_text)));
    report.verbose_line(fmt::format(fmt::runtime(texts::kFolderVerbose),
                                    fmt::arg("volume", text_of(check, "volume", "?")),
                                    fmt::arg("detail", detail)));
    if (!supported) {
      report.problems.push_back(fmt::format(fmt::runtime(texts::kUnsafeVolume),
                                            fmt::arg("name", row.label),
                                            fmt::arg("detail", detail)));
    }
    Value root = Value::object();
    root.set("agent", Value::string(row.label));
    root.set("filesystem", std::move(check));
    root.set("path", Value::string(shown(row.path.string())));
    agent_roots.as_array().push_back(std::move(root));
  }

  // 11. Sign-in storage.
  const std::string_view store =
      env.dbus_available ? texts::kSecretService : texts::kPassphraseVault;
  const std::string_view store_note =
      env.dbus_available ? texts::kSecretServiceNote : texts::kPassphraseVaultNote;
  report.line(fmt::format(fmt::runtime(texts::kSignInKept), fmt::arg("store", store)));
  report.verbose_line(std::string(store_note));

  // 12. Network: the production host first, then staging; one after the other.
  const std::string_view production = product::kProductionServiceHost;
  Value network = Value::array();
  // Offline, neither check is called: "network" stays an empty array and no problem is added,
  // because nothing was tested.
  if (options.offline) {
    report.line(fmt::format(fmt::runtime(texts::kConnectionOffline), fmt::arg("host", production)));
  } else {
    network.as_array().push_back(seams.network_check(production));
    network.as_array().push_back(seams.network_check(product::kStagingServiceHost));
    // Relies on production having been pushed first. Only this host decides the plain line and the
    // problem; an unreachable staging host shows up in the verbose lines and the JSON alone.
    const bool reachable = is_true_member(network.as_array().front(), "reachable");
    report.line(fmt::format(fmt::runtime(texts::kConnection), fmt::arg("host", production),
                            fmt::arg("state", reachable ? texts::kOk : texts::kNotReachable)));
    for (const Value& result : network.as_array()) {
      std::string state;
      if (is_true_member(result, "reachable")) {
        const Value* ms = result.find("ms");
        // A reachable host without a usable "ms" member is shown as 0 rather than being dropped.
        state = fmt::format(fmt::runtime(texts::kReachableMs),
                            fmt::arg("ms", ms != nullptr && ms->as_u64() ? *ms->as_u64() : 0));
      } else {
        state = text_of(result, "detail", texts::kUnreachable);
      }
      report.verbose_line(fmt::format(fmt::runtime(texts::kNetworkVerbose),
                                      fmt::arg("host", text_of(result, "host", "?")),
                                      fmt::arg("state", state)));
    }
    if (!reachable) {
      report.problems.push_back(fmt::format(
          fmt::runtime(texts::kHostUnreachable), fmt::arg("host", production),
          fmt::arg("proxy", env.proxy_configured ? texts::kProxyNote : std::string_view())));
    }
  }

  // 13. The end of the report.
  std::string text;
  // The text is put together only now, when all checks have added their lines. Problems come
  // before notes, and the two closing hints appear only when the matching option was not given.
  for (const auto& line : report.lines) text += line + "\n";
  text += "\n";
  if (report.problems.empty()) {
    text += std::string(texts::kNoProblems) + "\n";
  } else {
    text += std::string(texts::kNeedsAttention) + "\n";
    for (const auto& problem : report.problems) {
      text += fmt::format(fmt::runtime(texts::kProblemLine), fmt::arg("text", problem)) + "\n";
    }
  }
  for (const auto& note : report.notes) {
    text += fmt::format(fmt::runtime(texts::kNoteLine), fmt::arg("text", note)) + "\n";
  }
  if (!options.include_paths) text += std::string(texts::kHomeShown) + "\n";
  if (!options.verbose) text += std::string(texts::kAddVerbose) + "\n";

  // Copies the items instead of moving them, so the lists in report stay intact.
  const auto strings = [](const std::vector<std::string>& items) {
    Value array = Value::array();
    for (const auto& item : items) array.as_array().push_back(Value::string(item));
    return array;
  };
  Value filesystem = Value::object();
  filesystem.set("agentRoots", std::move(agent_roots));
  filesystem.set("state", std::move(state_volume));
  Value program_json = Value::object();
  // Fills the object passed as its last argument, using the same path form as the other copies
  // above.
  installation_json(env, program, form, program_json);
  Value vault = Value::object();
  vault.set("expected", Value::string(std::string(store)));
  vault.set("note", Value::string(std::string(store_note)));

  // The values moved in from here on are not read again; use one earlier if a new member depends
  // on it.
  Value json = Value::object();
  json.set("commit", Value::string(std::string(product::build_commit())));
  json.set("engineSelection", std::move(selection_json));
  json.set("filesystem", std::move(filesystem));
  json.set("hostRunning", Value::boolean(host_running));
  json.set("network", std::move(network));
  json.set("notes", strings(report.notes));
  json.set("otherInstallations", std::move(others));
  json.set("otherRegistrations", Value::array());
  json.set("owner", std::move(owner_json));
  json.set("preview", Value::boolean(product::kPreview));
  json.set("problems", strings(report.problems));
  json.set("profile", Value::string(profile_name));
  json.set("program", std::move(program_json));
  // The opposite of include_paths, so a reader of the JSON can tell which form its paths have.
  json.set("redacted", Value::boolean(!options.include_paths));
  json.set("runningEngine", std::move(running_engine));
  json.set("service", std::move(service_json));
  json.set("stateDir", Value::string(shown(state_folder)));
  json.set("stateExists", Value::boolean(state_exists));
  json.set("system", Value::string(system));
  json.set("target", Value::string(std::string(product::kTarget)));
  json.set("vault", std::move(vault));
  json.set("version", Value::string(std::string(product::kVersion)));
  return LifecycleOutput{std::move(text), std::move(json)};
}

}  // namespace kestrom::lifecycle
