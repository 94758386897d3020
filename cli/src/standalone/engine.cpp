#include "standalone/engine.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "kestrom/core/library.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/socket.hpp"
#include "output/terminal_output.hpp"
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
  switch (refusal.kind) {
    case host::RuntimeRefusal::Kind::Busy:
      return LibraryError::busy(refusal.message);
    // Trying again would meet the same failure: it is no busy folder.
    case host::RuntimeRefusal::Kind::Failed:
      return LibraryError::internal(refusal.message);
    case host::RuntimeRefusal::Kind::NotSelected:
    case host::RuntimeRefusal::Kind::Incompatible:
      break;
  }
  return LibraryError::incompatible_state(refusal.message);
}

namespace {

enum class AbsentState { Create, Report };

Result<std::optional<core::EngineState>, LibraryError> standalone_engine_open(
    const CommandLine& line, AbsentState absent) {
  if (!line.state) return unexpected(LibraryError::input(std::string(texts::kStateRequired)));
  // What stands at the folder is known before anything is written there: the runtime check below
  // writes its lock and formats into it.
  KESTROM_TRY_ASSIGN(const core::StateFolderKind found,
                     absent == AbsentState::Report ? core::state_folder_inspect(*line.state)
                                                   : core::state_folder_prepare(*line.state));
  if (found == core::StateFolderKind::Absent && absent == AbsentState::Report) {
    return std::optional<core::EngineState>();
  }
  // The check's folders are opened by absolute path; the engine resolves the folder itself.
  KESTROM_TRY_ASSIGN(const std::string folder, absolute_path_arg(*line.state));
  auto check = host::runtime_check_standalone_begin(host::ProfileContext{}, folder);
  if (!check) return unexpected(library_error_from_runtime_refusal(check.error()));
  // The check's lock keeps a selection change by another process out until the state is open; it
  // is released when this returns, opened or not.
  core::EngineOpenOptions options;
  options.found_before = found;
  // The engine's own connection reads what the database holds, and this engine is held against
  // it before anything migrates or writes it: one open serves the check and the command.
  options.admit =
      [&check,
       &folder](const Result<core::StateProbe, LibraryError>& probe) -> Result<void, LibraryError> {
    auto admitted = host::runtime_check_standalone_admit(*check, folder, probe);
    if (!admitted) return unexpected(library_error_from_runtime_refusal(admitted.error()));
    return {};
  };
  KESTROM_TRY_ASSIGN(core::EngineState engine, core::engine_state_open(*line.state, options));
  return std::optional<core::EngineState>(std::move(engine));
}

Result<ClaimedEngine, LibraryError> standalone_engine_claim(
    core::EngineState engine, const std::vector<std::string>& folders) {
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

}  // namespace

Result<core::EngineState, LibraryError> open_standalone_engine(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(auto engine, standalone_engine_open(line, AbsentState::Create));
  return std::move(*engine);
}

Result<std::optional<core::EngineState>, LibraryError> open_standalone_engine_if_present(
    const CommandLine& line) {
  return standalone_engine_open(line, AbsentState::Report);
}

Result<ClaimedEngine, LibraryError> open_claimed_standalone_engine(
    const CommandLine& line, const std::vector<std::string>& folders) {
  KESTROM_TRY_ASSIGN(auto engine, open_standalone_engine(line));
  return standalone_engine_claim(std::move(engine), folders);
}

Result<std::optional<ClaimedEngine>, LibraryError> open_claimed_standalone_engine_if_present(
    const CommandLine& line) {
  KESTROM_TRY_ASSIGN(auto engine, open_standalone_engine_if_present(line));
  if (!engine) return std::optional<ClaimedEngine>();
  KESTROM_TRY_ASSIGN(auto claimed, standalone_engine_claim(std::move(*engine), {}));
  return std::optional<ClaimedEngine>(std::move(claimed));
}

std::optional<NewStateFolder> new_state_folder_note(const CommandLine& line) {
  if (!line.state) return std::nullopt;
  auto absolute = absolute_path_arg(*line.state);
  if (!absolute) return std::nullopt;
  std::filesystem::path folder = std::filesystem::path(*absolute).lexically_normal();
  if (!folder.has_filename()) folder = folder.parent_path();
  if (platform::path_exists(folder.native())) return std::nullopt;
  std::filesystem::path made_from = folder;
  while (made_from.has_parent_path() && made_from.parent_path() != made_from &&
         !platform::path_exists(made_from.parent_path().native())) {
    made_from = made_from.parent_path();
  }
  return NewStateFolder{folder.string(), made_from.string()};
}

void new_state_folder_remove_if_unused(const std::optional<NewStateFolder>& made) {
  if (!made || !platform::path_exists(made->folder)) return;
  (void)core::state_folder_remove_unused(made->folder, made->made_from);
}

std::string no_state_text(const CommandLine& line) {
  return fmt::format(fmt::runtime(texts::kNoState),
                     fmt::arg("folder", terminal_safe_text(line.state.value_or(""))));
}

}  // namespace kestrom::cli
