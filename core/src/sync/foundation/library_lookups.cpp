// The lookups of a skill's local binding. Each query runs by itself, without a transaction: a
// library change between two of them is caught by the checks that follow, since
// mapped_skill_resolve compares what it read with what it opened, and mapped_skill_read resolves
// again after reading.
#include <algorithm>

#include "kestrom/core/install/rows.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/library/roots.hpp"
#include "kestrom/core/library/rows.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/sync.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/tree.hpp"
#include "sync/sync_internal.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {

namespace texts = sync_texts;
namespace fs = std::filesystem;

namespace {

// Either path is a leading run of the other's components.
bool paths_overlap(const fs::path& a, const fs::path& b) {
  return path_starts_with(a, b) || path_starts_with(b, a);
}

SyncError local(const platform::PlatformError& error) {
  return SyncError(library_error_from_platform(error));
}

SyncError read_error(const LibraryError& error) {
  if (error.kind() == LibraryErrorKind::Refused && error.reason() == refusal::kUnsupportedEntry) {
    return SyncError::unsupported_entry(error.message());
  }
  return SyncError::invalid_bundle(error.display());
}

}  // namespace

Result<contracts::LocalBinding, SyncError> skill_location_by_local_id(EngineState& engine,
                                                                      std::string_view local_id) {
  KESTROM_TRY_ASSIGN(auto row, library_rows::skill_place_read(engine.store(), local_id));
  if (!row) return unexpected(SyncError::local_conflict(texts::unknown_local_skill(local_id)));
  KESTROM_TRY_ASSIGN(std::string root, row->text(0));
  KESTROM_TRY_ASSIGN(std::string name, row->text(1));
  return contracts::LocalBinding{std::string(local_id), std::move(root), std::move(name)};
}

Result<std::optional<std::string>, LibraryError> skill_local_id_by_path(EngineState& engine,
                                                                        const fs::path& root,
                                                                        std::string_view name) {
  KESTROM_TRY_ASSIGN(std::string text, path_to_text(root));
  KESTROM_TRY_ASSIGN(auto row, library_rows::skill_id_at_place_read(engine.store(), text, name));
  if (!row) return std::optional<std::string>();
  KESTROM_TRY_ASSIGN(std::string local_id, row->text(0));
  return std::optional<std::string>(std::move(local_id));
}

Result<platform::RootHandle, SyncError> library_root_check(EngineState& engine,
                                                           const fs::path& root_path) {
  auto opened = platform::root_open(root_path.native());
  if (!opened) {
    return unexpected(SyncError::unsafe_filesystem(
        texts::root_open_failed(root_path.string(), opened.error().message())));
  }
  platform::RootHandle root = std::move(*opened);
  if (paths_overlap(fs::path(root.path()), engine.path())) {
    return unexpected(SyncError::unsafe_filesystem(std::string(texts::kRootsOverlapState)));
  }
  KESTROM_TRY_ASSIGN(std::string text, path_to_text(fs::path(root.path())));
  KESTROM_TRY_ASSIGN(auto row, library_rows::library_root_identity_read(engine.store(), text));
  // A managed root has no library row, so it never passes.
  if (!row) return unexpected(SyncError::unsafe_filesystem(texts::not_an_approved_root(text)));
  KESTROM_TRY_ASSIGN(std::string identity, row->text(0));
  if (!path_identity_matches(root.identity(), identity)) {
    return unexpected(SyncError::unsafe_filesystem(texts::root_replaced(text)));
  }
  return root;
}

namespace {

// The recorded place, as the binding names it: RecoveryRequired otherwise.
Result<MappedPlace, SyncError> mapped_place_check(const MappedPlace* recorded,
                                                  const contracts::LocalBinding& binding) {
  if (recorded == nullptr) {
    return unexpected(SyncError::recovery_required(std::string(texts::kMappedSkillNoIdentity)));
  }
  if (recorded->root_path != binding.root || recorded->name != binding.name) {
    return unexpected(SyncError::recovery_required(std::string(texts::kMappedSkillMoved)));
  }
  return *recorded;
}

Result<MappedPlace, SyncError> mapped_place_from_row(const SqlRow& row, std::size_t first) {
  MappedPlace place;
  KESTROM_TRY_ASSIGN(place.root_path, row.text(first));
  KESTROM_TRY_ASSIGN(place.root_identity, row.text(first + 1));
  KESTROM_TRY_ASSIGN(place.name, row.text(first + 2));
  KESTROM_TRY_ASSIGN(place.skill_identity, row.text(first + 3));
  return place;
}

Result<MappedPlace, SyncError> mapped_place_read(EngineState& engine,
                                                 const contracts::LocalBinding& binding) {
  KESTROM_TRY_ASSIGN(auto row, library_rows::skill_mapping_read(engine.store(), binding.local_id));
  if (!row) return mapped_place_check(nullptr, binding);
  KESTROM_TRY_ASSIGN(const MappedPlace place, mapped_place_from_row(*row, 0));
  return mapped_place_check(&place, binding);
}

// The recorded place's identities against its root and the folder found at its name.
Result<void, SyncError> mapped_folder_identity_check(
    const platform::RootHandle& root, const MappedPlace& place,
    const std::optional<platform::FileIdentity>& folder) {
  // library_root_check compared the identity found by path; this is the one joined to the skill,
  // read before the root was opened.
  if (!path_identity_matches(root.identity(), place.root_identity)) {
    return unexpected(SyncError::unsafe_filesystem(std::string(texts::kLibraryRootReplaced)));
  }
  // "-" is the record of a folder whose identity was never known: it proves nothing.
  if (!folder || place.skill_identity == unknown_identity_text() ||
      !path_identity_matches(*folder, place.skill_identity)) {
    return unexpected(SyncError::recovery_required(std::string(texts::kMappedFolderReplaced)));
  }
  return {};
}

Result<void, SyncError> mapped_folder_check(const platform::RootHandle& root,
                                            const MappedPlace& place) {
  auto entry = platform::entry_identity(root, place.name);
  if (!entry) return unexpected(local(entry.error()));
  return mapped_folder_identity_check(root, place, *entry);
}

// mapped_place_check of the binding's place among the places a pass read at its start.
Result<MappedPlace, SyncError> recorded_place_check(const RecordedPlaces& places,
                                                    const contracts::LocalBinding& binding) {
  const auto recorded = places.by_local_id.find(binding.local_id);
  return mapped_place_check(recorded == places.by_local_id.end() ? nullptr : &recorded->second,
                            binding);
}

}  // namespace

Result<const platform::RootHandle*, SyncError> checked_root(EngineState& engine,
                                                            CheckedRoots& roots,
                                                            const std::string& root_path) {
  auto found = roots.opened.find(root_path);
  if (found == roots.opened.end()) {
    KESTROM_TRY_ASSIGN(platform::RootHandle root, library_root_check(engine, root_path));
    found = roots.opened.emplace(root_path, std::move(root)).first;
  }
  return &found->second;
}

namespace {

// The recorded place of the binding and its root from the pass's roots, checked into them on
// first use: mapped_skill_resolve_in but for the look at the folder itself.
Result<std::pair<const platform::RootHandle*, MappedPlace>, SyncError> mapped_place_and_root_in(
    EngineState& engine, CheckedRoots& roots, const contracts::LocalBinding& binding) {
  std::optional<MappedPlace> taken;
  if (roots.places) {
    KESTROM_TRY_ASSIGN(taken, recorded_place_check(*roots.places, binding));
  } else {
    KESTROM_TRY_ASSIGN(taken, mapped_place_read(engine, binding));
  }
  KESTROM_TRY_ASSIGN(const platform::RootHandle* root,
                     checked_root(engine, roots, taken->root_path));
  return std::pair<const platform::RootHandle*, MappedPlace>(root, std::move(*taken));
}

// mapped_place_and_root_in with the folder itself checked against its recorded identity.
Result<std::pair<const platform::RootHandle*, MappedPlace>, SyncError>
mapped_skill_resolve_with_place_in(EngineState& engine, CheckedRoots& roots,
                                   const contracts::LocalBinding& binding) {
  KESTROM_TRY_ASSIGN(auto resolved, mapped_place_and_root_in(engine, roots, binding));
  KESTROM_TRY(mapped_folder_check(*resolved.first, resolved.second));
  return resolved;
}

// mapped_skill_resolve with the root from the pass's roots, checked into them on first use.
Result<const platform::RootHandle*, SyncError> mapped_skill_resolve_in(
    EngineState& engine, CheckedRoots& roots, const contracts::LocalBinding& binding) {
  KESTROM_TRY_ASSIGN(const auto resolved,
                     mapped_skill_resolve_with_place_in(engine, roots, binding));
  return resolved.first;
}

}  // namespace

Result<RecordedPlaces, SyncError> recorded_places_read(EngineState& engine) {
  KESTROM_TRY_ASSIGN(auto rows, library_rows::skill_mappings_read(engine.store()));
  RecordedPlaces places;
  for (const SqlRow& row : rows) {
    KESTROM_TRY_ASSIGN(std::string local_id, row.text(0));
    KESTROM_TRY_ASSIGN(MappedPlace place, mapped_place_from_row(row, 1));
    places.by_local_id.emplace(std::move(local_id), std::move(place));
  }
  return places;
}

Result<const platform::RootHandle*, SyncError> mapped_skill_resolve(
    EngineState& engine, CheckedRoots& roots, const contracts::LocalBinding& binding) {
  return mapped_skill_resolve_in(engine, roots, binding);
}

Result<std::pair<const platform::RootHandle*, MappedPlace>, SyncError> mapped_place_and_root(
    EngineState& engine, CheckedRoots& roots, const contracts::LocalBinding& binding) {
  return mapped_place_and_root_in(engine, roots, binding);
}

Result<std::pair<const platform::RootHandle*, MappedPlace>, SyncError>
mapped_skill_resolve_with_place(EngineState& engine, CheckedRoots& roots,
                                const contracts::LocalBinding& binding) {
  return mapped_skill_resolve_with_place_in(engine, roots, binding);
}

Result<platform::RootHandle, SyncError> mapped_skill_resolve(
    EngineState& engine, const contracts::LocalBinding& binding) {
  KESTROM_TRY_ASSIGN(MappedPlace place, mapped_place_read(engine, binding));
  KESTROM_TRY_ASSIGN(platform::RootHandle root, library_root_check(engine, place.root_path));
  KESTROM_TRY(mapped_folder_check(root, place));
  return root;
}

Result<bool, SyncError> mapped_skill_scan(EngineState& engine,
                                          const contracts::LocalBinding& binding) {
  KESTROM_TRY_ASSIGN(platform::RootHandle root, mapped_skill_resolve(engine, binding));
  auto review = platform::destination_digest(root, binding.name);
  if (!review) return unexpected(local(review.error()));
  if (!*review) return false;
  return platform::listing_has_git(**review) || folder_in_git_checkout(root, binding.name);
}

Result<MappedSkillRead, SyncError> mapped_skill_read(EngineState& engine,
                                                     const contracts::LocalBinding& binding) {
  KESTROM_TRY(mapped_skill_resolve(engine, binding));
  auto read = skill_folder_bundle(engine, binding.root, binding.name);
  if (!read) return unexpected(read_error(read.error()));
  // Resolved again: a folder replaced or moved while it was read is refused, its bundle dropped.
  // Its folders come from the same walk as its files, so the two always describe one tree.
  KESTROM_TRY(mapped_skill_resolve(engine, binding));
  return MappedSkillRead{std::move(read->bundle), std::move(read->directories), false};
}

Result<MappedSkillRead, SyncError> mapped_skill_read(EngineState& engine, CheckedRoots& roots,
                                                     const contracts::LocalBinding& binding) {
  KESTROM_TRY_ASSIGN(const platform::RootHandle* root,
                     mapped_skill_resolve_in(engine, roots, binding));
  auto read = detail::skill_folder_bundle_in(engine, *root, binding.name);
  if (!read) return unexpected(read_error(read.error()));
  // Resolved again, as mapped_skill_read does; the root was checked once for the whole pass.
  KESTROM_TRY(mapped_skill_resolve_in(engine, roots, binding));
  return MappedSkillRead{std::move(read->bundle), std::move(read->directories), false};
}

MappedSkillsReadAhead mapped_skills_read_prepare(
    EngineState& engine, CheckedRoots& roots, std::span<const contracts::LocalBinding> bindings) {
  MappedSkillsReadAhead ahead;
  ahead.out_.resize(bindings.size());
  std::vector<detail::SkillFolderAsked> asked;
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    auto resolved = mapped_place_and_root_in(engine, roots, bindings[i]);
    // The caller meets the failure again in mapped_skill_read, where it is recorded.
    if (!resolved) continue;
    asked.push_back({resolved->first, bindings[i].name});
    ahead.items_.push_back({i, resolved->first, std::move(resolved->second), {}});
  }
  auto records = detail::skill_folder_records_in(engine, asked);
  for (std::size_t k = 0; k < records.size(); ++k) ahead.items_[k].records = std::move(records[k]);
  // The places a pass took at its start do not change during it, so the resolution after reading
  // needs only the place and the root held here; otherwise the calling thread resolves again.
  ahead.resolves_after_read_ = roots.places.has_value();
  return ahead;
}

void MappedSkillsReadAhead::read_one(std::size_t k) {
  const Item& item = items_[k];
  std::optional<Result<MappedSkillRead, SyncError>>& out = out_[item.binding];
  auto read = detail::skill_folder_tree_read(*item.root, item.place.name, item.records);
  // The folder's half of the resolution before reading. The read opened the folder by its name,
  // so the folder it read is the one that stood there when it began: when that is the recorded
  // one, a look by name beforehand would have found it too. A failed read is looked at by name,
  // so its failure is kept only for a folder that is still the recorded one. A failure leaves no
  // read, and the caller meets it again in mapped_skill_read, where it is recorded.
  if (read ? !mapped_folder_identity_check(*item.root, item.place, read->identity)
           : !mapped_folder_check(*item.root, item.place)) {
    return;
  }
  if (!read) {
    out.emplace(unexpected(read_error(read.error())));
    return;
  }
  if (resolves_after_read_) {
    // A folder replaced or moved while it was read is refused, its bundle dropped.
    if (auto again = mapped_folder_check(*item.root, item.place); !again) {
      out.emplace(unexpected(std::move(again).error()));
      return;
    }
  }
  out.emplace(
      MappedSkillRead{std::move(read->bundle), std::move(read->directories), resolves_after_read_});
}

std::vector<std::optional<Result<MappedSkillRead, SyncError>>> MappedSkillsReadAhead::taken() && {
  return std::move(out_);
}

Result<MappedSkillRead, SyncError> mapped_skill_read_finish(
    EngineState& engine, CheckedRoots& roots, const contracts::LocalBinding& binding,
    Result<MappedSkillRead, SyncError> read) {
  if (!read) return read;
  // Resolved again, as mapped_skill_read does, unless the read ahead already did it.
  if (!read->resolved_after_read) {
    KESTROM_TRY(mapped_skill_resolve_in(engine, roots, binding));
  }
  return read;
}

Result<contracts::Bundle, SyncError> mapped_skill_manifest(EngineState& engine,
                                                           const contracts::LocalBinding& binding) {
  KESTROM_TRY_ASSIGN(MappedSkillRead read, mapped_skill_read(engine, binding));
  return std::move(read.bundle);
}

Result<InstallReview, LibraryError> sync_review_create(EngineState& engine,
                                                       const contracts::Bundle& bundle,
                                                       const std::string& root,
                                                       const std::string& name) {
  return review_create_for_root_kind(engine, ReviewSource::in_memory(bundle), root, name,
                                     std::nullopt);
}

}  // namespace kestrom::core
