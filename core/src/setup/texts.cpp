#include "setup/texts.hpp"

#include <fmt/format.h>

namespace kestrom::core::setup_texts {

// ---- activation and materialization
std::string independent_folder(std::string_view path) {
  return fmt::format("an independent folder occupies {}; nothing was removed", path);
}

std::string changed_while_deactivating(std::string_view path) {
  return fmt::format("{} changed while deactivating; nothing was removed", path);
}

std::string shared_library_failed(std::string_view error) {
  return fmt::format("shared library: {}", error);
}

std::string materialize_destination_taken(std::string_view dest, std::string_view name) {
  return fmt::format("{} already exists; cannot materialize {} there", dest, name);
}

std::string materialize_name_folds(std::string_view entry, std::string_view install_name) {
  return fmt::format("{} differs from {} only by case or accents; cannot materialize there", entry,
                     install_name);
}

std::string folder_missing(std::string_view folder) { return fmt::format("{} is missing", folder); }

std::string partition_unreadable(std::string_view error) {
  return fmt::format("sync partition cannot be read: {}", error);
}

std::string partition_unsaved(std::string_view error) {
  return fmt::format("sync partition cannot be saved: {}", error);
}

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
