#include "sync/texts.hpp"

#include <fmt/format.h>

namespace kestrom::core::sync_texts {

std::string followed_group_state(std::string_view breach) {
  return fmt::format("followed group state: {}", breach);
}

}  // namespace kestrom::core::sync_texts
