/*
 * Turns the core's records into JSON values for programs and, for a scanned skill, a text block
 * for people. Functions that emit a root or destination folder pass it through
 * cli_path_to_json_string and return a Result, because a path need not be valid UTF-8. The list
 * builders keep the order of their input and give an empty array for empty input. Optional members
 * stay in the object as null, so each kind of row has a fixed set of keys.
 */
#include "standalone/records.hpp"

#include <fmt/format.h>

#include "kestrom/contracts/utf8.hpp"
#include "output/terminal_output.hpp"
#include "standalone/texts.hpp"

namespace kestrom::cli {
namespace {

namespace texts = standalone_texts;
using contracts::json::Value;
using core::LibraryError;

// An absent text becomes null rather than "", so a reader can tell "none" from a text that is
// present but empty.
Value optional_text(const std::optional<std::string>& text) {
  return text ? Value::string(*text) : Value();
}

// Shared by the recovery and install rows, so a phase is spelled the same in both.
Value phase_json(core::OperationPhase phase) {
  return Value::string(std::string(core::phase_text(phase)));
}

}  // namespace

Result<Value, LibraryError> cli_path_to_json_string(std::string_view path) {
  // Linux allows arbitrary bytes in a path, while a JSON string holds Unicode text. The path is
  // refused rather than repaired, since a path with replaced bytes would name another folder.
  if (!contracts::is_valid_utf8(path)) {
    return unexpected(LibraryError::input(std::string(texts::kInvalidUtf8Path)));
  }
  return Value::string(std::string(path));
}

Result<Value, LibraryError> cli_opt_path_to_json(const std::optional<std::string>& path) {
  // No path is a success with null; only a path that is present can fail.
  if (!path) return Value();
  return cli_path_to_json_string(*path);
}

// Names, notes and paths come from the person's folders: each is made terminal-safe whole, so a
// line feed in a folder name cannot start a line of its own.
std::string standalone_skill_text(const core::SkillScanEntry& skill) {
  // The state is padded to at least 12 columns and a longer one is not cut, so the names line up
  // only below short states. A skill without a local id shows "-", and one without a bundle hash
  // shows "(not portable)".
  std::string text = fmt::format("{} {:<12} {} {}\n", skill.local_id.value_or("-"),
                                 terminal_safe_text(core::skill_scan_state_text(skill.state)),
                                 terminal_safe_text(skill.name),
                                 skill.bundle_hash.value_or(std::string(texts::kNotPortable)));
  if (skill.note) text += fmt::format("    {}\n", terminal_safe_text(*skill.note));
  for (const auto& file : skill.files) {
    // The text names only executable files; standalone_skill_json lists each file with its flag,
    // true or false.
    if (!file.executable) continue;
    // The template goes in as a runtime format string, so its field names are matched only when
    // the line is formatted. Renaming {path} or {source} in the template without changing the
    // names here makes fmt throw.
    text += fmt::format(fmt::runtime(texts::kFileFlagLine),
                        fmt::arg("path", terminal_safe_text(file.path)),
                        fmt::arg("source", core::flag_source_text(file.source)));
    // The template holds no line feed of its own, and the block promises one after each line.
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
  // The old name is read only for the RenamedFrom kind; any other state gives null for
  // "renamedFrom", while "state" carries the code in both cases.
  const bool renamed = skill.state.kind == core::SkillScanState::Kind::RenamedFrom;
  return Value::object(
      {{"bundleHash", optional_text(skill.bundle_hash)},
       {"detail", optional_text(skill.note)},
       {"files", Value::array(std::move(files))},
       {"localId", optional_text(skill.local_id)},
       {"name", Value::string(skill.name)},
       {"recordedHash", optional_text(skill.recorded_bundle_hash)},
       {"renamedFrom", renamed ? Value::string(skill.state.old_name) : Value()},
       {"state", Value::string(std::string(core::skill_scan_state_code(skill.state.kind)))}});
}

Value standalone_skills_json(const std::vector<core::SkillScanEntry>& skills) {
  Value::Array rows;
  for (const auto& skill : skills) rows.push_back(standalone_skill_json(skill));
  return Value::array(std::move(rows));
}

Result<Value, LibraryError> roots_json(const std::vector<core::RootRecord>& roots) {
  Value::Array rows;
  for (const auto& root : roots) {
    // One root with an unrepresentable path fails the whole list: the rows built so far are
    // dropped and the caller gets the error, not a shortened array.
    KESTROM_TRY_ASSIGN(auto path, cli_path_to_json_string(root.path));
    rows.push_back(Value::object({{"path", std::move(path)},
                                  {"root", Value::string(root.root_id)},
                                  {"status", Value::string(core::root_status_text(root.status))}}));
  }
  return Value::array(std::move(rows));
}

Value review_files_json(const std::vector<contracts::WireEntry>& files) {
  Value::Array rows;
  for (const auto& file : files) {
    rows.push_back(Value::object({{"executable", Value::boolean(file.executable)},
                                  {"path", Value::string(file.path)},
                                  {"sha256", Value::string(file.sha256)},
                                  {"size", Value::unsigned_integer(file.size)}}));
  }
  return Value::array(std::move(rows));
}

// Gives only the totals and digest of the folder at the destination, not its file names;
// review_files_json is the form that lists files one by one.
Value bundle_summary_json(const platform::DestinationReview& prior) {
  return Value::object({{"bytes", Value::unsigned_integer(prior.total_bytes)},
                        {"digest", Value::string(prior.digest)},
                        {"files", Value::unsigned_integer(prior.file_count)}});
}

Value recovered_items_json(const std::vector<core::InstallRecoveryOutcome>& items) {
  Value::Array rows;
  for (const auto& item : items) {
    rows.push_back(Value::object({{"detail", Value::string(item.detail)},
                                  {"from", phase_json(item.from)},
                                  {"operationId", Value::string(item.operation_id)},
                                  {"to", phase_json(item.to)}}));
  }
  return Value::array(std::move(rows));
}

Value pending_decisions_json(const std::vector<core::OperationSummary>& operations) {
  Value::Array rows;
  for (const auto& op : operations) {
    rows.push_back(Value::object(
        {{"detail", optional_text(op.detail)}, {"operationId", Value::string(op.op_id)}}));
  }
  return Value::array(std::move(rows));
}

Result<Value, LibraryError> install_outcomes_json(
    const std::vector<core::OperationSummary>& operations) {
  Value::Array rows;
  for (const auto& op : operations) {
    // Checked before the row is built, so a bad destination ends the call with an error and no
    // partial list. pending_decisions_json emits no folder and therefore needs no Result.
    KESTROM_TRY_ASSIGN(auto destination, cli_path_to_json_string(op.destination));
    rows.push_back(Value::object({{"bundleHash", Value::string(op.bundle_hash)},
                                  {"destination", std::move(destination)},
                                  {"detail", optional_text(op.detail)},
                                  {"operationId", Value::string(op.op_id)},
                                  {"phase", phase_json(op.phase)},
                                  {"reviewId", Value::string(op.review_id)}}));
  }
  return Value::array(std::move(rows));
}

}  // namespace kestrom::cli
