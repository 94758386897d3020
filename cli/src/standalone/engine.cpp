#include "standalone/engine.hpp"

#include "kestrom/core/library.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/socket.hpp"
#include "standalone/texts.hpp"

namespace kestrom::cli {
namespace {

namespace texts = standalone_texts;
using core::LibraryError;

bool names_existing_folder(const std::string& folder) {
  auto details = platform::path_entry_details(folder);
  return details && *details && (*details)->kind == platform::EntryKind::Directory;
}

}  // namespace

LibraryError library_error_from_runtime_refusal(const host::RuntimeRefusal& refusal) {
  if (refusal.kind == host::RuntimeRefusal::Kind::Failed)
    return LibraryError::busy(refusal.message);
  return LibraryError::incompatible_state(refusal.message);
}

Result<core::EngineState, LibraryError> open_standalone_engine(const CommandLine& line) {
  if (!line.state) return unexpected(LibraryError::input(std::string(texts::kStateRequired)));
  // The check's folders are opened by absolute path; the engine resolves the folder itself.
  KESTROM_TRY_ASSIGN(const std::string folder, absolute_path_arg(*line.state));
  auto lock = host::runtime_check_standalone(host::ProfileContext{}, folder);
  if (!lock) return unexpected(library_error_from_runtime_refusal(lock.error()));
  // The lock keeps a selection change by another process out until the state is open; it is
  // released when this returns, opened or not.
  return core::engine_state_open(*line.state);
}

Result<ClaimedEngine, LibraryError> open_claimed_standalone_engine(
    const CommandLine& line, const std::vector<std::string>& folders) {
  KESTROM_TRY_ASSIGN(auto engine, open_standalone_engine(line));
  KESTROM_TRY_ASSIGN(auto roots, core::library_roots_list(engine));
  std::vector<std::string> claimed;
  // A folder that is not there is the core's to report, not the claim's: a recorded root that
  // was moved away must not stop the very commands that rebind it or recover an install.
  for (const auto& root : roots) {
    if (names_existing_folder(root.path)) claimed.push_back(root.path);
  }
  for (const auto& folder : folders) {
    if (names_existing_folder(folder)) claimed.push_back(folder);
  }
  const std::string holder = host::claim_holder_text_command(
      engine.path().string(), static_cast<std::uint32_t>(platform::current_process_id()));
  auto claim = host::engine_claim_write(host::ProfileContext{}, claimed, holder);
  if (!claim) {
    if (claim.error().is_conflict()) {
      return unexpected(LibraryError::busy(claim.error().message()));
    }
    return unexpected(LibraryError::internal(claim.error().message()));
  }
  return ClaimedEngine{std::move(engine), std::move(*claim)};
}

}  // namespace kestrom::cli
