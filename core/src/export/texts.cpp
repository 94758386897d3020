#include "export/texts.hpp"

#include <fmt/format.h>

namespace kestrom::core::export_texts {

std::string commit_message(std::string_view name, std::string_view skill, std::string_view revision,
                           std::string_view bundle) {
  return fmt::format(
      "{name}: revision {revision}\n\nSkill: {skill}\nRevision: {revision}\nBundle: "
      "{bundle}\n",
      fmt::arg("name", name), fmt::arg("skill", skill), fmt::arg("revision", revision),
      fmt::arg("bundle", bundle));
}

std::string history_tree_path(std::string_view folder, std::string_view file) {
  return fmt::format("{top}/{folder}/{file}", fmt::arg("top", kSkillsTreeFolder),
                     fmt::arg("folder", folder), fmt::arg("file", file));
}

}  // namespace kestrom::core::export_texts
