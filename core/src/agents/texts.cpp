#include "agents/texts.hpp"

#include <fmt/format.h>

namespace kestrom::core::agents_texts {

std::string settings_read_failed(std::string_view error) {
  return fmt::format("cannot read agent settings: {error}", fmt::arg("error", error));
}

std::string settings_reread_failed(std::string_view error) {
  return fmt::format("cannot reread agent settings: {error}", fmt::arg("error", error));
}

std::string settings_repeat_key(std::string_view key) {
  return fmt::format(
      "agent settings repeat the key \"{key}\"; fix the file before changing availability",
      fmt::arg("key", key));
}

std::string settings_wide_integer(std::string_view number) {
  return fmt::format(
      "agent settings hold the integer {number}, beyond the supported range; fix the file before "
      "changing availability",
      fmt::arg("number", number));
}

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

std::string agent_switch_title(std::string_view agent) {
  return fmt::format("{agent} skill availability", fmt::arg("agent", agent));
}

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

}  // namespace kestrom::core::agents_texts
