// The runtime checks: whether this engine may work on a folder, held against the folder's engine
// selection, its state database and the formats engines recorded there.
//
// Order of the standalone check (each step under the folder's config.lock, so no selection change
// by another process comes between the check, the recording and the caller's opening):
//  1. config.lock, waited for as the context says.
//  2. The selection: another selected engine keeps the folder (this program's runtime id is read
//     only to compare with a selection).
//  3. The recorded formats, then the state probe with them, held against this program's build
//     (runtime_check_standalone_begin refuses by the formats alone before the caller opens
//     anything; runtime_check_standalone_admit holds the probe the caller's open read).
//  4. The startup formats recorded, so later engines are held against them.
#include <fmt/format.h>

#include "kestrom/core/state.hpp"
#include "kestrom/host/profile.hpp"
#include "kestrom/platform/paths.hpp"
#include "kestrom/platform/process.hpp"
#include "refusals.hpp"
#include "texts.hpp"

namespace kestrom::host {
namespace {

namespace texts = profile_texts;
using Kind = RuntimeRefusal::Kind;

Result<std::string, ProfileError> runtime_id_compute() {
  auto self = platform::current_executable_path();
  if (!self) {
    return unexpected(ProfileError::failed(fmt::format(fmt::runtime(texts::kFindThisProgram),
                                                       fmt::arg("error", self.error().text()))));
  }
  // Remembered per user by the program's stamp, so a host's start does not read its own tens
  // of megabytes each time; without a runtime folder it is computed.
  auto folder = platform::runtime_folder(platform::process_folder_environment());
  auto id = folder ? engine_file_digest_remembered(*self, *folder, contracts::system_clock())
                   : engine_file_digest(*self);
  if (!id) {
    return unexpected(
        ProfileError::failed(fmt::format(fmt::runtime(texts::kReadProgram), fmt::arg("path", *self),
                                         fmt::arg("error", id.error().message))));
  }
  return id;
}

}  // namespace

Result<std::string, ProfileError> runtime_id_current() {
  // Initialised once, safely against concurrent first use; a failure is kept as well.
  static const Result<std::string, ProfileError> cell = runtime_id_compute();
  return cell;
}

namespace {

// A database without tables has no markers: schema 0, which no rule holds against an engine.
StateProbe state_probe_of(const core::StateProbe& probe) {
  return StateProbe{probe.schema_version.value_or(0), probe.min_writer_version.value_or(0),
                    probe.partition_schemas};
}

// The first reason, as the refusal words it.
RuntimeRefusal compatibility_refusal(const std::vector<CompatibilityReason>& reasons) {
  const std::string& first = reasons.front().message;
  return RuntimeRefusal{Kind::Incompatible,
                        coded(texts::kCompatibilityRefused,
                              first.empty() ? std::string(texts::kIncompatibleStateWords) : first)};
}

// Steps 3 and 4 of the order above, for a probe that was read (none: no database yet).
Result<void, RuntimeRefusal> standalone_formats_admit(const StandaloneCheck& check,
                                                      std::string_view folder,
                                                      const std::optional<StateProbe>& probe) {
  const auto reasons =
      engine_compatibility_reasons(build_info_json(), probe, check.recorded_formats, check.keep);
  if (!reasons.empty()) return unexpected(compatibility_refusal(reasons));
  if (auto recorded = recorded_formats_record(folder, engine_startup_formats()); !recorded) {
    return unexpected(RuntimeRefusal{Kind::Failed, recorded.error().message});
  }
  return {};
}

RuntimeRefusal state_unreadable_refusal(const std::string& message) {
  return RuntimeRefusal{Kind::Incompatible, coded(texts::kStateUnreadable, message)};
}

}  // namespace

Result<std::optional<StateProbe>, ProfileError> state_store_probe(std::string_view profile_folder) {
  auto probe = core::state_store_probe(std::filesystem::path(std::string(profile_folder)));
  if (!probe) return unexpected(ProfileError::failed(probe.error().message()));
  if (!*probe) return std::optional<StateProbe>();
  return std::optional<StateProbe>(state_probe_of(**probe));
}

Result<StandaloneCheck, RuntimeRefusal> runtime_check_standalone_begin(
    const ProfileContext& context, std::string_view folder) {
  auto lock = config_lock_acquire(folder, context.config_lock_wait);
  if (!lock) {
    const bool held = lock.error().kind == ProfileErrorKind::Busy;
    return refused(held ? Kind::Busy : Kind::Failed, lock.error().message);
  }
  auto selection = runtime_selection_load(folder);
  if (!selection) return refused(Kind::Incompatible, selection.error().message);
  // This program's id only matters against a selection; without one its executable (tens of
  // megabytes) is not read on every command.
  if (*selection) {
    auto own = runtime_id_current();
    if (!own) return refused(Kind::Failed, own.error().message);
    if ((*selection)->selected.runtime_id != *own) {
      return refused(Kind::NotSelected,
                     fmt::format(fmt::runtime(texts::kStandaloneNotSelected),
                                 fmt::arg("code", texts::kNotSelected), fmt::arg("folder", folder),
                                 fmt::arg("id", (*selection)->selected.runtime_id),
                                 fmt::arg("executable", (*selection)->selected.executable)));
    }
  }
  auto formats = recorded_formats_load(folder);
  if (!formats) return refused(Kind::Incompatible, formats.error().message);
  // Only a profile pinned to its selected engine refuses a migration to this engine's schema.
  const KeepMigration keep =
      *selection && !(*selection)->follow_installed ? KeepMigration::Yes : KeepMigration::No;
  StandaloneCheck check{std::move(*lock), keep, std::move(*formats)};
  // What needs no probe is refused before the caller opens anything in the folder.
  const auto reasons =
      engine_compatibility_reasons(build_info_json(), std::nullopt, check.recorded_formats, keep);
  if (!reasons.empty()) return unexpected(compatibility_refusal(reasons));
  return check;
}

Result<void, RuntimeRefusal> runtime_check_standalone_admit(
    const StandaloneCheck& check, std::string_view folder,
    const Result<core::StateProbe, core::LibraryError>& probe) {
  if (!probe) return unexpected(state_unreadable_refusal(probe.error().message()));
  return standalone_formats_admit(check, folder, state_probe_of(*probe));
}

Result<ConfigLock, RuntimeRefusal> runtime_check_standalone(const ProfileContext& context,
                                                            std::string_view folder) {
  KESTROM_TRY_ASSIGN(StandaloneCheck check, runtime_check_standalone_begin(context, folder));
  auto probe = state_store_probe(folder);
  if (!probe) return unexpected(state_unreadable_refusal(probe.error().message));
  KESTROM_TRY(standalone_formats_admit(check, folder, *probe));
  return std::move(check.lock);
}

}  // namespace kestrom::host
