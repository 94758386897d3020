// The engine handover gate: every unit of library work holds an AdmissionTicket while it runs;
// a handover closes the gate, waits for the work in flight to drain, then holds it closed while
// another engine takes over. Requests, the scheduler and the watcher's work all pass this gate.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kestrom::host {

enum class AdmissionState : std::uint8_t { Open = 0, Draining = 1, Drained = 2 };

// "open", "draining", "drained".
std::string_view admission_state_name(AdmissionState state);

// Monotonic time, injected so hold deadlines can be tested.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
};
const MonotonicClock& monotonic_system_clock();

class HandoverGrant;

// Proof that one unit of work is counted in flight; given back exactly once when it is dropped.
class AdmissionTicket {
 public:
  AdmissionTicket(AdmissionTicket&& other) noexcept
      : grant_(std::exchange(other.grant_, nullptr)) {}
  AdmissionTicket& operator=(AdmissionTicket&&) = delete;
  AdmissionTicket(const AdmissionTicket&) = delete;
  AdmissionTicket& operator=(const AdmissionTicket&) = delete;
  ~AdmissionTicket();

 private:
  friend class HandoverGrant;
  explicit AdmissionTicket(HandoverGrant& grant) : grant_(&grant) {}
  HandoverGrant* grant_;
};

struct HandoverDrained {};
struct HandoverRefused {
  std::uint64_t in_flight = 0;  // 0 when another handover is pending
};
using HandoverBeginOutcome = std::variant<HandoverDrained, HandoverRefused>;

class HandoverGrant {
 public:
  explicit HandoverGrant(const MonotonicClock& clock = monotonic_system_clock()) : clock_(clock) {}

  // A ticket while the gate is open; none otherwise, and nothing changes.
  std::optional<AdmissionTicket> handover_admit_request();
  HandoverBeginOutcome handover_begin(std::string id, std::chrono::seconds timeout);
  // Drained, with the hold deadline, only while a handover is pending: with no pending id there
  // is nothing to hold for, and closing the gate then would keep it shut for good.
  void handover_grant(std::chrono::seconds hold);
  bool handover_cancel(const std::optional<std::string>& id);
  AdmissionState handover_admission_state() const;
  bool handover_is_drained(std::string_view id) const;
  bool handover_hold_expired() const;
  std::uint64_t in_flight_count() const;

 private:
  friend class AdmissionTicket;
  void admission_ticket_release();

  const MonotonicClock& clock_;
  mutable std::mutex lock_;
  std::condition_variable released_;
  std::optional<std::string> handover_id_;
  std::optional<std::chrono::steady_clock::time_point> hold_deadline_;
  std::uint64_t in_flight_ = 0;
  AdmissionState state_ = AdmissionState::Open;
};

}  // namespace kestrom::host
