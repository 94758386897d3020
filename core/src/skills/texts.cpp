#include "skills/texts.hpp"

#include <fmt/format.h>

namespace kestrom::core::skills_texts {

std::string reserved_on_windows(std::string_view name) {
  return fmt::format("{name} is a reserved name on Windows; choose another name",
                     fmt::arg("name", name));
}

std::string folder_name_too_long(std::size_t max) {
  return fmt::format("the folder name is longer than {max} bytes; choose a shorter name",
                     fmt::arg("max", max));
}

// ---- journaled step bodies
std::string link_changed_during_removal(std::string_view link) {
  return fmt::format("{} changed during removal; nothing was removed", link);
}

std::string expected_link_at(std::string_view link) {
  return fmt::format("expected a link at {}", link);
}

// ---- agent switches

std::string skill_moved(std::string_view error) {
  return fmt::format("the skill moved: {error}", fmt::arg("error", error));
}

std::string agent_link_changed(std::string_view agent) {
  return fmt::format("the {agent} link changed; nothing was removed", fmt::arg("agent", agent));
}

// ---- paths

std::string not_a_folder(std::string_view path) {
  return fmt::format("{path} is not a folder", fmt::arg("path", path));
}

std::string changed_while_checked(std::string_view path) {
  return fmt::format("{path} changed while it was checked; check the setup again",
                     fmt::arg("path", path));
}

std::string path_error(std::string_view path, std::string_view error) {
  return fmt::format("{path}: {error}", fmt::arg("path", path), fmt::arg("error", error));
}

std::string unknown_skill(std::string_view local_id) {
  return fmt::format("unknown skill {id}; refresh the library", fmt::arg("id", local_id));
}

std::string meta_unreadable(std::string_view local_id, std::string_view error) {
  return fmt::format(
      "the recorded metadata of skill {id} cannot be read ({error}); it was left unchanged",
      fmt::arg("id", local_id), fmt::arg("error", error));
}

std::string codex_config_read_failed(std::string_view error) {
  return fmt::format("config.toml: {}", error);
}

std::string codex_config_link_unusable(std::string_view config, std::string_view target) {
  return fmt::format(
      "{} links to {}, which is not a file in an existing folder; repair the link first", config,
      target);
}

std::string config_backup_name(std::int64_t now_millis, std::string_view uuid) {
  return fmt::format("{:016}-{}.toml", now_millis, uuid);
}

std::string no_skill(std::string_view id) {
  return fmt::format("no skill {id}; refresh the library", fmt::arg("id", id));
}

std::string identity_warning(std::string_view error) {
  return fmt::format("identity: {error}", fmt::arg("error", error));
}

std::string skill_file_unreadable(std::string_view skill_file, std::string_view error) {
  return fmt::format("{file}: {error}", fmt::arg("file", skill_file), fmt::arg("error", error));
}

std::string entry_occupies(std::string_view path, std::string_view name) {
  return fmt::format("Another entry occupies {path}; {name} is not linked there.",
                     fmt::arg("path", path), fmt::arg("name", name));
}

std::string plugin_label(std::string_view plugin, std::string_view agent_label,
                         std::string_view provider) {
  return fmt::format("{plugin} · {agent} / {provider}", fmt::arg("plugin", plugin),
                     fmt::arg("agent", agent_label), fmt::arg("provider", provider));
}

}  // namespace kestrom::core::skills_texts
