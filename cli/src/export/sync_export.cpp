/*
 * Runs the export of synced skills as one "sync.export" request to the host and words its reply
 * for the terminal. The folder is made absolute and checked as UTF-8 first, then the host is
 * connected, then the request is sent; a failure at any of these steps ends the command with that
 * error. The same absolute folder goes into the request and the printed text. The output holds
 * both that text and the host's whole reply.
 */
#include "export/sync_export.hpp"

#include <fmt/format.h>

#include "dispatch/host_commands.hpp"
#include "export/texts.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/platform/process.hpp"
#include "output/terminal_output.hpp"

namespace kestrom::cli {

namespace texts = export_texts;
using contracts::json::Value;
using core::LibraryError;

namespace {

// A non-negative whole number, else none.
std::optional<std::uint64_t> count_member(const Value& reply, std::string_view key) {
  const Value* value = reply.find(key);
  if (value == nullptr) return std::nullopt;
  return value->as_u64();
}

std::string counted(std::uint64_t count, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", count, count == 1 ? one : many);
}

// The request carries the folder as JSON text, which holds only Unicode: a path of other bytes
// (typed, or the current folder's) is refused before anything is sent, rather than reaching the
// host as a frame it cannot read.
Result<std::string, LibraryError> unicode_folder(std::string folder) {
  if (contracts::is_valid_utf8(folder)) return folder;
  return unexpected(LibraryError::input(fmt::format(
      fmt::runtime(texts::kFolderNotUnicode), fmt::arg("dir", contracts::utf8_lossy(folder)))));
}

Result<std::string, LibraryError> absolute_folder(const std::string& folder) {
  // Only a leading slash counts as absolute. Other paths are appended to the current folder as
  // typed, so from /home/a the folder "../out" becomes "/home/a/../out".
  if (folder.starts_with('/')) return unicode_folder(folder);
  auto here = platform::current_directory();
  if (!here) {
    return unexpected(LibraryError::input(
        fmt::format(fmt::runtime(texts::kCurrentFolder), fmt::arg("error", here.error().text()))));
  }
  std::string joined = std::move(*here);
  // The root folder already ends in a slash; without the test, "out" would become "//out" there.
  if (!joined.ends_with('/')) joined.push_back('/');
  joined += folder;
  return unicode_folder(std::move(joined));
}

}  // namespace

// A missing or unreadable count of skills or revisions is shown as 0, while a missing "commits"
// leaves out the whole repository line.
std::string sync_export_text(const Value& reply, const std::string& dir) {
  std::string text =
      fmt::format(fmt::runtime(texts::kSaved),
                  fmt::arg("skills", counted(count_member(reply, "skills").value_or(0),
                                             texts::kSkillOne, texts::kSkillMany)),
                  fmt::arg("revisions", counted(count_member(reply, "revisions").value_or(0),
                                                texts::kRevisionOne, texts::kRevisionMany)),
                  fmt::arg("dir", terminal_safe_text(dir)));
  if (const Value* notes = reply.find("notes"); notes != nullptr && notes->is_array()) {
    for (const Value& note : notes->as_array()) {
      // An odd element is passed over without losing the notes after it.
      if (!note.is_string()) continue;
      text += terminal_safe_text(note.as_string());
      text.push_back('\n');
    }
  }
  // Tests for presence, not for a value above zero, so a reply with 0 commits still gets the line.
  if (const auto commits = count_member(reply, "commits")) {
    text +=
        fmt::format(fmt::runtime(texts::kGitRepository),
                    fmt::arg("commits", counted(*commits, texts::kCommitOne, texts::kCommitMany)));
  }
  return text;
}

Result<CommandOutput, LibraryError> run_sync_export(HostClient& client, const std::string& folder,
                                                    ExportGitFlag git) {
  // A folder that run_sync_export_command has already resolved passes through unchanged, so
  // resolving again here only matters to callers with a relative one.
  KESTROM_TRY_ASSIGN(const std::string dir, absolute_folder(folder));
  Value params = Value::object();
  params.set("dir", Value::string(dir));
  params.set("git", Value::boolean(git == ExportGitFlag::With));
  KESTROM_TRY_ASSIGN(Value reply, host_call(client, "sync.export", std::move(params)));
  // Must be built before the next line moves `reply` away.
  std::string text = sync_export_text(reply, dir);
  return CommandOutput{std::move(text), std::move(reply)};
}

// Needs at least three command words, the third being the folder; at(2) throws when there are
// fewer.
Result<CommandOutput, LibraryError> run_sync_export_command(const CommandLine& line) {
  // Resolved before connecting: a folder that cannot be named is refused with nothing sent.
  KESTROM_TRY_ASSIGN(const std::string dir, absolute_folder(line.words.at(2)));
  KESTROM_TRY_ASSIGN(HostClient client,
                     host_connect_for_command(line, ProfileFolderUse::ReadsOnly));
  return run_sync_export(client, dir, line.git ? ExportGitFlag::With : ExportGitFlag::Without);
}

}  // namespace kestrom::cli
