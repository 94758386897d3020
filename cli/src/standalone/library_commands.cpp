/*
 * Runs the library and roots commands against the engine for --state, turning each core result
 * into text and JSON. The words of the command itself fill positions 0 and 1 of line.words, so
 * arguments start at 2. Commands that may touch library folders open a claimed engine and keep it
 * in a local until they return, which holds the claim over the core call. Listing roots takes no
 * claim and creates no state folder.
 */
#include "standalone/library_commands.hpp"

#include <fmt/format.h>

#include "kestrom/core/library.hpp"
#include "output/terminal_output.hpp"
#include "standalone/engine.hpp"
#include "standalone/records.hpp"
#include "standalone/texts.hpp"

namespace kestrom::cli {
namespace {

namespace texts = standalone_texts;
using contracts::json::Value;
using core::LibraryError;

// The text must use {skill} as its only placeholder. No newline is added here, so the line end has
// to come from the text or from the skill's own text.
std::string with_skill(std::string_view text, const core::SkillScanEntry& skill) {
  return fmt::format(fmt::runtime(text), fmt::arg("skill", standalone_skill_text(skill)));
}

}  // namespace

Result<CommandOutput, LibraryError> run_library_scan(const CommandLine& line) {
  const std::string& root = line.words.at(2);
  // The root is named for the claim because it may not be recorded yet. If it does not exist the
  // claim leaves it out, and library_scan is the call that meets the missing folder.
  KESTROM_TRY_ASSIGN(auto claimed, open_claimed_standalone_engine(line, {root}));
  KESTROM_TRY_ASSIGN(auto skills, core::library_scan(claimed.engine, root));
  std::string text;
  // Entries are joined with nothing between them, so standalone_skill_text has to end its own
  // lines.
  for (const auto& skill : skills) text += standalone_skill_text(skill);
  if (skills.empty()) text = std::string(texts::kNoSkillFolders) + "\n";
  return CommandOutput{std::move(text),
                       Value::object({{"skills", standalone_skills_json(skills)}})};
}

Result<CommandOutput, LibraryError> run_library_adopt(const CommandLine& line) {
  const std::string& root = line.words.at(2);
  KESTROM_TRY_ASSIGN(auto claimed, open_claimed_standalone_engine(line, {root}));
  // Word 2 is the root and word 3 the skill within it; the root goes to the claim and to this call
  // in the same spelling.
  KESTROM_TRY_ASSIGN(auto skill, core::skill_adopt(claimed.engine, root, line.words.at(3)));
  return CommandOutput{with_skill(texts::kAdopted, skill), standalone_skill_json(skill)};
}

Result<CommandOutput, LibraryError> run_library_rebind(const CommandLine& line) {
  // Only a skill is named on the line, no folder, so the claim covers the recorded roots that
  // exist.
  KESTROM_TRY_ASSIGN(auto claimed, open_claimed_standalone_engine(line, {}));
  KESTROM_TRY_ASSIGN(auto skill, core::skill_rebind(claimed.engine, line.words.at(2)));
  return CommandOutput{with_skill(texts::kRebound, skill), standalone_skill_json(skill)};
}

Result<CommandOutput, LibraryError> run_library_set_executable(const CommandLine& line) {
  const auto& w = line.words;
  const std::string& root = w.at(2);
  const std::string& path = w.at(4);
  const std::string& word = w.at(5);
  // The word was checked before anything was opened.
  const bool on = word == "on";
  KESTROM_TRY_ASSIGN(auto claimed, open_claimed_standalone_engine(line, {root}));
  // Any word but `on` would switch the bit off here, so this relies on
  // standalone_arguments_refusal having turned away everything except `on` and `off`.
  KESTROM_TRY_ASSIGN(auto change, core::skill_set_executable(
                                      claimed.engine, root, w.at(3), path,
                                      on ? core::ExecutableBit::On : core::ExecutableBit::Off));
  std::string text =
      fmt::format(fmt::runtime(texts::kExecutableLine), fmt::arg("path", terminal_safe_text(path)),
                  fmt::arg("word", word));
  text += '\n';
  text += fmt::format(fmt::runtime(texts::kBundleHashChange),
                      fmt::arg("before", change.bundle_hash_before),
                      fmt::arg("after", change.bundle_hash_after));
  text += '\n';
  return CommandOutput{
      std::move(text),
      Value::object({{"bundleHashAfter", Value::string(change.bundle_hash_after)},
                     {"bundleHashBefore", Value::string(change.bundle_hash_before)},
                     {"executable", Value::boolean(on)},
                     {"path", Value::string(path)}})};
}

Result<CommandOutput, LibraryError> run_library_export(const CommandLine& line) {
  const std::string& root = line.words.at(2);
  const std::string& to = line.to.value();  // checked before anything was opened
  // A --to that no JSON string can hold fails before anything is written, not after.
  auto to_json = cli_path_to_json_string(to);
  // The failure counts only with --json. In text mode the export goes ahead, and "to" in the
  // unused JSON becomes a default Value; the test on to_json at the end keeps the failed result
  // from being dereferenced.
  if (line.json && !to_json) return unexpected(to_json.error());
  // The claim names the source root; the --to folder is passed to the export but not to the claim.
  KESTROM_TRY_ASSIGN(auto claimed, open_claimed_standalone_engine(line, {root}));
  KESTROM_TRY_ASSIGN(auto bundle,
                     core::skill_folder_export(claimed.engine, root, line.words.at(3), to));
  // Hash and file count both come from the manifest of the bundle that the export returned, so
  // they describe the same content.
  const std::string hash = contracts::manifest_digest(bundle.manifest());
  const std::uint64_t files = bundle.manifest().files().size();
  std::string text = fmt::format(fmt::runtime(texts::kExported), fmt::arg("hash", hash),
                                 fmt::arg("files", count_noun(files, texts::kFile, texts::kFiles)),
                                 fmt::arg("to", terminal_safe_text(to)));
  text += '\n';
  return CommandOutput{std::move(text), Value::object({{"bundleHash", Value::string(hash)},
                                                       {"files", Value::unsigned_integer(files)},
                                                       {"to", to_json ? *to_json : Value()}})};
}

Result<CommandOutput, LibraryError> run_roots_list(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(auto engine, open_standalone_engine_if_present(line));
  if (!engine) {
    return CommandOutput{no_state_text(line) + "\n", Value::object({{"roots", Value::array({})}})};
  }
  KESTROM_TRY_ASSIGN(auto roots, core::library_roots_list(*engine));
  KESTROM_TRY_ASSIGN(auto rows, roots_json(roots));
  std::string text;
  for (const auto& root : roots) {
    // The status is padded to 9 columns so that paths line up: one of 6 characters gets 3 spaces
    // more, and a longer one is not cut.
    text += fmt::format("{} {:<9} {}\n", root.root_id,
                        terminal_safe_text(core::root_status_text(root.status)),
                        terminal_safe_text(root.path));
  }
  if (roots.empty()) text = std::string(texts::kNoRoots) + "\n";
  return CommandOutput{std::move(text), Value::object({{"roots", std::move(rows)}})};
}

Result<CommandOutput, LibraryError> run_roots_rebind(const CommandLine& line) {
  const std::string& path = line.path.value();  // checked before anything was opened
  // The new folder is claimed along with the recorded roots. The old path of a root that was moved
  // away no longer exists, so the claim passes over it and the rebind can go on.
  KESTROM_TRY_ASSIGN(auto claimed, open_claimed_standalone_engine(line, {path}));
  // Without the option only the same folder is accepted; taking a different one in its place has
  // to be asked for.
  const auto acceptance = line.accept_replacement ? core::ReplacementAcceptance::AcceptReplacement
                                                  : core::ReplacementAcceptance::SameFolderOnly;
  KESTROM_TRY_ASSIGN(auto outcomes, core::root_replacement_accept(claimed.engine, line.words.at(2),
                                                                  path, acceptance, std::nullopt));
  Value::Array lines;
  for (const auto& outcome : outcomes) lines.push_back(Value::string(outcome));
  std::vector<std::string> shown;
  // A second list is needed because the terminal gets cleaned outcomes, while the JSON above keeps
  // them as the core returned them.
  for (const auto& outcome : outcomes) shown.push_back(terminal_safe_text(outcome));
  return CommandOutput{join_lines(shown),
                       Value::object({{"outcomes", Value::array(std::move(lines))}})};
}

}  // namespace kestrom::cli
