// The one-skill Codex switches that wait for the engine, as a combining queue over the engine
// lock's line: whoever of them gets its turn makes the ones that wait right behind it in the same
// turn (one journal, one rewrite of config.toml), and each of those returns the answer made for
// it, passed over without a turn of its own. Waiters are still served in the order they came: a
// turn takes only the switches whose tickets follow its own with nobody else between, and stops
// before a second switch of a skill it holds already, which gets the next turn.
//
// Lock order: the engine lock, when held, before this queue's lock; the queue's lock before the
// engine lock's own line (line_up and pass_over take it for a moment). Nobody waits for the engine
// lock while holding the queue's lock.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/host/host_error.hpp"
#include "kestrom/host/host_state.hpp"

namespace kestrom::host {

// A turn makes at most this many switches: the last of them waits for all before it.
inline constexpr std::size_t kSwitchesPerTurnMost = 32;

class WaitingSwitches {
 public:
  // One request in the line: its parameters, its place, and the answer another's turn made.
  struct Waiting {
    explicit Waiting(const contracts::json::Value& request_params) : params(request_params) {}
    const contracts::json::Value& params;
    EngineLock::Place place;
    std::optional<Result<contracts::json::Value, HostError>> answer;
  };

  // Whether a request joins the line: a one-skill switch for Codex.
  static bool joins(std::string_view method, const contracts::json::Value& params);

  // Lines `waiting` up for the engine lock. True once it holds the lock (its own turn); false
  // once another's turn answered it, with the answer in `waiting.answer`.
  bool turn_or_answered(EngineLock& lock, Waiting& waiting);

  // In `holder`'s turn, with the engine lock held: the switches waiting right behind it, in the
  // order they came, whose ids differ from the holder's and from each other's.
  std::vector<Waiting*> followers_of(const Waiting& holder);

  // In the turn that took it: `waiting` answered and passed over.
  void answer(EngineLock& lock, Waiting& waiting, Result<contracts::json::Value, HostError> answer);

 private:
  std::mutex mutex_;
  std::vector<Waiting*> line_;  // in the order of their tickets
};

}  // namespace kestrom::host
