// Fixed texts of the export.
#pragma once

#include <string>
#include <string_view>

namespace kestrom::core::export_texts {

inline constexpr std::string_view kSkillsTreeFolder = "skills";

// "{name}: revision {revision}\n\nSkill: {skill}\nRevision: {revision}\nBundle: {bundle}\n"
std::string commit_message(std::string_view name, std::string_view skill, std::string_view revision,
                           std::string_view bundle);
// "skills/{folder}/{file}"
std::string history_tree_path(std::string_view folder, std::string_view file);

}  // namespace kestrom::core::export_texts
