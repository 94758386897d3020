/*
 * Asks the host to write the library copy into a folder and turns the counts and notes of the
 * reply into a short summary, returned beside the reply. The folder is made absolute and encoded
 * for JSON first, so a path that fails either step sends no request.
 */
#include "sync/sync_export.hpp"

#include <fmt/format.h>

#include "everyday/library_view.hpp"
#include "output/terminal_output.hpp"
#include "standalone/records.hpp"
#include "sync/texts.hpp"

namespace kestrom::cli {
namespace {

using contracts::json::Value;
using core::LibraryError;

}  // namespace

Result<CommandOutput, LibraryError> run_sync_export(HostClient& client, std::string_view folder,
                                                    ExportHistory history) {
  KESTROM_TRY_ASSIGN(const std::string dir, absolute_path_arg(folder));
  KESTROM_TRY_ASSIGN(Value dir_text, cli_path_to_json_string(dir));
  Value params = Value::object();
  params.set("dir", std::move(dir_text));
  params.set("git", Value::boolean(history == ExportHistory::GitRepository));
  KESTROM_TRY_ASSIGN(Value reply, host_call(client, "sync.export", std::move(params)));
  const std::uint64_t skills = member_count(reply, "skills");
  const std::uint64_t revisions = member_count(reply, "revisions");
  std::string text = fmt::format(
      fmt::runtime(sync_texts::kExportSaved),
      fmt::arg("skills", count_noun(skills, "skill", "skills")),
      fmt::arg("revisions", count_noun(revisions, "earlier version", "earlier versions")),
      fmt::arg("dir", terminal_safe_text(dir)));
  for (const Value& note : member_elements(reply, "notes")) {
    // A note that is not a string is skipped, and the rest of the summary still prints.
    if (note.is_string()) text += terminal_safe_text(note.as_string()) + "\n";
  }
  const Value& commits = json_member(reply, "commits");
  // The Git line depends on the reply holding a usable commit count, not on the history asked for.
  if (const auto count = commits.is_number() ? commits.as_u64() : std::nullopt) {
    text += fmt::format(fmt::runtime(sync_texts::kExportGit),
                        fmt::arg("commits", count_noun(*count, "commit", "commits")));
  }
  return CommandOutput{std::move(text), std::move(reply)};
}

}  // namespace kestrom::cli
