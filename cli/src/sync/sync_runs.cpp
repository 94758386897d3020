#include "sync/sync_runs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <string_view>

#include "everyday/library_view.hpp"
#include "kestrom/platform/terminal.hpp"
#include "output/terminal_output.hpp"
#include "sync/texts.hpp"

namespace kestrom::cli {
namespace {

namespace texts = sync_texts;
using contracts::json::Value;

// The snapshot's list of the account's skills, about half its bytes, which the run's views read
// only for the rows they show.
constexpr std::array<std::string_view, 1> kListsHeld = {"sync.cloud"};

// What is left after a run: the skills with unblocked changes to send, the steps those changes
// still need, and the account's skills still waiting to be received here.
struct WorkLeft {
  std::uint64_t skills_to_send = 0;
  std::uint64_t steps_to_send = 0;
  std::uint64_t waiting = 0;

  bool operator==(const WorkLeft&) const = default;
};

std::uint64_t member_count(const Value& object, std::string_view key) {
  const Value& value = json_member(object, key);
  return value.is_number() ? value.as_u64().value_or(0) : 0;
}

WorkLeft work_left_of(const Value& sync) {
  WorkLeft left;
  std::set<std::string> skills;
  for (const Value& op : member_elements(sync, "pending")) {
    if (!json_member(op, "blocked").is_null()) continue;
    const std::uint64_t steps = member_count(op, "steps");
    const std::uint64_t step = member_count(op, "step");
    left.steps_to_send += steps > step ? steps - step : 0;
    if (member_text(op, "kind") == std::optional<std::string>("ack")) continue;
    if (auto skill = member_text(op, "skillId")) skills.insert(std::move(*skill));
  }
  left.skills_to_send = skills.size();
  left.waiting = member_count(json_member(sync, "receiving"), "waiting");
  return left;
}

// 1000 as "1,000".
std::string count_grouped(std::uint64_t count) {
  std::string digits = std::to_string(count);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

// The skills this computer sends (those bound to a folder here) and the account's active ones.
void progress_print(const Value& sync, const WorkLeft& left) {
  if (left.skills_to_send > 0) {
    std::uint64_t here = 0;
    for (const Value& skill : member_elements(sync, "skills")) {
      here += json_member(skill, "local").is_object() && member_is_true(skill, "enabled");
    }
    const std::uint64_t total = std::max(here, left.skills_to_send);
    eprint_line(fmt::format(fmt::runtime(texts::kSentOfSkills),
                            fmt::arg("sent", count_grouped(total - left.skills_to_send)),
                            fmt::arg("total", count_grouped(total))),
                TextStyle::Muted);
    return;
  }
  if (left.waiting == 0) return;
  std::uint64_t active = 0;
  for (const Value& skill : member_elements(sync, "cloud")) {
    active += member_text(skill, "state") == std::optional<std::string>("active");
  }
  const std::uint64_t total = std::max(active, left.waiting);
  eprint_line(fmt::format(fmt::runtime(texts::kReceivedOfSkills),
                          fmt::arg("received", count_grouped(total - left.waiting)),
                          fmt::arg("total", count_grouped(total))),
              TextStyle::Muted);
}

}  // namespace

Result<ReplyWithHeldLists, core::LibraryError> sync_once_until_done(HostClient& client) {
  const bool on_terminal = platform::standard_stream_is_terminal(platform::StandardStream::Error);
  std::optional<WorkLeft> before;
  for (;;) {
    KESTROM_TRY_ASSIGN(ReplyWithHeldLists snapshot,
                       host_call_holding_lists(client, "sync.once", Value::object(), kListsHeld));
    const Value& sync = json_member(snapshot.reply, "sync");
    if (!member_is_true(sync, "moreWork")) return snapshot;
    const WorkLeft left = work_left_of(sync);
    // A run that moved nothing on would be followed by the same run for ever: the scheduler
    // takes the rest.
    if (before == left) return snapshot;
    before = left;
    if (on_terminal) {
      KESTROM_TRY(held_lists_read(snapshot));
      progress_print(sync, left);
    }
  }
}

}  // namespace kestrom::cli
