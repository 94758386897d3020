// The runtime checks: whether this engine may work on a folder, held against the folder's engine
// selection, its state database and the formats engines recorded there.
//
// Order of the standalone check (each step under the folder's config.lock, so no selection change
// by another process comes between the check, the recording and the caller's opening):
//  1. config.lock, waited for as the context says.
//  2. The selection: another selected engine keeps the folder (this program's runtime id is read
//     only to compare with a selection).
//  3. The state probe and the recorded formats, held against this program's build.
//  4. The startup formats recorded, so later engines are held against them.
#include <fmt/format.h>

#include "kestrom/core/state.hpp"
#include "kestrom/host/profile.hpp"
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
  auto id = engine_file_digest(*self);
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

Result<std::optional<StateProbe>, ProfileError> state_store_probe(std::string_view profile_folder) {
  auto probe = core::state_store_probe(std::filesystem::path(std::string(profile_folder)));
  if (!probe) return unexpected(ProfileError::failed(probe.error().message()));
  if (!*probe) return std::optional<StateProbe>();
  // A database without tables has no markers: schema 0, which no rule holds against an engine.
  return std::optional<StateProbe>(StateProbe{(*probe)->schema_version.value_or(0),
                                              (*probe)->min_writer_version.value_or(0),
                                              (*probe)->partition_schemas});
}

Result<ConfigLock, RuntimeRefusal> runtime_check_standalone(const ProfileContext& context,
                                                            std::string_view folder) {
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
  auto probe = state_store_probe(folder);
  if (!probe)
    return refused(Kind::Incompatible, coded(texts::kStateUnreadable, probe.error().message));
  auto formats = recorded_formats_load(folder);
  if (!formats) return refused(Kind::Incompatible, formats.error().message);
  // Only a profile pinned to its selected engine refuses a migration to this engine's schema.
  const KeepMigration keep =
      *selection && !(*selection)->follow_installed ? KeepMigration::Yes : KeepMigration::No;
  const auto reasons = engine_compatibility_reasons(build_info_json(), *probe, *formats, keep);
  if (!reasons.empty()) {
    const std::string& first = reasons.front().message;
    return refused(Kind::Incompatible,
                   coded(texts::kCompatibilityRefused,
                         first.empty() ? std::string(texts::kIncompatibleStateWords) : first));
  }
  if (auto recorded = recorded_formats_record(folder, engine_startup_formats()); !recorded) {
    return refused(Kind::Failed, recorded.error().message);
  }
  return std::move(*lock);
}

}  // namespace kestrom::host
