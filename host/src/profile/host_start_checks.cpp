// The runtime checks around a host's start: the client's check before it starts one, and the
// host's own check before it serves.
//
// Order of the serve check (all under the profile's config.lock, so no selection change by
// another process comes between the check and the recording):
//  1. config.lock, waited for as the context says.
//  2. The library home, pinned on first use.
//  3. The selection: another selected engine serves the profile.
//  4. The state probe and the recorded formats, held against this program's build.
//  5. The startup formats recorded, so later engines are held against them.
#include <fmt/format.h>

#include "kestrom/host/profile.hpp"
#include "refusals.hpp"
#include "texts.hpp"

namespace kestrom::host {
namespace {

namespace texts = profile_texts;
using Kind = RuntimeRefusal::Kind;

KeepMigration keep_migration(const std::optional<RuntimeSelection>& selection) {
  // Only a profile pinned to its selected engine refuses a migration to a newer schema.
  return selection && !selection->follow_installed ? KeepMigration::Yes : KeepMigration::No;
}

// Steps 4 of both checks: the candidate's build against the state and the recorded formats.
Result<void, RuntimeRefusal> candidate_compatible(std::string_view folder,
                                                  const contracts::json::Value& candidate,
                                                  KeepMigration keep) {
  auto probe = state_store_probe(folder);
  if (!probe)
    return refused(Kind::Incompatible, coded(texts::kStateUnreadable, probe.error().message));
  auto formats = recorded_formats_load(folder);
  if (!formats) return refused(Kind::Incompatible, formats.error().message);
  const auto reasons = engine_compatibility_reasons(candidate, *probe, *formats, keep);
  if (reasons.empty()) return {};
  const std::string& first = reasons.front().message;
  return refused(Kind::Incompatible,
                 coded(texts::kCompatibilityRefused,
                       first.empty() ? std::string(texts::kIncompatibleStateWords) : first));
}

}  // namespace

Result<ServeCheck, RuntimeRefusal> runtime_check_for_serve(
    const ProfileContext& context, const ProfileLocation& location,
    const std::optional<std::string>& library_home_option) {
  auto lock = config_lock_acquire(location.folder, context.config_lock_wait);
  if (!lock) return refused(Kind::Failed, lock.error().message);
  auto home = profile_library_home_resolve(context, location, library_home_option);
  if (!home) return refused(Kind::Incompatible, home.error().message);
  auto own = runtime_id_current();
  if (!own) return refused(Kind::Failed, own.error().message);
  auto selection = runtime_selection_load(location.folder);
  if (!selection) return refused(Kind::Incompatible, selection.error().message);
  if (*selection && (*selection)->selected.runtime_id != *own) {
    return refused(
        Kind::NotSelected,
        fmt::format(
            fmt::runtime(texts::kServeNotSelected), fmt::arg("code", texts::kNotSelected),
            fmt::arg("profile", location.name), fmt::arg("id", (*selection)->selected.runtime_id),
            fmt::arg("executable", (*selection)->selected.executable), fmt::arg("own", *own)));
  }
  KESTROM_TRY(candidate_compatible(location.folder, build_info_json(), keep_migration(*selection)));
  if (auto recorded = recorded_formats_record(location.folder, engine_startup_formats());
      !recorded) {
    return refused(Kind::Failed, recorded.error().message);
  }
  return ServeCheck{selection_generation(*selection), std::move(*home), std::move(*own)};
}

Result<void, RuntimeRefusal> runtime_check_before_host_start(std::string_view profile_folder) {
  auto selection = runtime_selection_load(profile_folder);
  if (!selection) return refused(Kind::Failed, selection.error().message);
  contracts::json::Value candidate = build_info_json();
  if (*selection) {
    // A selected engine that never described itself is taken as it is.
    if ((*selection)->selected.build.is_null()) return {};
    candidate = (*selection)->selected.build;
  }
  return candidate_compatible(profile_folder, candidate, keep_migration(*selection));
}

}  // namespace kestrom::host
