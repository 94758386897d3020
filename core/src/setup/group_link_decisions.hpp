// The decisions of one group connect, each over facts read from the disk and the record: what
// becomes of a recorded link, of a planned link and of a planned Codex entry.
#pragma once

#include <cstdint>
#include <optional>

#include "kestrom/core/agents.hpp"

namespace kestrom::core::detail {

// A link the connection recorded before.
struct PreviousLinkFacts {
  bool leads_to_target = false;    // it still leads to the skill it was made for
  bool parent_identified = false;  // its folder's identity could be read
  bool intact = false;             // it is still the link as it was made
  bool planned = false;            // this connect plans the same link again
};
enum class PreviousLinkVerdict : std::uint8_t {
  Unverifiable,  // refused: whether it is ours cannot be told
  Forget,        // changed since: left on disk, dropped from the record
  Keep,
  Remove,
};
PreviousLinkVerdict previous_link_verdict(const PreviousLinkFacts& facts);

// A link the plan wants, after the recorded links were sorted.
struct PlannedLinkFacts {
  bool kept = false;              // a recorded link already is this link
  bool entry_present = false;     // something is at the link's path
  bool removed_here = false;      // that something is a recorded link this connect removes
  bool reaches_accepted = false;  // the entry there leads where a link made in this run leads
  bool other_case_clash = false;  // a name differing only by case is there, and stays
};
enum class PlannedLinkVerdict : std::uint8_t {
  AlreadyKept,
  ReachedThroughAccepted,  // nothing to make: the skill is reached already
  NameTaken,               // reported as not connected
  DiffersByCase,           // reported as not connected
  Make,
};
PlannedLinkVerdict planned_link_verdict(const PlannedLinkFacts& facts);

// A skill the plan wants turned off for Codex.
struct CodexOffFacts {
  bool linked = false;  // one of the connection's links reaches the skill's folder
  CodexEntryState now = CodexEntryState::Absent;  // its entry in config.toml
};
enum class CodexOffVerdict : std::uint8_t { NotLinked, AlreadyOff, TurnOff };
CodexOffVerdict codex_off_verdict(const CodexOffFacts& facts);

}  // namespace kestrom::core::detail
