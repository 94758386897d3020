#include "service/waiting_switches.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace kestrom::host {

using contracts::json::Value;

namespace {

std::optional<std::string_view> text_param(const Value& params, std::string_view key) {
  const Value* value = params.find(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

}  // namespace

bool WaitingSwitches::joins(std::string_view method, const Value& params) {
  return method == "library.agent.set" && text_param(params, "agent") == "codex";
}

bool WaitingSwitches::turn_or_answered(EngineLock& lock, Waiting& waiting) {
  {
    // The ticket is taken under the queue's lock, so the line holds its switches in ticket order.
    const std::lock_guard guard(mutex_);
    lock.line_up(waiting.place);
    line_.push_back(&waiting);
  }
  if (!lock.turn_or_passed_over(waiting.place)) return false;
  const std::lock_guard guard(mutex_);
  std::erase(line_, &waiting);
  return true;
}

std::vector<WaitingSwitches::Waiting*> WaitingSwitches::followers_of(const Waiting& holder) {
  std::vector<Waiting*> out;
  std::vector<std::string_view> ids;
  if (const auto id = text_param(holder.params, "id")) ids.push_back(*id);
  const std::lock_guard guard(mutex_);
  // Everyone ahead of the holder had a turn or was answered and left the line: the switches right
  // behind it come first.
  std::uint64_t next = holder.place.ticket() + 1;
  for (Waiting* waiting : line_) {
    if (out.size() + 1 >= kSwitchesPerTurnMost || waiting->place.ticket() != next) break;
    const auto id = text_param(waiting->params, "id");
    // Each answer is the state its own switch left: a second switch of a skill waits its turn.
    if (id && std::find(ids.begin(), ids.end(), *id) != ids.end()) break;
    if (id) ids.push_back(*id);
    out.push_back(waiting);
    ++next;
  }
  return out;
}

void WaitingSwitches::answer(EngineLock& lock, Waiting& waiting, Result<Value, HostError> answer) {
  waiting.answer = std::move(answer);
  {
    const std::lock_guard guard(mutex_);
    std::erase(line_, &waiting);
  }
  // Last: once passed over, the waiter returns and its place is gone.
  lock.pass_over(waiting.place);
}

}  // namespace kestrom::host
