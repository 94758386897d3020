// The uninstall plan: built the same way for the dry run and for the real run, which then carries
// out its three possible steps in order (background sync off, the desktop's launch at sign-in,
// then the program file) and stops at the first failure. Everything else is only reported as
// kept.
#include "kestrom/lifecycle/uninstall.hpp"

#include <fmt/format.h>

#include "kestrom/contracts/product.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/lifecycle/installation.hpp"
#include "kestrom/lifecycle/service.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "uninstall/texts.hpp"

namespace kestrom::lifecycle {
namespace {

namespace texts = uninstall_texts;
using contracts::json::Value;
using core::LibraryError;

// Gathers what an uninstall plans, has done, keeps and leaves to the person, and turns the four
// lists into one text and one JSON value. lifecycle_uninstall finds the installation, the profile
// and the service status first, then walks the steps; each is added to planned before it runs and
// to done only after it succeeded. A failure returns the error without the lists, while steps
// already carried out stay carried out. The text shows only the kept items flagged for it, but the
// JSON holds them all.
struct UninstallLists {
  std::vector<std::string> planned;
  std::vector<std::string> done;
  std::vector<std::string> kept;
  std::vector<std::string> next;
  // The kept items the text lists under "Also kept:".
  std::vector<bool> also_kept;
  // Items must be added through here so that both vectors grow together: the text later reads
  // also_kept[i] to decide about kept[i].
  void keep(std::string item, bool listed) {
    kept.push_back(std::move(item));
    also_kept.push_back(listed);
  }
};

// An empty list becomes an empty array, so a reader of the report finds each key present even when
// nothing happened.
Value strings_json(const std::vector<std::string>& items) {
  Value array = Value::array();
  for (const auto& item : items) array.as_array().push_back(Value::string(item));
  return array;
}

std::string items_text(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items)
    text += fmt::format(fmt::runtime(texts::kItem), fmt::arg("item", item));
  return text;
}

// Asked both before deleting the program and before offering --remove-binary, so the preview does
// not offer the option to a channel for which the real run would ignore it.
bool removes_its_own_file(InstallationChannel channel) {
  return channel == InstallationChannel::Manual || channel == InstallationChannel::InstallScript;
}

}  // namespace

Result<std::string, LibraryError> binary_remove_or_rename(LifecycleOs,
                                                          std::string_view program_path) {
  // On Linux and macOS a running program's file can be deleted: the process keeps its copy.
  if (auto removed = platform::path_remove_file(program_path); !removed) {
    // The system's reason goes into the message, and the caller returns this error at once, so no
    // done line appears for a file that is still there.
    return unexpected(LibraryError::internal(
        fmt::format(fmt::runtime(texts::kDeleteFailed), fmt::arg("path", program_path),
                    fmt::arg("error", removed.error().message()))));
  }
  return fmt::format(fmt::runtime(texts::kDeleted), fmt::arg("path", program_path));
}

// In a preview the function still reads the service status and looks for files, but takes none of
// the three steps. The caller may pass a backend, which it keeps owning; with null the function
// makes its own.
Result<UninstallReport, LibraryError> lifecycle_uninstall(const LifecycleContext& context,
                                                          const UninstallOptions& options,
                                                          ServiceBackend* backend) {
  const LifecycleEnv& env = context.env;
  const bool apply = options.mode == UninstallMode::Apply;
  auto detected = installation_detect_current(env);
  if (!detected) {
    return unexpected(LibraryError::internal(fmt::format(
        fmt::runtime(texts::kFindThisProgram), fmt::arg("error", detected.error().text()))));
  }
  const Installation& installation = *detected;
  // Refused before the profile and the service are looked at, and in a preview as well: the app
  // contains this program, so it cannot be removed separately.
  if (installation.channel == InstallationChannel::MacApp) {
    return unexpected(LibraryError::unsupported(std::string(texts::kMacApp)));
  }
  KESTROM_TRY_ASSIGN(
      const LifecycleProfile profile,
      lifecycle_profile_new(options.profile.value_or("default"), installation.service_path,
                            options.profile_folder, env.os));
  // Declared outside the if because backend is only a raw pointer into it; the object has to live
  // until the service has been turned off.
  std::unique_ptr<ServiceBackend> own_backend;
  if (backend == nullptr) {
    own_backend = service_backend_for(context);
    backend = own_backend.get();
  }
  KESTROM_TRY_ASSIGN(const ServiceStatus status, backend->status(profile));

  UninstallLists lists;
  // 1. Background sync, when this installation owns it.
  const bool ours = !status.executable || !platform::path_exists_following(*status.executable) ||
                    paths_same_location(env.os, *status.executable, installation.service_path) ||
                    paths_same_location(env.os, *status.executable, installation.executable);
  // A service also counts as ours when its executable is unknown or no longer exists. A leftover
  // entry pointing at a deleted program is thus turned off and not reported as another
  // installation's.
  if (status.installed && ours) {
    lists.planned.emplace_back(texts::kTurnOff);
    if (apply) {
      // Runs before the program file is deleted, so that the service is not left set up for a
      // program that is gone. If it fails, the later steps are not tried.
      KESTROM_TRY(run_service_command_with(context, *backend, profile, ServiceVerb::Disable, {}));
      lists.done.emplace_back(texts::kTurnedOff);
    }
  } else if (status.installed) {
    // The executable can be dereferenced here: ours is true whenever it is missing, so this branch
    // is reached only with a value.
    lists.keep(fmt::format(fmt::runtime(texts::kOtherService),
                           fmt::arg("path", display_path_home_relative(env, *status.executable))),
               true);
  }
  // 2. The desktop's launch at sign-in: its autostart entry in the person's own configuration
  // folder. The menu entry and the icon the install placed belong to the system's folders and are
  // removed with the program.
  if (env.os == LifecycleOs::Linux) {
    const std::string autostart =
        config_folder_for(env) + "/autostart/" + std::string(product::kDesktopEntryName);
    if (platform::path_exists(autostart)) {
      const std::string shown = display_path_home_relative(env, autostart);
      lists.planned.push_back(
          fmt::format(fmt::runtime(texts::kRemoveAutostart), fmt::arg("path", shown)));
      if (apply) {
        if (auto removed = platform::path_remove_file(autostart); !removed) {
          return unexpected(LibraryError::internal(
              fmt::format(fmt::runtime(texts::kDeleteFailed), fmt::arg("path", autostart),
                          fmt::arg("error", removed.error().message()))));
        }
        lists.done.push_back(
            fmt::format(fmt::runtime(texts::kRemovedAutostart), fmt::arg("path", shown)));
      }
    }
  }
  // 3. The program file: only a copy placed by hand or by the install script is ours to delete.
  const std::string program_shown = display_path_home_relative(env, installation.executable);
  // Both conditions are needed. A hand-placed program without --remove-binary goes to the else
  // branch, where its removal is listed under next and left to the person.
  if (removes_its_own_file(installation.channel) && options.remove_binary) {
    lists.planned.push_back(
        fmt::format(fmt::runtime(texts::kDelete), fmt::arg("path", program_shown)));
    if (apply) {
      KESTROM_TRY_ASSIGN(std::string line,
                         binary_remove_or_rename(env.os, installation.executable));
      lists.done.push_back(std::move(line));
    }
  } else {
    lists.next.push_back(fmt::format(
        fmt::runtime(texts::kRemoveProgram),
        fmt::arg("hint", package_manager_removal_hint(installation.channel, program_shown))));
  }
  // 4. What stays.
  for (const core::AgentFolderRow& row : core::agent_folders_report(env.home)) {
    // Agents whose folder does not exist on this computer are left out of the report.
    if (!platform::path_is_folder_following(row.path.string())) continue;
    lists.keep(fmt::format(fmt::runtime(texts::kAgentFolder), fmt::arg("name", row.label),
                           fmt::arg("folder", display_path_home_relative(env, row.path.string()))),
               false);
  }
  // Not listed in the text, because its opening already says that skills stay; the item appears
  // only in the JSON.
  lists.keep(std::string(texts::kSkillFoldersStay), false);
  const std::string profile_folder = lifecycle_profile_folder(profile, env);
  if (platform::path_is_folder_following(profile_folder)) {
    lists.keep(fmt::format(fmt::runtime(texts::kLocalRecords),
                           fmt::arg("folder", display_path_home_relative(env, profile_folder))),
               true);
  }
  const std::string logs = log_folder_for(env);
  if (platform::path_is_folder_following(logs)) {
    lists.keep(fmt::format(fmt::runtime(texts::kLogs),
                           fmt::arg("folder", display_path_home_relative(env, logs))),
               true);
  }
  lists.keep(fmt::format(fmt::runtime(texts::kAccountSkills),
                         fmt::arg("service", product::kServiceDisplayName)),
             false);

  // The text.
  std::string text(texts::kOpening);
  // A failed step has already returned, so in a real run done has one entry for each entry in
  // planned.
  const std::vector<std::string>& shown = apply ? lists.done : lists.planned;
  if (!shown.empty()) {
    text += std::string(apply ? texts::kDone : texts::kThisWill) + "\n" + items_text(shown);
  }
  std::vector<std::string> also;
  for (std::size_t i = 0; i < lists.kept.size(); ++i) {
    if (lists.also_kept[i]) also.push_back(lists.kept[i]);
  }
  if (!also.empty()) text += std::string(texts::kAlsoKept) + "\n" + items_text(also);
  // With no service, no autostart entry and a package manager's program, shown is empty: the text
  // skips "This will:" and puts the removal hint under "To uninstall:".
  text += std::string(shown.empty() ? texts::kToUninstall : texts::kThen) + "\n" +
          items_text(lists.next);
  if (!apply) {
    // The option is offered only if it would change something: a manual install previewed without
    // it gets "--yes [--remove-binary]", and one previewed with it gets just "--yes".
    const bool offer_binary = removes_its_own_file(installation.channel) && !options.remove_binary;
    text += fmt::format(fmt::runtime(texts::kGoAhead),
                        fmt::arg("suffix", offer_binary ? texts::kRemoveBinaryOption : ""));
  }

  Value json = Value::object();
  json.set("channel", Value::string(std::string(installation_channel_name(installation.channel))));
  json.set("done", strings_json(lists.done));
  json.set("dryRun", Value::boolean(!apply));
  json.set("kept", strings_json(lists.kept));
  json.set("next", strings_json(lists.next));
  // Filled in both modes, so the JSON of a real run holds the plan beside what was done; dryRun
  // tells the two apart.
  json.set("planned", strings_json(lists.planned));
  return UninstallReport{std::move(text), std::move(json)};
}

}  // namespace kestrom::lifecycle
