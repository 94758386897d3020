// The review screens of the guided setup.
#include "onboard/review.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <set>

#include "conflicts/conflicts_chooser.hpp"
#include "everyday/library_view.hpp"
#include "kestrom/contracts/base64.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "onboard/texts.hpp"
#include "output/terminal_output.hpp"
#include "parse/command_line.hpp"
#include "prompts/terminal_prompts.hpp"
#include "standalone/records.hpp"
#include "sync/review_view.hpp"

namespace kestrom::cli {
namespace {

namespace otexts = onboard_texts;
namespace fs = std::filesystem;
using contracts::json::Value;
using core::LibraryError;

// Chunks of a file are read this many bytes at a time.
constexpr std::uint64_t kChunkBytes = 4096;
// Bytes per line of the hexadecimal view.
constexpr std::size_t kHexBytesPerLine = 32;
// Names listed on the confirmation screen before "…and n more".
constexpr std::size_t kListedSkills = 8;

// Raised when the host leaves out a value this step cannot do without. An empty string counts as
// missing at the call sites here, so a blank token or path is never sent back to the host.
LibraryError review_engine_missing(std::string_view key) {
  return LibraryError::unsupported(
      fmt::format(fmt::runtime(otexts::kEngineDidNotProvide), fmt::arg("key", key)));
}

// For display only: a missing member becomes an empty string and the screen still prints. Values
// that get sent to the host as text go through stricter checks instead.
std::string text_or_empty(const Value& value, std::string_view key) {
  return member_text(value, key).value_or("");
}

// Only exactly 1 takes the singular word; 0 takes the plural like the larger counts.
std::string_view review_skill_word(std::size_t n) {
  return n == 1 ? otexts::kSkillWord : otexts::kSkillsWord;
}

// Prints one more line than there are newlines, because the piece after the last newline is
// printed too. "a\nb" gives two lines, "a\nb\n" gives a third, empty one, and empty text gives a
// single empty line.
void print_text_lines(std::string_view text) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find('\n', start);
    if (at == std::string_view::npos) {
      print_line(text.substr(start), TextStyle::Plain);
      return;
    }
    print_line(text.substr(start, at - start), TextStyle::Plain);
    start = at + 1;
  }
}

// A chunk carries its content as "text" or as "base64", and "text" wins when both are there. With
// neither, nothing is printed and the result is still success, so the caller goes on to judge the
// chunk by its "complete" and "length" members.
Result<void, LibraryError> print_chunk_bytes(const Value& chunk) {
  if (const auto text = member_text(chunk, "text")) {
    print_text_lines(*text);
    return {};
  }
  const auto encoded = member_text(chunk, "base64");
  if (!encoded) return {};
  const auto bytes = contracts::base64_decode_canonical(*encoded);
  if (!bytes) return unexpected(LibraryError::internal(std::string(otexts::kInvalidChunk)));
  // Decided for each chunk by itself, so one file can appear partly as text and partly as
  // hexadecimal.
  if (contracts::is_valid_utf8(*bytes)) {
    print_text_lines(*bytes);
    return {};
  }
  print_line(otexts::kNotPlainText, TextStyle::Plain);
  // The last line may be shorter, since substr stops at the end of the bytes: 70 bytes print as
  // lines of 32, 32 and 6.
  for (std::size_t at = 0; at < bytes->size(); at += kHexBytesPerLine) {
    print_line(hex_bytes_text(std::string_view(*bytes).substr(at, kHexBytesPerLine)),
               TextStyle::Plain);
  }
  return {};
}

// One file from offset 0, chunk by chunk, until it is complete or the person stops.
Result<void, LibraryError> read_one_file(HostClient& client, const SetupIdentity& identity,
                                         const Value& review, const Value& entry) {
  std::uint64_t offset = 0;
  for (;;) {
    // Repeated for each chunk because the person may have sat at the prompt for a long time, and
    // the account, device or session may have changed meanwhile.
    KESTROM_TRY(snapshot_fetch_ready(identity, client));
    const auto token = member_text(review, "reviewToken");
    if (!token || token->empty()) return unexpected(review_engine_missing("reviewToken"));
    const auto path = member_text(entry, "path");
    if (!path || path->empty()) return unexpected(review_engine_missing("path"));
    Value params = Value::object();
    params.set("reviewToken", Value::string(*token));
    params.set("path", Value::string(*path));
    params.set("offset", Value::unsigned_integer(offset));
    params.set("length", Value::unsigned_integer(kChunkBytes));
    KESTROM_TRY_ASSIGN(const Value chunk, host_call(client, "review.read", std::move(params)));
    const auto length = json_member(chunk, "length").as_u64();
    // The range shown is the offset plus the length the host reported: offset 4096 with length
    // 4096 shows an end of 8192. A missing length counts as 0 here and is dealt with after the
    // content is printed.
    print_line(fmt::format(fmt::runtime(otexts::kChunkHeader), fmt::arg("path", *path),
                           fmt::arg("offset", offset), fmt::arg("end", offset + length.value_or(0)),
                           fmt::arg("size", contracts::json::to_json(json_member(chunk, "size")))),
               TextStyle::Plain);
    KESTROM_TRY(print_chunk_bytes(chunk));
    // Tested before the length, so that an empty file, which is complete with length 0, ends
    // normally and not as an error.
    if (member_is_true(chunk, "complete")) return {};
    // An incomplete chunk without any bytes would leave the offset where it is, and the same read
    // would repeat for as long as the person kept answering yes.
    if (!length || *length == 0) {
      return unexpected(LibraryError::internal(std::string(otexts::kEmptyIncompleteChunk)));
    }
    KESTROM_TRY_ASSIGN(const bool next, prompt_yes_no(otexts::kReadNextChunk));
    if (!next) return {};
    // Moves by what the host reported and not by kChunkBytes, so a chunk shorter than requested
    // leaves no gap before the next one.
    offset += *length;
  }
}

// Works on the path text alone and does not touch the disk. With home "/home/a", the folder
// "/home/a/x/y" is shown as "~/x/y". A folder outside the home gives a relative path starting with
// "..", and the home itself gives "."; both are shown in full, as is a path with no relative form.
std::string home_shown(const std::string& folder, const std::string& library_home) {
  const fs::path home(library_home);
  const fs::path path(folder);
  const fs::path rest = path.lexically_relative(home);
  if (!rest.empty() && *rest.begin() != ".." && rest != ".") return "~/" + rest.string();
  return folder;
}

// Runs after the person has confirmed the whole set. Skills without sensitive findings are
// approved without a question; the others each need a decision. Positions are added in ascending
// order, and the list may come out empty when everything is excluded, which is still a list and
// not FinishLater.
Result<ConfirmResult, LibraryError> confirm_approved(HostClient& client,
                                                     const SetupIdentity& identity,
                                                     const std::vector<ReviewedSkill>& skills) {
  std::vector<std::size_t> approved;
  for (std::size_t i = 0; i < skills.size(); ++i) {
    const std::vector<std::string> lines = sensitive_findings_lines(skills[i].review);
    if (lines.empty()) {
      approved.push_back(i);
      continue;
    }
    print_line(fmt::format(fmt::runtime(otexts::kCheckBeforeSyncing),
                           fmt::arg("name", text_or_empty(skills[i].item, "name"))),
               TextStyle::Heading);
    for (const std::string& line : lines) print_line(line, TextStyle::Warning);
    print_line(otexts::kStoredInAccount, TextStyle::Plain);
    // Reading the files is not an answer, so the same question returns afterwards. Only excluding
    // (0) or including (2) leaves this loop.
    for (;;) {
      KESTROM_TRY_ASSIGN(const std::size_t chosen,
                         prompt_choose_number(
                             otexts::kSensitiveWarning,
                             {std::string(otexts::kExcludeSkill), std::string(otexts::kReviewFiles),
                              std::string(otexts::kIncludeAnyway)},
                             {}));
      if (chosen == 0) break;
      if (chosen == 2) {
        approved.push_back(i);
        break;
      }
      KESTROM_TRY(review_file_viewer(client, identity, skills[i].review));
    }
  }
  // The questions above may have taken a while, so the state is checked once more before the
  // approvals are handed back to be acted on.
  KESTROM_TRY(snapshot_fetch_ready(identity, client));
  return ConfirmResult(std::move(approved));
}

}  // namespace

// The unit changes at 1024 bytes and at 1048576 bytes. 0 takes the plural form, as only exactly 1
// has its own text.
std::string format_byte_size(std::uint64_t bytes) {
  constexpr std::uint64_t kKib = 1024;
  constexpr std::uint64_t kMib = kKib * kKib;
  if (bytes == 1) return std::string(otexts::kOneByte);
  if (bytes < kKib) return fmt::format(fmt::runtime(otexts::kBytes), fmt::arg("n", bytes));
  if (bytes < kMib) {
    // Adding 1023 before the integer division rounds up: 1024 gives 1 and 1025 gives 2. The
    // largest value in this branch, 1048575, gives 1024.
    return fmt::format(fmt::runtime(otexts::kKilobytes), fmt::arg("n", (bytes + kKib - 1) / kKib));
  }
  // Divided as floating point to keep the fraction: 1572864 bytes is 1.5.
  return fmt::format(fmt::runtime(otexts::kMegabytes),
                     fmt::arg("n", static_cast<double>(bytes) / static_cast<double>(kMib)));
}

// Gives exactly one row per entry, in the same order. The file viewer depends on this, because it
// turns the chosen row number back into an index into the files. A missing size is shown as 0
// bytes.
std::vector<std::string> format_review_file_rows(const Value::Array& files) {
  std::vector<std::string> rows;
  rows.reserve(files.size());
  for (const Value& entry : files) {
    std::string row = fmt::format(
        fmt::runtime(otexts::kFileRow), fmt::arg("path", text_or_empty(entry, "path")),
        fmt::arg("size", format_byte_size(json_member(entry, "size").as_u64().value_or(0))));
    if (member_is_true(entry, "executable")) row += otexts::kExecutableMark;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string hex_bytes_text(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Each byte takes three characters, the last one included, so the text ends with a space.
  out.reserve(bytes.size() * 3);
  for (const char c : bytes) {
    // char may be signed, and a byte such as 0xe9 would then be negative and index outside the
    // digit table. As unsigned it splits into 14 and 9, written "e9".
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
    out.push_back(' ');
  }
  return out;
}

// Stopping partway through a file returns to this list, while an error from reading ends the
// viewer and goes to the caller.
Result<void, LibraryError> review_file_viewer(HostClient& client, const SetupIdentity& identity,
                                              const Value& review) {
  const Value::Array& files = member_elements(review, "files");
  // Entry 0 is the way back, so file i stands at option i + 1. The index below subtracts that 1
  // again; another fixed entry at the front would need the same shift there.
  std::vector<std::string> options{std::string(otexts::kBackToReview)};
  for (std::string& row : format_review_file_rows(files)) options.push_back(std::move(row));
  for (;;) {
    KESTROM_TRY_ASSIGN(const std::size_t chosen,
                       prompt_choose_number(otexts::kChooseFile, options, {}));
    if (chosen == 0) return {};
    KESTROM_TRY(read_one_file(client, identity, review, files[chosen - 1]));
  }
}

// Each position must be a valid index into skills, as none is checked here.
std::vector<std::string> review_skill_names(const std::vector<ReviewedSkill>& skills,
                                            const std::vector<std::size_t>& positions) {
  std::vector<std::string> names;
  names.reserve(positions.size());
  for (const std::size_t at : positions) names.push_back(text_or_empty(skills[at].item, "name"));
  return names;
}

// The outer loop prints the summary again each time the person returns from reviewing, and ends
// only with a confirmation, a change of selection, finishing later or an error. Nothing is applied
// here; the caller receives positions and acts on them.
Result<ConfirmResult, LibraryError> confirm_selected_skills(
    HostClient& client, const SetupIdentity& identity, const std::vector<ReviewedSkill>& skills,
    ConfirmWording wording) {
  const std::size_t n = skills.size();
  const bool add = wording == ConfirmWording::Add;
  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  for (;;) {
    const std::string_view title = add ? (n == 1 ? otexts::kAddOne : otexts::kAddMany)
                                       : (n == 1 ? otexts::kSyncOne : otexts::kSyncMany);
    print_line(fmt::format(fmt::runtime(title), fmt::arg("n", n)), TextStyle::Heading);
    // With 10 skills, the first 8 are listed and the line after them counts the other 2. With
    // exactly 8 that line is left out.
    for (std::size_t i = 0; i < n && i < kListedSkills; ++i) {
      print_line(fmt::format(fmt::runtime(otexts::kListedName),
                             fmt::arg("name", text_or_empty(skills[i].item, "name"))),
                 TextStyle::Plain);
      if (add) {
        print_line(
            fmt::format(fmt::runtime(otexts::kListedDestination),
                        fmt::arg("destination", text_or_empty(skills[i].review, "destination"))),
            TextStyle::Muted);
      }
    }
    if (n > kListedSkills) {
      print_line(fmt::format(fmt::runtime(otexts::kAndMore), fmt::arg("n", n - kListedSkills)),
                 TextStyle::Plain);
    }
    print_line(add ? otexts::kAddNote : otexts::kSyncNote, TextStyle::Plain);
    const std::string confirm =
        fmt::format(fmt::runtime(otexts::kVerbCount),
                    fmt::arg("verb", add ? otexts::kAddVerb : otexts::kSyncVerb), fmt::arg("n", n),
                    fmt::arg("word", review_skill_word(n)));
    KESTROM_TRY_ASSIGN(const std::size_t chosen,
                       prompt_choose_number(otexts::kNext,
                                            {confirm, std::string(otexts::kReviewSelected),
                                             std::string(otexts::kChangeSelection),
                                             std::string(otexts::kFinishLater)},
                                            {}));
    // The numbers follow the order of the choices above: 0 confirms, 1 reviews, 2 changes the
    // selection and 3 finishes later. Choice 1 has no test of its own and falls through to the
    // review list.
    if (chosen == 2) return ConfirmResult(ChangeSelection{});
    if (chosen == 3) return ConfirmResult(FinishLater{});
    if (chosen == 0) return confirm_approved(client, identity, skills);
    std::vector<std::string> options{std::string(otexts::kBackToSummary)};
    for (std::string& name : review_skill_names(skills, all)) options.push_back(std::move(name));
    for (;;) {
      KESTROM_TRY_ASSIGN(const std::size_t skill,
                         prompt_choose_number(otexts::kChooseSkillToReview, options, {}));
      // Leaves the inner loop only, so the summary and its choices are shown again.
      if (skill == 0) break;
      KESTROM_TRY(review_file_viewer(client, identity, skills[skill - 1].review));
    }
  }
}

// Settles the folder first, then prepares an install review for each skill, and applies reviews
// only after the confirmation screen. Declining either folder question returns the paused error,
// whereas finishing later or skipping every skill returns an empty list.
Result<FolderStepResult, LibraryError> choose_account_skills_folder(
    HostClient& client, const SetupIdentity& identity, const std::vector<Value>& skills,
    const std::string& library_home) {
  // 1-2. The folder, "~/" standing for the library home.
  const std::string default_folder = (fs::path(library_home) / ".agents" / "skills").string();
  KESTROM_TRY_ASSIGN(
      const std::string answer,
      prompt_read_answer(fmt::format(fmt::runtime(otexts::kFolderPrompt),
                                     fmt::arg("shown", home_shown(default_folder, library_home)))));
  // An empty answer keeps the default. In an answer such as "~/work/skills" the first two
  // characters are dropped and the rest is joined to the library home, not to the home of the
  // process.
  std::string folder = default_folder;
  if (answer.starts_with("~/")) {
    KESTROM_TRY_ASSIGN(folder,
                       absolute_path_arg((fs::path(library_home) / answer.substr(2)).string()));
  } else if (!answer.empty()) {
    KESTROM_TRY_ASSIGN(folder, absolute_path_arg(answer));
  }
  // Converted once, before anything is changed, so a path that cannot be written as JSON stops the
  // step early. The same value is later used for roots.add and for each install review, which
  // keeps both on the same folder.
  KESTROM_TRY_ASSIGN(const Value folder_json, cli_path_to_json_string(folder));
  KESTROM_TRY(snapshot_fetch_ready(identity, client));
  // 4. The shared folder made through a setup-repair review when it is missing.
  if (fs::path(folder).lexically_normal() == fs::path(default_folder).lexically_normal()) {
    KESTROM_TRY_ASSIGN(const Value health,
                       host_call(client, "library.setupHealth", Value::object()));
    if (has_shared_missing_finding(member_elements(health, "findings"))) {
      Value params = Value::object();
      Value findings = Value::array();
      findings.as_array().push_back(Value::string("shared-missing"));
      params.set("findings", std::move(findings));
      KESTROM_TRY_ASSIGN(const Value repair,
                         host_call(client, "review.setupRepair", std::move(params)));
      print_line(otexts::kFolderMissing, TextStyle::Plain);
      for (const Value& action : member_elements(repair, "actions")) {
        const auto description = member_text(action, "description");
        // The person must see each action before agreeing to the repair, so one without a
        // description stops the step before the question.
        if (!description || description->empty()) {
          return unexpected(review_engine_missing("description"));
        }
        print_line(
            fmt::format(fmt::runtime(otexts::kActionLine), fmt::arg("description", *description)),
            TextStyle::Plain);
      }
      KESTROM_TRY_ASSIGN(const bool create, prompt_yes_no(otexts::kCreateIt));
      if (!create) return unexpected(setup_paused_error());
      KESTROM_TRY(onboard_apply_review(client, identity, repair));
    }
  }
  print_line(fmt::format(fmt::runtime(otexts::kSkillsGoIn),
                         fmt::arg("folder", home_shown(folder, library_home))),
             TextStyle::Plain);
  KESTROM_TRY_ASSIGN(const bool use, prompt_yes_no(otexts::kUseThisFolder));
  if (!use) return unexpected(setup_paused_error());
  // The last check before the folder is registered, because the question above may have waited.
  KESTROM_TRY(snapshot_fetch_ready(identity, client));
  {
    Value params = Value::object();
    params.set("path", folder_json);
    KESTROM_TRY(host_call(client, "roots.add", std::move(params)));
  }
  // 7. One install review per skill under a folder name not used yet.
  std::set<std::string> used;
  std::vector<ReviewedSkill> pairs;
  for (const Value& skill : skills) {
    const std::string display = text_or_empty(skill, "displayName");
    std::string name = core::slugify_name(display);
    bool skipped = false;
    // A newly typed name is put through the same test, so the question repeats until the name is
    // free or the skill is skipped.
    while (used.contains(name) || platform::path_exists((fs::path(folder) / name).string())) {
      print_line(fmt::format(fmt::runtime(otexts::kNameTaken), fmt::arg("name", name)),
                 TextStyle::Warning);
      KESTROM_TRY_ASSIGN(
          const std::size_t chosen,
          prompt_choose_number(
              otexts::kAnotherLocation,
              {std::string(otexts::kDifferentName), std::string(otexts::kSkipSkill)}, {}));
      if (chosen == 1) {
        // The break leaves only the name loop; this flag makes the outer loop pass over the skill
        // as well.
        skipped = true;
        break;
      }
      KESTROM_TRY_ASSIGN(name, prompt_read_answer(fmt::format(fmt::runtime(otexts::kNewFolderName),
                                                              fmt::arg("name", display))));
    }
    if (skipped) continue;
    KESTROM_TRY(snapshot_fetch_ready(identity, client));
    Value params = Value::object();
    params.set("skillId", json_member(skill, "skillId"));
    params.set("root", folder_json);
    params.set("name", Value::string(name));
    KESTROM_TRY_ASSIGN(Value review, host_call(client, "review.install", std::move(params)));
    // The name was free when checked, so a review that would replace something means the folder
    // has been filled since. The step stops before any skill of this run is applied.
    if (!json_member(review, "replaces").is_null()) {
      return unexpected(LibraryError::conflict(std::string(otexts::kFolderNowHoldsFiles)));
    }
    used.insert(name);
    Value item = skill;
    // The confirmation screens read "name", while account skills carry "displayName". The copy
    // gets both, and the caller's list stays unchanged.
    item.set("name", json_member(skill, "displayName"));
    pairs.push_back(ReviewedSkill{std::move(item), std::move(review)});
  }
  if (pairs.empty()) return FolderStepResult(std::vector<Value>{});
  KESTROM_TRY_ASSIGN(const ConfirmResult confirmed,
                     confirm_selected_skills(client, identity, pairs, ConfirmWording::Add));
  if (std::holds_alternative<ChangeSelection>(confirmed))
    return FolderStepResult(ChangeSelection{});
  if (std::holds_alternative<FinishLater>(confirmed)) return FolderStepResult(std::vector<Value>{});
  const auto& approved = std::get<std::vector<std::size_t>>(confirmed);
  std::vector<Value> added;
  std::size_t k = 0;
  for (const std::size_t at : approved) {
    const ReviewedSkill& pair = pairs[at];
    // Each skill is applied and verified before the next one starts. An error ends the loop at
    // that point, with the earlier skills already applied.
    KESTROM_TRY(onboard_apply_review(client, identity, pair.review));
    KESTROM_TRY_ASSIGN(const std::string skill_id, json_require_str(pair.item, "skillId"));
    KESTROM_TRY_ASSIGN(const std::string revision, json_require_str(pair.review, "revisionId"));
    // Passing the revision from the review ties the check to what the person approved, and not
    // just to whatever revision is current.
    KESTROM_TRY(skill_sync_verified_check(client, identity, skill_id, revision));
    added.push_back(json_member(pair.item, "skillId"));
    // Counts approved skills and not prepared ones: with 3 approved out of 5, the lines run from 1
    // to 3 of 3.
    print_line(fmt::format(fmt::runtime(otexts::kNowSyncing),
                           fmt::arg("name", text_or_empty(pair.item, "name")), fmt::arg("k", ++k),
                           fmt::arg("total", approved.size())),
               TextStyle::Success);
  }
  return FolderStepResult(std::move(added));
}

}  // namespace kestrom::cli
