// A stand-in for the Codex config.toml editors of the agent integrations: the file holds one line
// "<key>=true" or "<key>=false" per entry, so tests can see exactly what the undo wrote.
#pragma once

#include <sstream>

#include "kestrom/core/journal.hpp"

namespace kestrom::core::journal_test {

// Reads and edits settings purely as text: a call takes the whole content, and a write returns new
// content that the caller must store. The public methods only turn a plugin or skill into a key
// and pass it to the shared read and write. No state is held between calls.
class FakeCodexEditor final : public CodexConfigEditor {
 public:
  Result<std::optional<bool>, LibraryError> plugin_state_read(
      std::string_view text, std::string_view plugin) const override {
    // The prefix keeps plugin keys apart from skill paths: plugin "p" is looked up as "plugin:p".
    return read(text, "plugin:" + std::string(plugin));
  }
  Result<std::string, LibraryError> plugin_state_write(std::string_view text,
                                                       std::string_view plugin,
                                                       std::optional<bool> setting) const override {
    return write(text, "plugin:" + std::string(plugin), setting);
  }
  Result<std::optional<bool>, LibraryError> skill_entry_state_read(
      std::string_view text, const std::filesystem::path&,
      const std::filesystem::path& skill) const override {
    // The path is used as spelled, so reads and writes must spell a skill the same way.
    return read(text, skill.string());
  }
  Result<std::string, LibraryError> config_apply_edit(std::string_view text,
                                                      const std::filesystem::path&,
                                                      const std::filesystem::path& skill,
                                                      std::optional<bool> setting) const override {
    return write(text, skill.string(), setting);
  }

  static std::string line(const std::string& key, bool on) {
    return key + (on ? "=true\n" : "=false\n");
  }

 private:
  static Result<std::optional<bool>, LibraryError> read(std::string_view text,
                                                        const std::string& key) {
    // The word anywhere in the text makes a read fail, which gives tests an unreadable config;
    // write has no such check.
    if (text.find("garbage") != std::string_view::npos) {
      return unexpected(LibraryError::input("config.toml: cannot be read"));
    }
    std::istringstream in{std::string(text)};
    for (std::string l; std::getline(in, l);) {
      // The whole line must match, and the first match wins.
      if (l == key + "=true") return std::optional<bool>(true);
      if (l == key + "=false") return std::optional<bool>(false);
    }
    // No line for the key is a success with an empty value, distinct from false.
    return std::optional<bool>();
  }
  static Result<std::string, LibraryError> write(std::string_view text, const std::string& key,
                                                 std::optional<bool> setting) {
    std::istringstream in{std::string(text)};
    std::string out;
    for (std::string l; std::getline(in, l);) {
      // Including "=" in the prefix spares longer keys: writing "plugin:p" leaves "plugin:pp=true"
      // alone.
      if (l.rfind(key + "=", 0) != 0) out += l + "\n";
    }
    // The new line goes last, so setting p to true in "plugin:p=false, x=true" puts x first. An
    // empty setting just removes the entry.
    if (setting) out += line(key, *setting);
    return out;
  }
};

}  // namespace kestrom::core::journal_test
