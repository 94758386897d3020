#include "setup/texts.hpp"

#include <fmt/format.h>

namespace kestrom::core::setup_texts {

std::string cannot_be_inspected(std::string_view path, std::string_view error) {
  return fmt::format("{} cannot be inspected: {}", path, error);
}

std::string another_skill_here(std::string_view label) {
  return fmt::format("{} has another skill at this location; nothing changed", label);
}

std::string already_has_entry(std::string_view label, std::string_view entry) {
  return fmt::format("{} already has {} at this location; nothing changed", label, entry);
}

}  // namespace kestrom::core::setup_texts
