// A scripted fake host on a real socket: it listens where a profile's host would, answers the
// hello with a given welcome, answers each request with the next scripted frames and records
// what the clients sent. Command-line tests use it to give the client exactly the replies they
// need (errors of every code, parts, events, silence, a host of another profile).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/host/frames.hpp"
#include "kestrom/platform/socket.hpp"

namespace kestrom::testing {

// The frames the host sends after one request. In each text "{id}" stands for the request's id.
struct ScriptStep {
  std::vector<std::string> frames;
  // After this step the host closes the connection.
  bool close_after = false;
  // How long the host takes before it answers (a slow service behind it).
  std::chrono::milliseconds delay{0};
};

// {"welcome": {...}} as a real host of `profile` on `library_home` sends it.
inline std::string scripted_welcome(const std::string& profile, const std::string& library_home,
                                    const std::string& version = "0.2.36") {
  return R"({"welcome":{"capabilities":["reply.parts","runtime"],"hostPid":4242,"hostVersion":")" +
         version + R"(","libraryHome":")" + library_home + R"(","methods":["status.snapshot"],)" +
         R"("profile":")" + profile + R"(","protocol":1,"runtime":{"managedBy":"temporary"}}})";
}

class ScriptedHost {
 public:
  ScriptedHost(const std::string& socket_path, std::string welcome, std::vector<ScriptStep> script)
      : welcome_(std::move(welcome)), script_(std::move(script)) {
    auto listener = platform::socket_listen_replacing_stale(socket_path);
    if (!listener) throw std::runtime_error(listener.error().message);
    listener_ = std::move(*listener);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedHost() {
    listener_.shutdown();
    thread_.join();
  }
  ScriptedHost(const ScriptedHost&) = delete;
  ScriptedHost& operator=(const ScriptedHost&) = delete;

  // Every frame a client sent, hellos included, as compact JSON.
  std::vector<std::string> received() const {
    const std::lock_guard guard(lock_);
    return received_;
  }

 private:
  static std::string with_id(std::string frame, const std::string& id) {
    for (auto at = frame.find("{id}"); at != std::string::npos; at = frame.find("{id}")) {
      frame.replace(at, 4, id);
    }
    return frame;
  }

  void record(const contracts::json::Value& frame) {
    const std::lock_guard guard(lock_);
    received_.push_back(contracts::json::to_json(frame));
  }

  void serve() {
    // One client at a time, in order, as the command line connects.
    for (;;) {
      auto accepted = listener_.accept();
      if (!accepted) return;
      host::PipeConnection connection(std::move(*accepted));
      auto hello = host::frame_read(connection);
      if (!hello) continue;
      record(*hello);
      if (!host::frame_write_bytes(connection, welcome_)) continue;
      for (;;) {
        auto request = host::frame_read(connection);
        if (!request) break;
        record(*request);
        if (next_step_ >= script_.size()) continue;  // silence once the script is over
        const ScriptStep& step = script_[next_step_++];
        const auto* id = request->find("id");
        const std::string id_text = id != nullptr ? contracts::json::to_json(*id) : "null";
        if (step.delay.count() > 0) std::this_thread::sleep_for(step.delay);
        for (const auto& frame : step.frames) {
          (void)host::frame_write_bytes(connection, with_id(frame, id_text));
        }
        if (step.close_after) break;
      }
    }
  }

  const std::string welcome_;
  const std::vector<ScriptStep> script_;
  std::size_t next_step_ = 0;
  platform::SocketListener listener_;
  mutable std::mutex lock_;
  std::vector<std::string> received_;
  std::thread thread_;
};

}  // namespace kestrom::testing
