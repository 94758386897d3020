#include "sync/texts.hpp"

#include <fmt/format.h>

namespace kestrom::core::sync_texts {

std::string followed_group_state(std::string_view breach) {
  return fmt::format("followed group state: {}", breach);
}

std::string directory_link_to(std::string_view target) {
  return fmt::format("Directory link \u2192 {}", target);
}

std::string broken_directory_link_to(std::string_view target) {
  return fmt::format("Broken directory link \u2192 {}", target);
}

}  // namespace kestrom::core::sync_texts
