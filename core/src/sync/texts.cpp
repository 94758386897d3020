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

std::string unknown_local_skill(std::string_view local_id) {
  return fmt::format("unknown local skill {id}", fmt::arg("id", local_id));
}

std::string root_open_failed(std::string_view path, std::string_view error) {
  return fmt::format("{path}: {error}", fmt::arg("path", path), fmt::arg("error", error));
}

std::string not_an_approved_root(std::string_view path) {
  return fmt::format("{path} is not an approved library root", fmt::arg("path", path));
}

std::string root_replaced(std::string_view path) {
  return fmt::format("{path} was replaced; rebind the root first", fmt::arg("path", path));
}

}  // namespace kestrom::core::sync_texts
