// What the engine records of one skill folder: the folder's witness and one row per file.
#pragma once

#include <string>
#include <vector>

namespace kestrom::core {

struct SkillFileRecord {
  std::string path;      // '/'-separated, inside the skill folder
  std::string identity;  // text form of the file's identity, "-" when unknown
  bool executable = false;
  friend bool operator==(const SkillFileRecord&, const SkillFileRecord&) = default;
};

struct SkillCapture {
  std::string identity;  // text form of the folder's identity, "-" when unknown
  std::vector<SkillFileRecord> files;
  friend bool operator==(const SkillCapture&, const SkillCapture&) = default;
};

}  // namespace kestrom::core
