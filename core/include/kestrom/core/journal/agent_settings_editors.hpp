// The Codex config.toml editors that the undo of Codex steps needs. The agent integrations supply
// them; without one installed, such an undo refuses (it never rewrites a file it cannot read).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::core {

class CodexConfigEditor {
 public:
  virtual ~CodexConfigEditor() = default;

  // The enabled setting of the `plugins` entry named `plugin`: true, false or absent.
  virtual Result<std::optional<bool>, LibraryError> plugin_state_read(
      std::string_view text, std::string_view plugin) const = 0;
  // The text with that entry set, or taken out for absent.
  virtual Result<std::string, LibraryError> plugin_state_write(
      std::string_view text, std::string_view plugin, std::optional<bool> setting) const = 0;
  // The enabled setting of the skill's `skills.config` entry, read against `home`.
  virtual Result<std::optional<bool>, LibraryError> skill_entry_state_read(
      std::string_view text, const std::filesystem::path& home,
      const std::filesystem::path& skill) const = 0;
  // The text with the skill's `skills.config` entry set, or taken out for absent.
  virtual Result<std::string, LibraryError> config_apply_edit(
      std::string_view text, const std::filesystem::path& home, const std::filesystem::path& skill,
      std::optional<bool> setting) const = 0;
};

// The process-wide editor; null until the agent integrations install theirs. The object must
// outlive every journal undo that may run.
void set_codex_config_editor(const CodexConfigEditor* editor);
const CodexConfigEditor* codex_config_editor();

}  // namespace kestrom::core
