#include "standalone/engine.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "kestrom/core/install.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/platform/process.hpp"
#include "kestrom/platform/socket.hpp"
#include "output/terminal_output.hpp"
#include "standalone/texts.hpp"

namespace kestrom::cli {
namespace {

namespace texts = standalone_texts;
using contracts::json::Value;
using core::LibraryError;

Value optional_text(const std::optional<std::string>& text) {
  return text ? Value::string(*text) : Value();
}

std::string_view skill_state_word(const core::SkillScanState& state) {
  using Kind = core::SkillScanState::Kind;
  switch (state.kind) {
    case Kind::Present:
      return "present";
    case Kind::Modified:
      return "modified";
    case Kind::RenamedFrom:
    case Kind::Renamed:
      return "renamed";
    case Kind::Replaced:
      return "replaced";
    case Kind::NeedsRebind:
      return "needs_rebind";
    case Kind::Missing:
      return "missing";
    case Kind::Unadopted:
      return "unadopted";
  }
  return "present";
}

std::string standalone_skill_text(const core::SkillScanEntry& skill) {
  std::string text = fmt::format("{} {:<12} {} {}\n", skill.local_id.value_or("-"),
                                 core::skill_scan_state_text(skill.state), skill.name,
                                 skill.bundle_hash.value_or(std::string(texts::kNotPortable)));
  if (skill.note) text += fmt::format("    {}\n", *skill.note);
  for (const auto& file : skill.files) {
    if (!file.executable) continue;
    text += fmt::format(fmt::runtime(texts::kFileFlagLine), fmt::arg("path", file.path),
                        fmt::arg("source", core::flag_source_text(file.source)));
    text += '\n';
  }
  return text;
}

Value standalone_skill_json(const core::SkillScanEntry& skill) {
  Value::Array files;
  for (const auto& file : skill.files) {
    files.push_back(Value::object(
        {{"executable", Value::boolean(file.executable)},
         {"path", Value::string(file.path)},
         {"source", Value::string(std::string(core::flag_source_text(file.source)))}}));
  }
  const bool renamed = skill.state.kind == core::SkillScanState::Kind::RenamedFrom;
  return Value::object({{"bundleHash", optional_text(skill.bundle_hash)},
                        {"detail", optional_text(skill.note)},
                        {"files", Value::array(std::move(files))},
                        {"localId", optional_text(skill.local_id)},
                        {"name", Value::string(skill.name)},
                        {"recordedHash", optional_text(skill.recorded_bundle_hash)},
                        {"renamedFrom", renamed ? Value::string(skill.state.old_name) : Value()},
                        {"state", Value::string(std::string(skill_state_word(skill.state)))}});
}

Value phase_json(core::OperationPhase phase) {
  return Value::string(std::string(core::phase_text(phase)));
}

}  // namespace

Result<core::EngineState, LibraryError> open_standalone_engine(const CommandLine& line) {
  if (!line.state) return unexpected(LibraryError::input(std::string(texts::kStateRequired)));
  return core::engine_state_open(*line.state);
}

Result<ClaimedEngine, LibraryError> open_claimed_standalone_engine(
    const CommandLine& line, const std::vector<std::string>& folders) {
  KESTROM_TRY_ASSIGN(auto engine, open_standalone_engine(line));
  KESTROM_TRY_ASSIGN(auto roots, core::library_roots_list(engine));
  std::vector<std::string> claimed;
  for (const auto& root : roots) claimed.push_back(root.path);
  for (const auto& folder : folders) {
    std::error_code ec;
    // A folder that is not there is the core's to report, not the claim's.
    if (std::filesystem::is_directory(folder, ec)) claimed.push_back(folder);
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

Result<CommandOutput, LibraryError> run_roots_list(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(auto engine, open_standalone_engine(line));
  KESTROM_TRY_ASSIGN(auto roots, core::library_roots_list(engine));
  std::string text;
  Value::Array rows;
  for (const auto& root : roots) {
    const std::string status = core::root_status_text(root.status);
    text += fmt::format("{} {:<9} {}\n", root.root_id, status, root.path);
    rows.push_back(Value::object({{"path", Value::string(root.path)},
                                  {"root", Value::string(root.root_id)},
                                  {"status", Value::string(status)}}));
  }
  if (roots.empty()) text = std::string(texts::kNoRoots) + "\n";
  return CommandOutput{std::move(text), Value::object({{"roots", Value::array(std::move(rows))}})};
}

Result<CommandOutput, LibraryError> run_library_scan(const CommandLine& line) {
  const std::string& root = line.words.at(2);
  KESTROM_TRY_ASSIGN(auto claimed, open_claimed_standalone_engine(line, {root}));
  KESTROM_TRY_ASSIGN(auto skills, core::library_scan(claimed.engine, root));
  std::string text;
  Value::Array rows;
  for (const auto& skill : skills) {
    text += standalone_skill_text(skill);
    rows.push_back(standalone_skill_json(skill));
  }
  if (skills.empty()) text = std::string(texts::kNoSkillFolders) + "\n";
  return CommandOutput{std::move(text), Value::object({{"skills", Value::array(std::move(rows))}})};
}

Result<CommandOutput, LibraryError> run_recover(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(auto claimed, open_claimed_standalone_engine(line, {}));
  KESTROM_TRY_ASSIGN(auto recovered, core::install_recover(claimed.engine));
  KESTROM_TRY_ASSIGN(auto operations, core::operations_list(claimed.engine.store()));
  std::string text;
  Value::Array recovered_json;
  for (const auto& item : recovered) {
    text +=
        fmt::format(fmt::runtime(texts::kRecoveredLine), fmt::arg("operation", item.operation_id),
                    fmt::arg("from", core::phase_text(item.from)),
                    fmt::arg("to", core::phase_text(item.to)), fmt::arg("detail", item.detail));
    text += '\n';
    recovered_json.push_back(Value::object({{"detail", Value::string(item.detail)},
                                            {"from", phase_json(item.from)},
                                            {"operationId", Value::string(item.operation_id)},
                                            {"to", phase_json(item.to)}}));
  }
  Value::Array pending_json;
  for (const auto& op : operations) {
    if (op.phase != core::OperationPhase::RecoveryRequired) continue;
    text += fmt::format(
        fmt::runtime(texts::kNeedsAttentionLine), fmt::arg("operation", op.op_id),
        fmt::arg("detail", op.detail.value_or(std::string(texts::kRecoveryRequiredDetail))));
    text += '\n';
    pending_json.push_back(Value::object(
        {{"detail", optional_text(op.detail)}, {"operationId", Value::string(op.op_id)}}));
  }
  if (text.empty()) text = std::string(texts::kNothingToRecover) + "\n";
  if (pending_json.empty()) {
    return CommandOutput{std::move(text),
                         Value::object({{"recovered", Value::array(std::move(recovered_json))},
                                        {"recoveryRequired", Value::array({})}})};
  }
  // The report goes to standard error in both modes; the failure carries only the count.
  for (auto report_line : output_lines_of(text)) eprint_line(report_line, TextStyle::Warning);
  return unexpected(LibraryError::recovery_required(fmt::format(
      fmt::runtime(texts::kNeedsAPerson),
      fmt::arg("count",
               count_noun(pending_json.size(), texts::kOperationNeeds, texts::kOperationsNeed)))));
}

Result<CommandOutput, LibraryError> run_standalone_status(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(auto engine, open_standalone_engine(line));
  KESTROM_TRY_ASSIGN(auto operations, core::operations_list(engine.store()));
  std::string text =
      fmt::format(fmt::runtime(texts::kStateLine), fmt::arg("folder", engine.path().string()));
  text += '\n';
  Value::Array rows;
  for (const auto& op : operations) {
    text += fmt::format("{} {:<17} {}\n", op.op_id, core::phase_text(op.phase), op.destination);
    rows.push_back(Value::object({{"bundleHash", Value::string(op.bundle_hash)},
                                  {"destination", Value::string(op.destination)},
                                  {"detail", optional_text(op.detail)},
                                  {"operationId", Value::string(op.op_id)},
                                  {"phase", phase_json(op.phase)},
                                  {"reviewId", Value::string(op.review_id)}}));
  }
  return CommandOutput{std::move(text),
                       Value::object({{"operations", Value::array(std::move(rows))}})};
}

}  // namespace kestrom::cli
