// "Compare versions" of the conflicts chooser: the changed files, then one file in each version,
// read from the host 4096 bytes at a time while the person asks for more. It changes nothing.
#include <fmt/format.h>

#include <set>

#include "conflicts/conflicts_chooser.hpp"
#include "conflicts/texts.hpp"
#include "everyday/library_view.hpp"
#include "kestrom/contracts/base64.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "output/terminal_output.hpp"
#include "prompts/terminal_prompts.hpp"

namespace kestrom::cli {
namespace {

namespace ctexts = conflict_texts;
using contracts::json::Value;
using core::LibraryError;

// One part per request; the person decides whether to read further.
constexpr std::uint64_t kComparePartBytes = 4096;

// `key` serves twice: as the member of the review's `versions` and as the first part of the path
// sent to `review.read`. `title` is only shown.
struct CompareVersion {
  std::string_view key;
  std::string_view title;
};
// The order here is the order in which the versions of a file are shown.
constexpr CompareVersion kCompareVersions[] = {
    {"account", ctexts::kAccountVersionTitle},
    {"candidate", ctexts::kCandidateVersionTitle},
    {"local", ctexts::kLocalVersionTitle},
};

// The words are relative to the account's version: "removed" means only the account has the file,
// "added" means only the conflicting version has it. A missing or unknown word falls back to
// "contents differ".
std::string_view change_description(const Value& change) {
  const auto word = member_text(change, "change");
  if (word == std::optional<std::string>("mode")) return ctexts::kModeDiffers;
  if (word == std::optional<std::string>("removed")) return ctexts::kOnlyInAccount;
  if (word == std::optional<std::string>("added")) return ctexts::kOnlyInConflicting;
  return ctexts::kContentsDiffer;
}

// Joins the paths of all three versions; the set removes duplicates and sorts them. With a.md and
// b.md in the account and b.md and c.md in the candidate, the result is a.md, b.md, c.md.
std::vector<std::string> compared_paths(const Value& versions) {
  std::set<std::string> paths;
  for (const CompareVersion& version : kCompareVersions) {
    for (const Value& entry : member_elements(versions, version.key)) {
      if (auto path = member_text(entry, "path")) paths.insert(std::move(*path));
    }
  }
  return {paths.begin(), paths.end()};
}

// The local copy adds nothing when it equals either other version.
bool version_passed_over(const Value& versions, const CompareVersion& version) {
  const Value& list = json_member(versions, version.key);
  // A version the review does not list is skipped without a heading, unlike a listed version that
  // merely lacks the file.
  if (!list.is_array()) return true;
  if (version.key != "local") return false;
  // Compares the complete file lists as JSON, not just the file being shown.
  return list == json_member(versions, "candidate") || list == json_member(versions, "account");
}

// Plain text is preferred over base64; with neither, nothing is printed. `failed_chunk` is only
// ever set to true, so the caller must start it at false.
void chunk_print(const Value& reply, bool& failed_chunk) {
  if (auto text = member_text(reply, "text")) {
    print_line(*text, TextStyle::Plain);
    return;
  }
  const auto encoded = member_text(reply, "base64");
  if (!encoded) return;
  const auto bytes = contracts::base64_decode_padded(*encoded);
  if (!bytes) {
    failed_chunk = true;
    return;
  }
  // Decoded bytes reach the terminal only when they are valid UTF-8; otherwise a fixed text takes
  // their place.
  print_line(contracts::is_valid_utf8(*bytes) ? std::string_view(*bytes) : ctexts::kBinaryData,
             TextStyle::Plain);
}

// Step 4.1 for every version at one offset; true when some version has more to show.
Result<bool, LibraryError> file_part_show(HostClient& client, const Value& identity,
                                          const Value& review, const std::string& path,
                                          std::uint64_t offset) {
  const Value& versions = json_member(review, "versions");
  bool more = false;
  for (const CompareVersion& version : kCompareVersions) {
    if (version_passed_over(versions, version)) continue;
    print_line(fmt::format(fmt::runtime(ctexts::kVersionHeading), fmt::arg("title", version.title),
                           fmt::arg("path", path)),
               TextStyle::Heading);
    const Value* entry = nullptr;
    for (const Value& candidate : member_elements(versions, version.key)) {
      if (member_text(candidate, "path") == std::optional<std::string>(path)) {
        entry = &candidate;
        break;
      }
    }
    if (entry == nullptr) {
      print_line(ctexts::kNotInThisVersion, TextStyle::Plain);
      continue;
    }
    const Value& size = json_member(*entry, "size");
    std::string size_line = fmt::format(fmt::runtime(ctexts::kSizeLine),
                                        fmt::arg("size", contracts::json::to_json(size)));
    if (member_is_true(*entry, "executable")) size_line += ctexts::kExecutableSuffix;
    print_line(size_line, TextStyle::Muted);
    // A size that is no number, or does not fit an unsigned integer, leaves `bytes` empty. The
    // file is then shown as ended and no request is made.
    const auto bytes = size.is_number() ? size.as_u64() : std::nullopt;
    // Versions can differ in length. At offset 4096, one of 5000 bytes is read further while one
    // of 3000 only shows its end.
    if (!bytes || offset >= *bytes) {
      print_line(ctexts::kEndOfFile, TextStyle::Plain);
      continue;
    }
    // The person may have waited at the prompt since the last part, so the identity is checked
    // before every single read.
    KESTROM_TRY(conflict_identity_check(client, identity));
    KESTROM_TRY_ASSIGN(std::string token, require_review_text(review, "reviewToken"));
    Value params = Value::object();
    params.set("length", Value::unsigned_integer(kComparePartBytes));
    params.set("offset", Value::unsigned_integer(offset));
    // The host expects the version in front of the path: docs/a.md of the account is asked for as
    // account/docs/a.md.
    params.set("path", Value::string(std::string(version.key) + "/" + path));
    params.set("reviewToken", Value::string(std::move(token)));
    KESTROM_TRY_ASSIGN(const Value reply, host_call(client, "review.read", std::move(params)));
    bool failed_chunk = false;
    chunk_print(reply, failed_chunk);
    if (failed_chunk) return unexpected(LibraryError::internal(std::string(ctexts::kInvalidChunk)));
    const Value& complete = json_member(reply, "complete");
    // Anything but a plain true counts as unfinished. The size test still ends the reading: a file
    // of 5000 bytes is read at 0 and 4096, and at 8192 no request is made.
    if (!complete.is_bool() || !complete.as_bool()) more = true;
  }
  return more;
}

// One file from offset 0, part after part while the person asks for the next.
Result<void, LibraryError> compared_file_show(HostClient& client, const Value& identity,
                                              const Value& review, const std::string& path) {
  // All versions share one offset, so the parts shown together start at the same position in each.
  for (std::uint64_t offset = 0;; offset += kComparePartBytes) {
    KESTROM_TRY_ASSIGN(const bool more, file_part_show(client, identity, review, path, offset));
    // When no version has more, the person returns without being asked.
    if (!more) return {};
    KESTROM_TRY_ASSIGN(
        const std::size_t chosen,
        prompt_choose_number(
            ctexts::kFileComparison,
            {std::string(ctexts::kBackToFiles), std::string(ctexts::kReadNextPart)}, {}));
    if (chosen == 0) return {};
  }
}

}  // namespace

Result<void, LibraryError> compare_conflict_files(HostClient& client, const Value& identity,
                                                  const Value& review) {
  const std::vector<std::string> paths = compared_paths(json_member(review, "versions"));
  // The changes are listed once, before the menu, and are not repeated after each file.
  for (const Value& change : member_elements(review, "changes")) {
    print_line(
        fmt::format(
            fmt::runtime(ctexts::kChangeLine),
            fmt::arg("path",
                     member_text(change, "path").value_or(std::string(ctexts::kFileFallback))),
            fmt::arg("description", change_description(change))),
        TextStyle::Plain);
  }
  // With a single file there is nothing to choose, and leaving it returns straight to the
  // chooser's menu. With no file at all, the menu below offers only the way back.
  if (paths.size() == 1) return compared_file_show(client, identity, review, paths.front());
  std::vector<std::string> options{std::string(ctexts::kBackToChoices)};
  options.insert(options.end(), paths.begin(), paths.end());
  for (;;) {
    KESTROM_TRY_ASSIGN(const std::size_t chosen,
                       prompt_choose_number(ctexts::kChooseAFile, options, {}));
    if (chosen == 0) return {};
    // Entry 0 is the way back, so the paths are shifted by one: choice 2 is `paths[1]`. An error
    // while reading ends the comparison.
    KESTROM_TRY(compared_file_show(client, identity, review, paths[chosen - 1]));
  }
}

}  // namespace kestrom::cli
