/*
 * Writes the service state as JSON, tracks the threads behind Jobs, and copies the locked fields
 * of AppState. A job enters running_ through start and leaves it through reap, once its done flag
 * is set, or through join_all, which waits for it. The list is touched only under lock_, while
 * every join happens outside it: a job that calls start needs that lock, and joining it with the
 * lock held would deadlock.
 */
#include "core/app.hpp"

namespace kestrom::desktop {

std::string background_service_state_json_text(const BackgroundServiceState& state) {
  auto flag = [](bool value) { return value ? std::string("true") : std::string("false"); };
  return "{\"available\":" + flag(state.available) + ",\"installed\":" + flag(state.installed) +
         ",\"ownedByThisApp\":" + flag(state.owned_by_this_app) +
         ",\"running\":" + flag(state.running) + ",\"otherOwner\":" +
         (state.other_owner ? json_write(Json::string(*state.other_owner)) : "null") + "}";
}

Json background_service_state_json(const BackgroundServiceState& state) {
  Json out = Json::object();
  out.set("available", Json::boolean(state.available));
  out.set("installed", Json::boolean(state.installed));
  out.set("ownedByThisApp", Json::boolean(state.owned_by_this_app));
  out.set("running", Json::boolean(state.running));
  out.set("otherOwner", state.other_owner ? Json::string(*state.other_owner) : Json());
  return out;
}

Jobs::~Jobs() { join_all(); }

void Jobs::join_all() {
  // A job may start another (a sign-in starts its wait): joined until none is left.
  for (;;) {
    std::list<Running> all;
    {
      const std::lock_guard guard(lock_);
      all.swap(running_);
    }
    if (all.empty()) return;
    for (auto& job : all) job.thread.join();
  }
}

void Jobs::start(std::function<void()> work) {
  // Clears finished threads so the list does not grow with each start. A job that calls start
  // cannot join itself here, because its own flag is still false.
  reap();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([work = std::move(work), done] {
    try {
      work();
    } catch (...) {
    }
    // Set after the catch, so work that threw is reaped too.
    done->store(true);
  });
  const std::lock_guard guard(lock_);
  running_.push_back(Running{std::move(thread), std::move(done)});
}

void Jobs::reap() {
  std::list<Running> finished;
  {
    const std::lock_guard guard(lock_);
    for (auto it = running_.begin(); it != running_.end();) {
      auto next = std::next(it);
      // The splice moves the node into the other list, which is why next was taken beforehand.
      if (it->done->load()) finished.splice(finished.end(), running_, it);
      it = next;
    }
  }
  for (auto& job : finished) job.thread.join();
}

std::optional<std::string> AppState::sign_in_attempt_copy() {
  const std::lock_guard guard(sign_in_lock);
  return sign_in_attempt;
}

BackgroundServiceState AppState::service_state_copy() {
  const std::lock_guard guard(service_lock);
  return service_state;
}

void AppState::service_state_replace(const BackgroundServiceState& state) {
  const std::lock_guard guard(service_lock);
  service_state = state;
}

}  // namespace kestrom::desktop
