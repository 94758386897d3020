// The messages of the agent integrations, each put together from named arguments.
#include "agents/texts.hpp"

#include <fmt/format.h>

namespace kestrom::core::agents_texts {

// Worded apart from settings_reread_failed so that the message tells which read failed: the first
// one, or the one made just before a write.
std::string settings_read_failed(std::string_view error) {
  return fmt::format("cannot read agent settings: {error}", fmt::arg("error", error));
}

std::string settings_reread_failed(std::string_view error) {
  return fmt::format("cannot reread agent settings: {error}", fmt::arg("error", error));
}

// The key goes between the quotes unescaped. Braces inside it are harmless, since fmt looks for
// fields only in the format string and not in the arguments.
std::string settings_repeat_key(std::string_view key) {
  return fmt::format(
      "agent settings repeat the key \"{key}\"; fix the file before changing availability",
      fmt::arg("key", key));
}

// The number is taken as text because it fits no 64-bit type; 18446744073709551616 is shown digit
// for digit.
std::string settings_wide_integer(std::string_view number) {
  return fmt::format(
      "agent settings hold the integer {number}, beyond the supported range; fix the file before "
      "changing availability",
      fmt::arg("number", number));
}

// The one named argument fills both {name} fields. Fields are matched by name, so a sentence can
// be reordered without touching the argument list, but renaming a field means renaming its
// argument too.
std::string folder_only_detail(std::string_view name) {
  return fmt::format(
      "{name} reads ~/.agents/skills directly. Move or remove the skill to stop {name} from "
      "discovering it.",
      fmt::arg("name", name));
}

std::string reads_shared_folder_only(std::string_view name) {
  return fmt::format(
      "{name} reads ~/.agents/skills directly and does not support per-skill toggles here.",
      fmt::arg("name", name));
}

// For "Claude", "Codex" and "Pi" this gives the same text as kClaudeSwitchTitle, kCodexSwitchTitle
// and kPiSwitchTitle, so a change of wording has to be made in both places.
std::string agent_switch_title(std::string_view agent) {
  return fmt::format("{agent} skill availability", fmt::arg("agent", agent));
}

// With "Claude" this equals kIndependentClaudeFolder; keep the two wordings in step.
std::string independent_agent_folder(std::string_view agent) {
  return fmt::format("an independent {agent} folder occupies this location; nothing was removed",
                     fmt::arg("agent", agent));
}

std::string agent_not_set_up(std::string_view name) {
  return fmt::format("{name} is not set up on this computer.", fmt::arg("name", name));
}

std::string custom_agent_setting(std::string_view name) {
  return fmt::format(
      "{name} has a custom or ambiguous setting for this skill; change it individually instead of "
      "in bulk.",
      fmt::arg("name", name));
}

// Takes a fragment that reads on after a colon: kCodexConfigNotUtf8 gives "config.toml: the file
// is not valid UTF-8 text".
std::string codex_config_failure(std::string_view error) {
  return fmt::format("config.toml: {error}", fmt::arg("error", error));
}

// The fields here are positional, so the argument order carries the meaning: the link comes first
// and its target second. Swapping them would still compile and would name the wrong file as the
// link.
std::string codex_config_link_unusable(std::string_view config, std::string_view target) {
  return fmt::format(
      "{} links to {}, which is not a file in an existing folder; repair the link first", config,
      target);
}

// Zero padding to 16 digits makes byte order follow time: 999 becomes 0000000000000999 and sorts
// before 0000000000001000, whereas unpadded "999" would sort after "1000". This holds for
// non-negative times of up to 16 digits, as a longer number is not cut. Backups of the same
// millisecond are told apart by the uuid, whose order says nothing about age.
std::string config_backup_name(std::int64_t now_millis, std::string_view uuid) {
  return fmt::format("{:016}-{}.toml", now_millis, uuid);
}

std::string codex_config_path_error(std::string_view path, std::string_view error) {
  return fmt::format("{path}: {error}", fmt::arg("path", path), fmt::arg("error", error));
}

// The sentence promises that the settings were left as they were, so it fits only a write that
// failed before replacing the file. The same holds for codex_config_disk_read_only, which differs
// in the remedy it gives.
std::string codex_config_disk_full(std::string_view folder) {
  return fmt::format(
      "The disk that holds {folder} is full, so Codex's settings were left as they were. Nothing "
      "was lost: free some space on that disk and run the command again.",
      fmt::arg("folder", folder));
}

std::string codex_config_disk_read_only(std::string_view folder) {
  return fmt::format(
      "{folder} is on a disk mounted read-only, so Codex's settings were left as they were. "
      "Nothing was lost: make that disk writable and run the command again.",
      fmt::arg("folder", folder));
}

std::string codex_config_unparsed(std::size_t line, std::size_t column, std::string_view error) {
  return fmt::format("config.toml line {line}, column {column}: {error}", fmt::arg("line", line),
                     fmt::arg("column", column), fmt::arg("error", error));
}

std::string codex_config_after_edit(std::string_view error) {
  return fmt::format("config.toml after edit: {error}", fmt::arg("error", error));
}

// Takes a form of the path made for display, since the path itself has no exact Unicode text to
// put into the message.
std::string non_unicode_path(std::string_view shown) {
  return fmt::format("non-Unicode path {path}", fmt::arg("path", shown));
}

std::string plugin_file_unreadable(std::string_view path, std::string_view error) {
  return fmt::format("cannot read {path}: {error}", fmt::arg("path", path),
                     fmt::arg("error", error));
}

// Unlike plugin_file_unreadable this names no file, so the surrounding message has to say which
// one is meant.
std::string plugin_file_invalid_json(std::string_view error) {
  return fmt::format("invalid JSON: {error}", fmt::arg("error", error));
}

std::string claude_synced_disabled(std::string_view web) {
  return fmt::format(
      "Synced {web} plugins are disabled by syncClaudeAiPlugins in Claude's user settings.",
      fmt::arg("web", web));
}

std::string claude_multiple_accounts(std::string_view web) {
  return fmt::format(
      "Multiple synced account folders exist under Claude's synced plugins directory; the active "
      "{web} account is not identified.",
      fmt::arg("web", web));
}

// The error stands in parentheses in mid-sentence, so it should be a fragment without a final full
// stop, as the kPluginManifest texts are: "(plugin manifest is missing a valid name)".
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

// The key is shown without quotes, unlike in settings_repeat_key, so an empty key would leave a
// gap in the sentence.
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

// The key should be the one used in enabledPlugins, because the sentence sends the reader to that
// setting.
std::string claude_skills_dir_plugin_probe(std::string_view key) {
  return fmt::format(
      "This skill contains .claude-plugin/plugin.json, so Claude loads it as plugin {key} "
      "controlled by enabledPlugins rather than skillOverrides. Manage its Claude setting in "
      "Claude.",
      fmt::arg("key", key));
}

// "docs" and "market" give "docs · Claude / market". The middle dot is not ASCII, so the label has
// more bytes than characters in UTF-8, which matters to code that cuts or pads it by size.
std::string claude_plugin_label(std::string_view name, std::string_view provider) {
  return fmt::format("{name} · Claude / {provider}", fmt::arg("name", name),
                     fmt::arg("provider", provider));
}

// The words are chosen here because fmt would print the bool itself as "true" or "false".
std::string codex_plugin_config_detail(bool enabled) {
  return fmt::format("Plugin is {state} in user config.toml.",
                     fmt::arg("state", enabled ? "enabled" : "disabled"));
}

// The prefix is what tells this warning from those of the plugin registry and the Codex
// configuration when the same error text comes from more than one of them.
std::string claude_configuration_warning(std::string_view error) {
  return fmt::format("Claude configuration: {error}", fmt::arg("error", error));
}

std::string claude_registry_warning(std::string_view error) {
  return fmt::format("Claude plugin registry: {error}", fmt::arg("error", error));
}

std::string codex_configuration_warning(std::string_view error) {
  return fmt::format("Codex configuration: {error}", fmt::arg("error", error));
}

// "inherits" and "entries" would give exactly kAntigravityInheritsArray and
// kAntigravityEntriesArray, so the wordings belong together.
std::string antigravity_list_not_array(std::string_view name) {
  return fmt::format("Antigravity skills.json {name} must be an array", fmt::arg("name", name));
}

// For a list that is an array but holds an element of another type; antigravity_list_not_array
// covers a value that is no array at all.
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

// Speaks of all the skills of a named package, while kPiPackagePatterns is the wording for one
// skill and leaves the package unnamed.
std::string pi_package_patterns(std::string_view name) {
  return fmt::format("The Pi package {name} lists its skills with patterns. Check them in Pi.",
                     fmt::arg("name", name));
}

// Ends in the same text as kPiPackageLabelSuffix. Code that matches labels by that suffix would
// miss these if only one of the two changed.
std::string pi_package_label(std::string_view name) {
  return fmt::format("{name} · Pi package", fmt::arg("name", name));
}

// The label is used in mid-sentence, which is why kItsRepositoryLabel is lower case: "This skill
// is synced from its repository."
std::string synced_skill_refused(std::string_view label, std::string_view site) {
  return fmt::format(
      "This skill is synced from {label}. Change it there, or move it to Kestrom on {site}.",
      fmt::arg("label", label), fmt::arg("site", site));
}

// The label is the second argument here but the first in synced_skill_refused. Both parameters are
// string views, so the compiler does not notice a swap.
std::string synced_skill_conflict(std::string_view name, std::string_view label) {
  return fmt::format(
      "{name} is synced from {label}, so the change made on this computer wasn't "
      "sent.",
      fmt::arg("name", name), fmt::arg("label", label));
}

// The change has to be a noun phrase that reads on after "Your change to", as in the two messages
// below.
std::string change_not_set_aside(std::string_view change) {
  return fmt::format(
      "Your change to {change} couldn't be set aside, so nothing was changed on this computer.",
      fmt::arg("change", change));
}

// The source takes a possessive ending, so it should be a bare name: "GitHub" gives "GitHub's
// version" and "its repository" gives "its repository's version".
std::string change_was_set_aside(std::string_view change, std::string_view source) {
  return fmt::format(
      "Your change to {change} was set aside, and this computer will use {source}'s version the "
      "next time it syncs.",
      fmt::arg("change", change), fmt::arg("source", source));
}

// Takes the same arguments as change_was_set_aside but puts the setting aside in the future, so
// the choice between them depends on whether that step has already been done.
std::string change_will_be_set_aside(std::string_view change, std::string_view source) {
  return fmt::format(
      "Your change to {change} will be set aside, and this computer will use {source}'s version, "
      "the next time it syncs.",
      fmt::arg("change", change), fmt::arg("source", source));
}

}  // namespace kestrom::core::agents_texts
