// Removing an earlier version of a skill from the account, for good: the question first, no
// unattended JSON run without --yes, one request, and the two refusals a person can act on
// turned into advice.
#pragma once

#include <optional>
#include <string>

#include "front/command_output.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::cli {

struct HostClient;

// A personal skill (no group) or a group's skill.
struct RemovalTarget {
  std::optional<std::string> group_id;
  std::string skill_id;
};

enum class Confirmation : std::uint8_t { Ask, GivenWithYes };
enum class OutputForm : std::uint8_t { Text, Json };

// Whether a typed answer confirms: "y" or "yes" in any ASCII case, white space around ignored.
bool answer_confirms(std::string_view answer);

Result<CommandOutput, core::LibraryError> confirm_revision_remove(HostClient& client,
                                                                  const RemovalTarget& target,
                                                                  const std::string& revision_id,
                                                                  Confirmation confirmation,
                                                                  OutputForm form);

// "{revisionId} {createdAt} Removed for good\n" of one item of a history's `removed` list.
std::string removed_revision_line(const contracts::json::Value& item);

}  // namespace kestrom::cli
