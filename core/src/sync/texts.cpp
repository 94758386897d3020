#include "sync/texts.hpp"

#include <fmt/format.h>

namespace kestrom::core::sync_texts {

std::string skill_meta_unreadable(std::string_view local_id, std::string_view reader) {
  return fmt::format(
      "the metadata of skill {} cannot be read ({}); it is kept and nothing was written", local_id,
      reader);
}

std::string followed_group_state(std::string_view breach) {
  return fmt::format("followed group state: {}", breach);
}

}  // namespace kestrom::core::sync_texts
