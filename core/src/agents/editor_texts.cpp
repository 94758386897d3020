#include "agents/editor_texts.hpp"

#include <fmt/format.h>

namespace kestrom::core::agent_editor_texts {

std::string codex_config_failure(std::string_view error) {
  return fmt::format("config.toml: {error}", fmt::arg("error", error));
}

std::string codex_config_after_edit(std::string_view error) {
  return fmt::format("config.toml after edit: {error}", fmt::arg("error", error));
}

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
