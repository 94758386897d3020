/*
 * Builds the text of a prepared review from its JSON: a heading chosen by kind, the bundle's
 * files, the scanner's findings, the bundle being replaced and last the command to apply it. Each
 * part before that command is left out when its data is absent. Members are read leniently, a
 * missing text showing as empty, so an incomplete review still renders instead of failing. The
 * finding lines are built without line feeds by separate functions, and render_review wraps each
 * one in its own template.
 */
#include "sync/review_view.hpp"

#include <fmt/format.h>

#include "everyday/library_view.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/product.hpp"
#include "sync/texts.hpp"

namespace kestrom::cli {
namespace {

namespace texts = sync_texts;
using contracts::json::Value;

std::string review_text(const Value& review, std::string_view key) {
  return member_text(review, key).value_or("");
}

// A missing or unknown kind gives an empty heading, and render_review still shows the files,
// findings and apply command.
std::string review_heading(const Value& review) {
  const auto kind = member_text(review, "kind");
  if (!kind) return {};
  // The host's description is the whole heading here; only the line feed is added.
  if (*kind == "enroll") return review_text(review, "description") + "\n";
  if (*kind == "install") {
    return fmt::format(fmt::runtime(texts::kReviewInstall),
                       fmt::arg("revision", review_text(review, "revisionId")),
                       fmt::arg("name", review_text(review, "displayName")),
                       fmt::arg("destination", review_text(review, "destination")));
  }
  if (*kind == "recoveryCopy") {
    return fmt::format(fmt::runtime(texts::kReviewRecoveryCopy),
                       fmt::arg("destination", review_text(review, "destination")));
  }
  if (*kind == "deviceRecovery") {
    // The word after each number carries its verb, so it is chosen by count: 1 takes the singular,
    // 0 and 2 the plural.
    const std::uint64_t operations = member_count(review, "preservedOperations");
    const std::uint64_t skills = member_count(review, "localSkills");
    return fmt::format(
        fmt::runtime(texts::kReviewDeviceRecovery),
        fmt::arg("previous", review_text(review, "previousDevice")),
        fmt::arg("device", review_text(review, "newDevice")),
        fmt::arg("operations", fmt::format("{} {}", operations,
                                           operations == 1 ? texts::kPreservedOperationIs
                                                           : texts::kPreservedOperationsAre)),
        fmt::arg("skills",
                 fmt::format("{} {}", skills,
                             skills == 1 ? texts::kLocalSkillNeeds : texts::kLocalSkillsNeed)));
  }
  return {};
}

}  // namespace

std::vector<std::string> collect_finding_lines(const Value::Array& findings) {
  std::vector<std::string> lines;
  for (const Value& finding : findings) {
    // find is called only on an object, as the array may hold something else. The line is then
    // written as JSON: 12 shows as 12, and a missing member shows as "null", just like an explicit
    // null.
    const Value* line = finding.is_object() ? finding.find("line") : nullptr;
    lines.push_back(fmt::format(
        fmt::runtime(texts::kFindingLine), fmt::arg("path", review_text(finding, "path")),
        fmt::arg("line", line != nullptr ? contracts::json::to_json(*line) : std::string("null")),
        fmt::arg("label",
                 member_text(finding, "label").value_or(std::string(texts::kSomethingPrivate))),
        fmt::arg("redacted", review_text(finding, "redacted"))));
  }
  return lines;
}

std::vector<std::string> sensitive_findings_lines(const Value& review) {
  const Value& sensitive = json_member(review, "sensitive");
  std::vector<std::string> lines = collect_finding_lines(member_elements(sensitive, "findings"));
  // The notice depends only on the flag. A truncated scan without findings therefore still gives
  // one line, which is enough for render_review to show the findings section.
  if (member_is_true(sensitive, "truncated")) lines.emplace_back(texts::kMoreFindings);
  return lines;
}

std::string render_review(const Value& review) {
  std::string out = review_heading(review);
  const Value& files = json_member(review, "files");
  // Without a files array the bundle hash is left out too; an empty array still shows the hash,
  // with no files below it.
  if (files.is_array()) {
    out += fmt::format(fmt::runtime(texts::kReviewBundle),
                       fmt::arg("hash", review_text(review, "bundleHash")));
    for (const Value& file : files.as_array()) {
      const std::uint64_t size = member_count(file, "size");
      out += fmt::format(
          fmt::runtime(texts::kReviewFile), fmt::arg("path", review_text(file, "path")),
          fmt::arg("size", size), fmt::arg("unit", size == 1 ? texts::kByte : texts::kBytes),
          fmt::arg("executable",
                   member_is_true(file, "executable") ? texts::kReviewExecutable : ""));
    }
  }
  const std::vector<std::string> findings = sensitive_findings_lines(review);
  // The introduction to the check is printed only when at least one line follows it.
  if (!findings.empty()) {
    out += fmt::format(fmt::runtime(texts::kReviewCheck),
                       fmt::arg("domain", product::kServiceWebAddress));
    for (const auto& line : findings) {
      out += fmt::format(fmt::runtime(texts::kReviewFinding), fmt::arg("line", line));
    }
  }
  const Value& replaces = json_member(review, "replaces");
  // Any value other than null counts as a replacement, even one without a hash, which then shows
  // as empty.
  if (!replaces.is_null()) {
    out += fmt::format(fmt::runtime(texts::kReviewReplaces),
                       fmt::arg("hash", review_text(replaces, "bundleHash")));
  }
  // Added whatever the parts above held, so the command is the last thing the person reads.
  out += fmt::format(fmt::runtime(texts::kReviewApply),
                     fmt::arg("token", review_text(review, "reviewToken")));
  return out;
}

}  // namespace kestrom::cli
