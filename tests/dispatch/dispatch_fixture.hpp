// A host as serve builds it, without the socket: the person's home (the shared fixture home), a
// profile folder with its claims, the engine state opened there, the host's state and the
// engine handlers. Requests go through rpc_dispatch exactly as the router hands them on; the
// events they emit are read from a subscriber of the host's own registry.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine_open.hpp"
#include "fixture_home.hpp"
#include "host_state_fixture.hpp"
#include "host_test_support.hpp"
#include "kestrom/contracts/clock.hpp"
#include "kestrom/host/events.hpp"
#include "profile_fixture.hpp"
#include "service/engine_handlers.hpp"

namespace kestrom::host::testing {

class DispatchFixture : public ::testing::Test {
 protected:
  DispatchFixture() {
    engine_open();
    ServeOptions options;
    options.library_home = home_.path();
    state_ = host_state_new(std::move(options));
    state_->engine.state = &*engine_;
    EngineHandlersOptions handler_options;
    handler_options.context = profile_.context();
    handler_options.signed_in = [this] { return signed_in_; };
    handler_options.wall_clock = &wall_clock_;
    handler_options.log = [this](const std::string& line) {
      const std::lock_guard guard(log_lock_);
      log_.push_back(line);
    };
    handlers_ = std::make_unique<EngineHandlers>(std::move(handler_options));
    subscription_ = event_subscribe(state_->events, std::nullopt);
  }
  ~DispatchFixture() override { event_unsubscribe(state_->events, subscription_.subscriber); }

  Result<contracts::json::Value, HostError> call(std::string_view method,
                                                 std::string_view params = "{}") {
    return handlers_->rpc_dispatch(*state_, method, json_of(params));
  }
  contracts::json::Value ok(std::string_view method, std::string_view params = "{}") {
    auto answer = call(method, params);
    EXPECT_TRUE(answer.has_value())
        << method << ": " << answer.error().code << " " << answer.error().message;
    return answer ? *answer : contracts::json::Value();
  }
  HostError refusal(std::string_view method, std::string_view params = "{}") {
    auto answer = call(method, params);
    EXPECT_FALSE(answer.has_value()) << method << " " << params;
    return answer ? HostError{} : answer.error();
  }

  // The engine state lives inside the home, where a person's XDG state folder is.
  std::filesystem::path state_dir() const { return home_.path() / ".local/state/kestrom/default"; }
  void engine_open() {
    engine_.emplace(kestrom::testing::engine_open_or_abort(state_dir(), &wall_clock_));
    if (state_) state_->engine.state = &*engine_;
  }
  // Lets another process take the engine's lease.
  void engine_close() {
    state_->engine.state = nullptr;
    engine_.reset();
  }

  // Every event emitted since the last call, as "name data".
  std::vector<std::string> events() {
    std::vector<std::string> out;
    const std::lock_guard guard(subscription_.subscriber->lock);
    for (const auto& frame : subscription_.subscriber->frames) {
      out.push_back(std::string(frame.find("event")->as_string()) + " " +
                    json_text(*frame.find("data")));
    }
    subscription_.subscriber->frames.clear();
    return out;
  }

  // The listing's entry named `name`.
  contracts::json::Value entry(std::string_view name) {
    const auto listing = ok("library.list");
    for (const auto& skill : listing.find("skills")->as_array()) {
      if (skill.find("name")->as_string() == name) return skill;
    }
    ADD_FAILURE() << "no skill " << name;
    return contracts::json::Value::object();
  }

  kestrom::testing::FixtureHome home_;
  ProfileFixture profile_;
  contracts::ManualClock wall_clock_{1'700'000'000};
  std::optional<core::EngineState> engine_;
  std::unique_ptr<HostState> state_;
  std::optional<AccountIdentity> signed_in_;
  std::mutex log_lock_;
  std::vector<std::string> log_;
  std::unique_ptr<EngineHandlers> handlers_;
  EventSubscription subscription_;
};

}  // namespace kestrom::host::testing
