#include "sync/texts.hpp"

#include <fmt/format.h>

namespace kestrom::core::sync_texts {

std::string sync_state_unreadable(std::string_view reader) {
  return fmt::format("sync state cannot be read: {}", reader);
}

std::string followed_group_state(std::string_view breach) {
  return fmt::format("followed group state: {}", breach);
}

}  // namespace kestrom::core::sync_texts
