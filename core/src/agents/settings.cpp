// Agent settings files: one size limit, one treatment of linked files and one guard against a
// file changed between its read and its write, shared by every agent with JSON settings.
//
// Order of a write (each a journal step, so a failure later in the change undoes it):
//  1. The file is read again and compared byte for byte with what was read: the agent may have
//     written it meanwhile, and its change must not be overwritten.
//  2. The bytes read are checked to survive a rewrite (no repeated key, no integer beyond the
//     64-bit ranges); otherwise nothing is written.
//  3. The parent folders are created (one journal step each), then the file is written through
//     the journal, which keeps the old bytes for the undo.
#include <fmt/format.h>

#include "agents/agents_internal.hpp"
#include "agents/settings_json.hpp"
#include "agents/texts.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/platform/path_entry.hpp"

namespace kestrom::core {

namespace texts = agents_texts;
namespace json = contracts::json;

namespace {

using Path = std::filesystem::path;

// What is at the path: its bytes, or none when nothing is there.
enum class ReadFailure { Other, TooLarge };
struct SettingsReadError {
  ReadFailure failure;
  std::string text;
};

Result<std::optional<std::string>, SettingsReadError> read_settings_bytes(const Path& path) {
  // The platform read looks at the entry before reading: only a regular file is read, and one
  // larger than the limit is refused before any byte is read.
  auto read = platform::path_read_file_limited(path.native(), kAgentSettingsMaxBytes);
  if (read) return std::optional<std::string>(std::move(read->bytes));
  const platform::PlatformError& error = read.error();
  if (error.is_not_found()) return std::optional<std::string>{};
  if (error.kind() == platform::PlatformErrorKind::Unsupported) {
    return unexpected(SettingsReadError{ReadFailure::TooLarge, error.message()});
  }
  return unexpected(SettingsReadError{ReadFailure::Other, error.message()});
}

bool regular_file_at(const Path& path) {
  auto details = platform::path_entry_details(path.native());
  return details && details->has_value() && (*details)->kind == platform::EntryKind::File;
}

}  // namespace

std::string agent_settings_text(const json::Value& settings) {
  std::string text = json::to_json_indented(settings);
  text.push_back('\n');
  return text;
}

Result<AgentSettingsFile, LibraryError> agent_settings_read(const Path& path) {
  AgentSettingsFile file;
  file.path = canonicalize_lenient(path);

  // A link is read at its target; a link that leads nowhere usable is for the person to repair.
  // Failing to look at the path is not a refusal.
  if (auto own = platform::path_entry_details(path.native()); own && own->has_value()) {
    if ((*own)->symbolic_link && !regular_file_at(file.path)) {
      return unexpected(unsupported(texts::kRepairLinkedSettings));
    }
  }

  auto bytes = read_settings_bytes(file.path);
  if (!bytes) {
    if (bytes.error().failure == ReadFailure::TooLarge) {
      return unexpected(unsupported(texts::kSettingsTooLarge));
    }
    return unexpected(LibraryError::unsupported(texts::settings_read_failed(bytes.error().text)));
  }
  if (!bytes->has_value()) return file;

  auto value = json::value_from_json(**bytes);
  if (!value) return unexpected(unsupported(texts::kSettingsNotJson));
  if (!value->is_object()) return unexpected(unsupported(texts::kSettingsNotObject));
  file.bytes_read = std::move(**bytes);
  file.settings = std::move(*value);
  return file;
}

Result<void, LibraryError> agent_settings_write(AgentSettingsFile file, EngineState& engine,
                                                Journal& journal) {
  auto now = read_settings_bytes(file.path);
  if (!now) {
    return unexpected(LibraryError::unsupported(texts::settings_reread_failed(now.error().text)));
  }
  if (*now != file.bytes_read) {
    return unexpected(LibraryError::conflict(std::string(texts::kSettingsChanged)));
  }
  if (file.bytes_read) {
    if (auto problem = detail::settings_rewrite_problem(*file.bytes_read)) {
      return unexpected(LibraryError::unsupported(
          problem->kind == detail::SettingsRewriteProblem::Kind::RepeatedKey
              ? texts::settings_repeat_key(problem->text)
              : texts::settings_wide_integer(problem->text)));
    }
  }
  const std::string text = agent_settings_text(file.settings);
  const Path parent = file.path.parent_path();
  if (parent.empty() || parent == file.path) {
    return unexpected(unsupported(texts::kSettingsNoParent));
  }
  KESTROM_TRY(journal_create_dir(engine, journal, parent));
  return journal_write_file(engine, journal, file.path, text);
}

}  // namespace kestrom::core
