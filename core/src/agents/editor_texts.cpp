/*
 * Builds agent messages that carry a runtime value, by putting the caller's text into fixed fmt
 * templates. The functions share no state and do not call one another, so they can run in any
 * order. Each returns a new string that owns its text, so the views passed in need to stay valid
 * only during the call. Inserted text is copied as it stands, and braces inside it are not read as
 * placeholders. A name in braces must match the name given to fmt::arg, or formatting fails.
 */
#include "agents/editor_texts.hpp"

#include <fmt/format.h>

namespace kestrom::core::agent_editor_texts {

std::string codex_config_failure(std::string_view error) {
  return fmt::format("config.toml: {error}", fmt::arg("error", error));
}

std::string codex_config_unparsed(std::size_t line, std::size_t column, std::string_view error) {
  return fmt::format("config.toml line {line}, column {column}: {error}", fmt::arg("line", line),
                     fmt::arg("column", column), fmt::arg("error", error));
}

std::string codex_config_after_edit(std::string_view error) {
  return fmt::format("config.toml after edit: {error}", fmt::arg("error", error));
}

// The bytes of the argument go into the message unchanged, so the caller passes a form of the path
// that can already be displayed.
std::string non_unicode_path(std::string_view shown) {
  return fmt::format("non-Unicode path {path}", fmt::arg("path", shown));
}

std::string plugin_file_unreadable(std::string_view path, std::string_view error) {
  return fmt::format("cannot read {path}: {error}", fmt::arg("path", path),
                     fmt::arg("error", error));
}

std::string plugin_file_invalid_json(std::string_view error) {
  return fmt::format("invalid JSON: {error}", fmt::arg("error", error));
}

std::string claude_synced_disabled(std::string_view web) {
  return fmt::format(
      "Synced {web} plugins are disabled by syncClaudeAiPlugins in Claude's user settings.",
      fmt::arg("web", web));
}

std::string claude_multiple_accounts(std::string_view web) {
  // The adjacent literals join into one template, so the space that ends the first piece is what
  // separates "active" from the inserted name.
  return fmt::format(
      "Multiple synced account folders exist under Claude's synced plugins directory; the active "
      "{web} account is not identified.",
      fmt::arg("web", web));
}

// The error lands inside parentheses in mid-sentence, so a short phrase without a final period
// reads best.
std::string claude_manifest_invalid(std::string_view error) {
  return fmt::format("Claude plugin manifest could not be validated ({error}). Verify in Claude.",
                     fmt::arg("error", error));
}

std::string claude_required_plugin(std::string_view web) {
  return fmt::format(
      "Synced from {web} and required by your organization. Session flags and managed policies "
      "can still affect loading.",
      fmt::arg("web", web));
}

std::string claude_enabled_entry_not_boolean(std::string_view key) {
  return fmt::format(
      "Claude's enabledPlugins entry for {key} is not a boolean. Verify plugin availability in "
      "Claude.",
      fmt::arg("key", key));
}

std::string claude_synced_plugin_detail(std::string_view web) {
  return fmt::format(
      "Synced from {web}. Compared with syncClaudeAiPlugins, enabledPlugins and the plugin "
      "manifest's defaultEnabled. Account sign-in, project and administrator overrides may "
      "differ.",
      fmt::arg("web", web));
}

std::string claude_skills_dir_plugin_probe(std::string_view key) {
  return fmt::format(
      "This skill contains .claude-plugin/plugin.json, so Claude loads it as plugin {key} "
      "controlled by enabledPlugins rather than skillOverrides. Manage its Claude setting in "
      "Claude.",
      fmt::arg("key", key));
}

// Nothing in the two parts is escaped, so the label is for display and cannot be split back
// reliably. "notes" and "acme" give "notes · Claude / acme".
std::string claude_plugin_label(std::string_view name, std::string_view provider) {
  return fmt::format("{name} · Claude / {provider}", fmt::arg("name", name),
                     fmt::arg("provider", provider));
}

std::string codex_plugin_config_detail(bool enabled) {
  // The flag is turned into a word first, because fmt would print a bool as true or false.
  return fmt::format("Plugin is {state} in user config.toml.",
                     fmt::arg("state", enabled ? "enabled" : "disabled"));
}

std::string claude_configuration_warning(std::string_view error) {
  return fmt::format("Claude configuration: {error}", fmt::arg("error", error));
}

std::string claude_registry_warning(std::string_view error) {
  return fmt::format("Claude plugin registry: {error}", fmt::arg("error", error));
}

std::string codex_configuration_warning(std::string_view error) {
  return fmt::format("Codex configuration: {error}", fmt::arg("error", error));
}

// Concerns the value under the key itself, while antigravity_list_entries concerns the elements
// inside it.
std::string antigravity_list_not_array(std::string_view name) {
  return fmt::format("Antigravity skills.json {name} must be an array", fmt::arg("name", name));
}

std::string antigravity_list_entries(std::string_view name) {
  return fmt::format("Antigravity skills.json {name} entries must be strings",
                     fmt::arg("name", name));
}

std::string antigravity_folder_unreadable(std::string_view error) {
  return fmt::format("cannot read Antigravity skills folder: {error}", fmt::arg("error", error));
}

std::string pi_source_uninspectable(std::string_view error) {
  return fmt::format("cannot inspect a Pi skill source: {error}", fmt::arg("error", error));
}

std::string pi_also_in_package(std::string_view name) {
  return fmt::format("Pi also reads this skill from the package {name}. Check it in Pi.",
                     fmt::arg("name", name));
}

std::string pi_skill_unreadable(std::string_view error) {
  return fmt::format("cannot read a Pi skill: {error}", fmt::arg("error", error));
}

std::string pi_package_patterns(std::string_view name) {
  return fmt::format("The Pi package {name} lists its skills with patterns. Check them in Pi.",
                     fmt::arg("name", name));
}

std::string pi_package_label(std::string_view name) {
  return fmt::format("{name} · Pi package", fmt::arg("name", name));
}

}  // namespace kestrom::core::agent_editor_texts
