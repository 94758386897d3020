/*
 * Takes an install from review to applied folder and deals with operations that stopped on the
 * way. The commands open the engine for --state, make their core calls, and return text together
 * with JSON; a failing step returns its error at once. Review, apply and recover keep the
 * ClaimedEngine in a local, so the folder claim lasts through the core calls, while status opens
 * the engine without a claim. The review ID that review prints is the word that apply takes.
 * Recover and status create no state folder: where none exists they answer with empty lists.
 */
#include "standalone/install_commands.hpp"

#include <fmt/format.h>

#include "kestrom/core/install.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "output/terminal_output.hpp"
#include "standalone/engine.hpp"
#include "standalone/records.hpp"
#include "standalone/texts.hpp"

namespace kestrom::cli {
namespace {

namespace texts = standalone_texts;
using contracts::json::Value;
using core::LibraryError;

// The text passed as line must use only the placeholders {files} and {bytes}, since no other
// argument is supplied.
std::string files_and_bytes(std::string_view line, std::uint64_t files, std::uint64_t bytes) {
  return fmt::format(fmt::runtime(line),
                     fmt::arg("files", count_noun(files, texts::kFile, texts::kFiles)),
                     fmt::arg("bytes", count_noun(bytes, texts::kByte, texts::kBytes)));
}

// The caller passes the action in, so the text and the JSON cannot name different ones for the
// same review.
std::string review_text(const core::InstallReview& review, std::string_view action) {
  std::string text;
  auto add = [&text](std::string line) {
    text += line;
    text += '\n';
  };
  add(fmt::format(fmt::runtime(texts::kReviewLine), fmt::arg("review", review.review_id)));
  add(fmt::format(fmt::runtime(texts::kReviewActionLine), fmt::arg("action", action),
                  fmt::arg("destination", terminal_safe_text(review.destination))));
  add(fmt::format(fmt::runtime(texts::kReviewBundleLine), fmt::arg("hash", review.bundle_hash),
                  fmt::arg("files", count_noun(review.files.size(), texts::kFile, texts::kFiles)),
                  fmt::arg("bytes", count_noun(review.total_bytes, texts::kByte, texts::kBytes))));
  // Present only when the review found something at the destination to replace; the line gives its
  // size beside that of the new bundle.
  if (review.prior) {
    add(files_and_bytes(texts::kReviewPriorLine, review.prior->file_count,
                        review.prior->total_bytes));
  }
  for (const auto& file : review.files) {
    // A file that is not executable gets an empty flag, so one text serves both cases.
    add(fmt::format(fmt::runtime(texts::kReviewFileLine),
                    fmt::arg("path", terminal_safe_text(file.path)),
                    fmt::arg("flag", file.executable ? texts::kReviewExecutableFlag : "")));
  }
  if (!review.ignored.empty()) {
    add(fmt::format(fmt::runtime(texts::kReviewIgnoredLine),
                    fmt::arg("paths", terminal_safe_join(review.ignored, ", "))));
  }
  add(fmt::format(fmt::runtime(texts::kReviewApplyWith), fmt::arg("review", review.review_id)));
  return text;
}

}  // namespace

Result<CommandOutput, LibraryError> run_install_review(const CommandLine& line) {
  const std::string& into = line.into.value();  // checked before anything was opened
  // Resolved before the engine is opened, so a path that cannot be made absolute fails before a
  // state folder is created.
  KESTROM_TRY_ASSIGN(const std::string bundle_dir, absolute_path_arg(line.words.at(2)));
  // The destination joins the recorded roots in the claim if it already exists as a folder. One
  // that does not exist yet is skipped by the claim and does not stop the review.
  KESTROM_TRY_ASSIGN(auto claimed, open_claimed_standalone_engine(line, {into}));
  const core::ReviewSource source = line.export_bundle
                                        ? core::ReviewSource::bundle_export(bundle_dir)
                                        : core::ReviewSource::skill_folder(bundle_dir);
  KESTROM_TRY_ASSIGN(auto review, core::review_create(claimed.engine, source, into, line.name));
  // The action follows from review.prior alone: set means replace, empty means install. The same
  // test fills "prior" in the JSON, so the two keys agree.
  const std::string_view action = review.prior ? texts::kActionReplace : texts::kActionInstall;
  KESTROM_TRY_ASSIGN(auto destination, cli_path_to_json_string(review.destination));
  Value::Array ignored;
  // The paths are copied, not moved, because review_text still reads review.ignored when the
  // output is built at the end.
  for (const auto& path : review.ignored) ignored.push_back(Value::string(path));
  Value value =
      Value::object({{"action", Value::string(std::string(action))},
                     {"bundleHash", Value::string(review.bundle_hash)},
                     {"destination", std::move(destination)},
                     {"expiresAt", Value::integer(review.expires_at)},
                     {"files", review_files_json(review.files)},
                     {"ignored", Value::array(std::move(ignored))},
                     {"prior", review.prior ? bundle_summary_json(*review.prior) : Value()},
                     {"reviewId", Value::string(review.review_id)}});
  return CommandOutput{review_text(review, action), std::move(value)};
}

Result<CommandOutput, LibraryError> run_install_apply(const CommandLine& line) {
  // No extra folder is named because the command line holds only a review ID; the claim covers the
  // recorded roots that exist.
  KESTROM_TRY_ASSIGN(auto claimed, open_claimed_standalone_engine(line, {}));
  KESTROM_TRY_ASSIGN(auto outcome, core::review_apply(claimed.engine, line.words.at(2)));
  KESTROM_TRY_ASSIGN(auto destination, cli_path_to_json_string(outcome.destination));
  KESTROM_TRY_ASSIGN(auto retained, cli_opt_path_to_json(outcome.location));
  std::string text =
      fmt::format(fmt::runtime(texts::kInstalled), fmt::arg("hash", outcome.bundle_hash),
                  fmt::arg("destination", terminal_safe_text(outcome.destination)));
  text += '\n';
  // The location is set when the earlier folder was kept. Without it the text has one line, while
  // the JSON still has its "retained" key.
  if (outcome.location) {
    text += fmt::format(fmt::runtime(texts::kPreviousKept),
                        fmt::arg("folder", terminal_safe_text(*outcome.location)));
    text += '\n';
  }
  return CommandOutput{std::move(text),
                       Value::object({{"bundleHash", Value::string(outcome.bundle_hash)},
                                      {"destination", std::move(destination)},
                                      {"operationId", Value::string(outcome.op_id)},
                                      {"retained", std::move(retained)}})};
}

Result<CommandOutput, LibraryError> run_recover(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(auto claimed, open_claimed_standalone_engine_if_present(line));
  if (!claimed) {
    return CommandOutput{
        no_state_text(line) + "\n",
        Value::object({{"recovered", Value::array({})}, {"recoveryRequired", Value::array({})}})};
  }
  KESTROM_TRY_ASSIGN(auto recovered, core::install_recover(claimed->engine));
  // Listed after install_recover, so the phases are those that recovery left behind. Listing first
  // would count operations that the call above has just settled.
  KESTROM_TRY_ASSIGN(auto operations, core::operations_list(claimed->engine.store()));
  // Keeps only the operations still waiting for a decision. With three operations of which one is
  // in RecoveryRequired, one stays, and the command fails with a count of 1.
  std::erase_if(operations, [](const core::OperationSummary& op) {
    return op.phase != core::OperationPhase::RecoveryRequired;
  });
  std::string text;
  for (const auto& item : recovered) {
    text += fmt::format(
        fmt::runtime(texts::kRecoveredLine), fmt::arg("operation", item.operation_id),
        fmt::arg("from", core::phase_text(item.from)), fmt::arg("to", core::phase_text(item.to)),
        fmt::arg("detail", terminal_safe_text(item.detail)));
    text += '\n';
  }
  for (const auto& op : operations) {
    // The stored detail is optional; a general text stands in for it so that the line still says
    // something.
    text += fmt::format(fmt::runtime(texts::kNeedsAttentionLine), fmt::arg("operation", op.op_id),
                        fmt::arg("detail", terminal_safe_text(op.detail.value_or(
                                               std::string(texts::kRecoveryRequiredDetail)))));
    text += '\n';
  }
  // Empty text means that nothing was recovered and nothing waits, since either would have added a
  // line.
  if (text.empty()) text = std::string(texts::kNothingToRecover) + "\n";
  // Success depends on the waiting operations alone. If two were recovered and one still waits,
  // the result is an error, and the recovered ones appear only in the report on standard error.
  if (operations.empty()) {
    return CommandOutput{std::move(text),
                         Value::object({{"recovered", recovered_items_json(recovered)},
                                        {"recoveryRequired", pending_decisions_json(operations)}})};
  }
  // The report goes to standard error in both modes; the failure carries only the count.
  for (auto report_line : output_lines_of(text)) eprint_line(report_line, TextStyle::Warning);
  return unexpected(LibraryError::recovery_required(fmt::format(
      fmt::runtime(texts::kNeedsAPerson),
      fmt::arg("count",
               count_noun(operations.size(), texts::kOperationNeeds, texts::kOperationsNeed)))));
}

Result<CommandOutput, LibraryError> run_standalone_status(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(auto engine, open_standalone_engine_if_present(line));
  if (!engine) {
    return CommandOutput{no_state_text(line) + "\n",
                         Value::object({{"operations", Value::array({})}})};
  }
  KESTROM_TRY_ASSIGN(auto operations, core::operations_list(engine->store()));
  // Built before the text because it can fail, and a failure returns in place of the whole
  // listing.
  KESTROM_TRY_ASSIGN(auto rows, install_outcomes_json(operations));
  std::string text = fmt::format(fmt::runtime(texts::kStateLine),
                                 fmt::arg("folder", terminal_safe_text(engine->path().string())));
  text += '\n';
  for (const auto& op : operations) {
    // The phase is padded on the right to 17 columns so that destinations line up: a phase of 9
    // characters gets 8 spaces more. A longer one is not cut and pushes its row to the right.
    text += fmt::format("{} {:<17} {}\n", op.op_id, core::phase_text(op.phase),
                        terminal_safe_text(op.destination));
  }
  return CommandOutput{std::move(text), Value::object({{"operations", std::move(rows)}})};
}

}  // namespace kestrom::cli
