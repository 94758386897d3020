// Claude's per-skill overrides: `skillOverrides` of .claude/settings.json, keyed by skill name.
#include <algorithm>
#include <array>

#include "agents/agents_internal.hpp"
#include "agents/descriptors.hpp"
#include "agents/texts.hpp"
#include "kestrom/core/agents/claude.hpp"
#include "kestrom/core/skills/inventory.hpp"

namespace kestrom::core {

namespace texts = agents_texts;
namespace fs = std::filesystem;
using contracts::json::Value;

namespace {

// The closed set of values accepted on reading. Switching writes only the on and off values, but
// claude_override_carry can copy any of the four to a new name.
constexpr std::array kOverrideValues = {texts::kOverrideOn, texts::kOverrideOff,
                                        texts::kOverrideNameOnly,
                                        texts::kOverrideUserInvocableOnly};

fs::path claude_settings_path(const fs::path& home) {
  return detail::home_join(home, agents_texts::kClaudeSettings);
}

// The override a member holds (none for no member), refusing a value Claude would not read.
Result<std::optional<std::string>, LibraryError> override_value(const Value* value) {
  if (value == nullptr) return std::optional<std::string>{};
  // The type check comes first, so as_string is reached only for a string.
  if (!value->is_string() || std::find(kOverrideValues.begin(), kOverrideValues.end(),
                                       value->as_string()) == kOverrideValues.end()) {
    return unexpected(unsupported(texts::kClaudeOverrideUnrecognized));
  }
  return std::optional<std::string>{value->as_string()};
}

// The override of `name` in an already read document.
Result<std::optional<std::string>, LibraryError> override_of(const Value& settings,
                                                             std::string_view name) {
  // A missing skillOverrides member means no skill has an override and is a success. A member of
  // another type is an error, so a malformed file is not taken for an empty one.
  const Value* overrides = settings.find(texts::kSkillOverridesKey);
  if (overrides == nullptr) return std::optional<std::string>{};
  if (!overrides->is_object()) return unexpected(unsupported(texts::kClaudeOverridesNotObject));
  return override_value(overrides->find(name));
}

}  // namespace

// Reads the settings file on every call. To ask about many skills, read once and use
// claude_override_in or ClaudeOverrides.
Result<std::optional<std::string>, LibraryError> claude_override_read(const fs::path& home,
                                                                      std::string_view skill_name) {
  return claude_override_in(claude_settings_read(home), skill_name);
}

ClaudeSettingsReading claude_settings_read(const fs::path& home) {
  return agent_settings_read(claude_settings_path(home));
}

Result<std::optional<std::string>, LibraryError> claude_override_in(
    const ClaudeSettingsReading& settings, std::string_view skill_name) {
  // The read error is passed on, so a failed read cannot look like "no override".
  if (!settings) return unexpected(settings.error());
  return override_of(settings->settings, skill_name);
}

// A constructor cannot return an error, so a failed read or malformed member just leaves by_name_
// empty and of() reports it. The map holds pointers into settings_, not into the moved-from
// parameter, so settings_ must not be changed or replaced while the map is in use.
ClaudeOverrides::ClaudeOverrides(ClaudeSettingsReading settings) : settings_(std::move(settings)) {
  if (!settings_) return;
  const Value* overrides = settings_->settings.find(texts::kSkillOverridesKey);
  if (overrides == nullptr || !overrides->is_object()) return;
  for (const auto& member : overrides->as_object()) by_name_.emplace(member.name, &member.value);
}

// Gives the same answers as claude_override_in, but finds the member through by_name_. The checks
// are repeated here because an empty map alone cannot tell a failed read, a missing member and a
// malformed member apart.
Result<std::optional<std::string>, LibraryError> ClaudeOverrides::of(
    std::string_view skill_name) const {
  if (!settings_) return unexpected(settings_.error());
  const Value* overrides = settings_->settings.find(texts::kSkillOverridesKey);
  if (overrides == nullptr) return std::optional<std::string>{};
  if (!overrides->is_object()) return unexpected(unsupported(texts::kClaudeOverridesNotObject));
  const auto found = by_name_.find(skill_name);
  return override_value(found == by_name_.end() ? nullptr : found->second);
}

// Returns the edited document and writes nothing to disk; saving it is left to the caller.
Result<AgentSettingsFile, LibraryError> claude_override_set(const fs::path& home,
                                                            std::string_view skill_name,
                                                            AgentSwitch to) {
  // An unrecognised value or a malformed member is never overwritten.
  KESTROM_TRY(claude_override_read(home, skill_name));
  KESTROM_TRY_ASSIGN(AgentSettingsFile file, agent_settings_read(claude_settings_path(home)));
  KESTROM_TRY(claude_override_put(file, skill_name, to));
  return file;
}

// Edits only the document in memory, so several skills can be switched in one file before it is
// saved. A recognised value is replaced whatever it was: name-only becomes the on or off value. If
// the first check fails, the file is unchanged.
Result<void, LibraryError> claude_override_put(AgentSettingsFile& file, std::string_view skill_name,
                                               AgentSwitch to) {
  // An unrecognised value or a malformed member is never overwritten.
  KESTROM_TRY(override_of(file.settings, skill_name));
  // override_of accepts a document without the member, so it has to be created here; otherwise the
  // find below would return null and be dereferenced.
  if (file.settings.find(texts::kSkillOverridesKey) == nullptr) {
    file.settings.set(std::string(texts::kSkillOverridesKey), Value::object());
  }
  Value& overrides = *file.settings.find(texts::kSkillOverridesKey);
  if (!overrides.is_object()) return unexpected(unsupported(texts::kClaudeOverridesNotObject));
  // Switching on writes "on" rather than deleting the key, so Claude sees the choice was made.
  overrides.set(
      std::string(skill_name),
      Value::string(std::string(to == AgentSwitch::On ? texts::kOverrideOn : texts::kOverrideOff)));
  return {};
}

// Copies the override of the old name to the new one in a returned document. The list is empty
// when there is nothing to carry, so the caller has no file to save. The member under the old name
// stays in place.
Result<std::vector<AgentSettingsFile>, LibraryError> claude_override_carry(
    const fs::path& home, std::string_view old_name, std::string_view new_name) {
  KESTROM_TRY_ASSIGN(const auto old_value, claude_override_read(home, old_name));
  if (!old_value) return std::vector<AgentSettingsFile>{};
  KESTROM_TRY_ASSIGN(AgentSettingsFile file, agent_settings_read(claude_settings_path(home)));
  if (file.settings.find(texts::kSkillOverridesKey) == nullptr) {
    file.settings.set(std::string(texts::kSkillOverridesKey), Value::object());
  }
  // This document comes from a second read of the file, so the member's type is checked again
  // instead of relying on the first read.
  Value& overrides = *file.settings.find(texts::kSkillOverridesKey);
  if (!overrides.is_object()) return unexpected(unsupported(texts::kClaudeOverridesInvalid));
  const Value carried = Value::string(*old_value);
  // Only a different value at the destination is a conflict. Carrying off onto off passes, off
  // onto on is refused, and equal names never conflict. Whole values are compared, so a
  // destination that is not a string is refused too.
  if (const Value* existing = overrides.find(new_name);
      existing != nullptr && new_name != old_name && !(*existing == carried)) {
    return unexpected(
        LibraryError::conflict(std::string(texts::kClaudeOverrideDestinationDiffers)));
  }
  overrides.set(std::string(new_name), carried);
  std::vector<AgentSettingsFile> out;
  out.push_back(std::move(file));
  return out;
}

// Brings an existing override into line with the wanted switch, so that it does not contradict the
// link. An unreadable or unrecognised override stops it with an error at the first step.
Result<std::vector<AgentSettingsFile>, LibraryError> claude_override_follow(
    const fs::path& home, const ManagedSkill& entry, AgentSwitch enabled) {
  KESTROM_TRY_ASSIGN(const auto current, claude_override_read(home, entry.name));
  std::vector<AgentSettingsFile> out;
  // Without an override the link alone decides; nothing is added to the person's settings.
  if (!current) return out;
  // A Claude answer that forbids the change is passed on with its own detail as the reason. An
  // entry without any Claude answer is not held back.
  if (auto claude = entry.agent_availability.find(std::string(agents_texts::kClaude));
      claude != entry.agent_availability.end() && !claude->second.can_change) {
    return unexpected(unsupported(claude->second.detail));
  }
  KESTROM_TRY_ASSIGN(AgentSettingsFile file, claude_override_set(home, entry.name, enabled));
  out.push_back(std::move(file));
  return out;
}

}  // namespace kestrom::core
