/*
 * Counts the admitted requests and keeps the admission state behind one lock, so that a handover
 * can drain the host. A ticket from handover_admit_request holds the count up until its destructor
 * gives it back and wakes handover_begin, which has shut admission and waits for zero. After a
 * drain, handover_grant enters Drained and starts the hold. The end of the hold is only reported:
 * handover_cancel is what reopens admission then.
 */
#include "kestrom/host/handover.hpp"

#include <array>

namespace kestrom::host {
namespace {

// Indexed by the enum's value, so the order has to follow AdmissionState.
constexpr std::array kAdmissionStateNames = {std::string_view("open"), std::string_view("draining"),
                                             std::string_view("drained")};

class SystemMonotonicClock final : public MonotonicClock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace

std::string_view admission_state_name(AdmissionState state) {
  return kAdmissionStateNames[static_cast<std::size_t>(state)];
}

const MonotonicClock& monotonic_system_clock() {
  static const SystemMonotonicClock clock;
  return clock;
}

AdmissionTicket::~AdmissionTicket() {
  if (grant_ != nullptr) grant_->admission_ticket_release();
}

std::optional<AdmissionTicket> HandoverGrant::handover_admit_request() {
  const std::lock_guard guard(lock_);
  if (state_ != AdmissionState::Open) return std::nullopt;
  ++in_flight_;
  return AdmissionTicket(*this);
}

void HandoverGrant::admission_ticket_release() {
  {
    const std::lock_guard guard(lock_);
    --in_flight_;
  }
  released_.notify_all();
}

// A refusal of 0 means a handover is already under way; any other number is the requests still
// running at the deadline, with admission open again. After a drain the state stays Draining until
// handover_grant.
HandoverBeginOutcome HandoverGrant::handover_begin(std::string id, std::chrono::seconds timeout) {
  std::unique_lock guard(lock_);
  if (handover_id_) return HandoverRefused{0};
  state_ = AdmissionState::Draining;
  handover_id_ = std::move(id);
  hold_deadline_.reset();
  // Admission is shut from here on, so the count can only fall while we wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (in_flight_ != 0) {
    // The count is read again because the last ticket can be released just as the wait times out.
    if (released_.wait_until(guard, deadline) == std::cv_status::timeout && in_flight_ != 0) {
      state_ = AdmissionState::Open;
      handover_id_.reset();
      return HandoverRefused{in_flight_};
    }
  }
  return HandoverDrained{};
}

void HandoverGrant::handover_grant(std::chrono::seconds hold) {
  const std::lock_guard guard(lock_);
  if (!handover_id_) return;
  state_ = AdmissionState::Drained;
  hold_deadline_ = clock_.now() + hold;
}

// Without an id this clears whatever handover there is and returns true, even when there is none.
bool HandoverGrant::handover_cancel(const std::optional<std::string>& id) {
  const std::lock_guard guard(lock_);
  if (id && (!handover_id_ || *handover_id_ != *id)) return false;
  state_ = AdmissionState::Open;
  handover_id_.reset();
  hold_deadline_.reset();
  return true;
}

AdmissionState HandoverGrant::handover_admission_state() const {
  const std::lock_guard guard(lock_);
  return state_;
}

bool HandoverGrant::handover_is_drained(std::string_view id) const {
  const std::lock_guard guard(lock_);
  return state_ == AdmissionState::Drained && handover_id_ && *handover_id_ == id;
}

bool HandoverGrant::handover_hold_expired() const {
  const std::lock_guard guard(lock_);
  return state_ == AdmissionState::Drained && handover_id_ && hold_deadline_ &&
         clock_.now() >= *hold_deadline_;
}

std::uint64_t HandoverGrant::in_flight_count() const {
  const std::lock_guard guard(lock_);
  return in_flight_;
}

}  // namespace kestrom::host
