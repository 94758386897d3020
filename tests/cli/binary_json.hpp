// Reading what the binary printed as JSON, for tests that check its replies.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "kestrom/contracts/json/record.hpp"

namespace kestrom::tests {

// The JSON of `text`, or null when it is none.
inline contracts::json::Value json_of(std::string_view text) {
  auto value = contracts::json::value_from_json(text);
  return value ? std::move(*value) : contracts::json::Value();
}

// The string member `key` of an object, or "" when there is none.
inline std::string text_at(const contracts::json::Value& value, std::string_view key) {
  const contracts::json::Value* member = value.is_object() ? value.find(key) : nullptr;
  return member != nullptr && member->is_string() ? std::string(member->as_string())
                                                  : std::string();
}

// Whether `check` holds within `within`, asked every 100 ms.
template <typename Check>
bool eventually(Check check, std::chrono::seconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return check();
}

}  // namespace kestrom::tests
