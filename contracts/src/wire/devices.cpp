/*
 * Reduces device entries to a fixed set of members, keeping one output entry per input item in the
 * same order.
 */
#include "kestrom/contracts/wire/devices.hpp"

#include <array>
#include <string_view>

namespace kestrom::contracts {

namespace {
constexpr std::array<std::string_view, 8> kDeviceMembers = {
    "deviceId", "name", "lastSeenAt", "status", "clientId", "platform", "role", "capabilities"};
}  // namespace

std::vector<json::Value> device_entries_project(const std::vector<json::Value>& items) {
  std::vector<json::Value> entries;
  entries.reserve(items.size());
  for (const json::Value& item : items) {
    json::Value::Object members;
    members.reserve(kDeviceMembers.size());
    for (std::string_view name : kDeviceMembers) {
      // A member the item lacks still appears, holding a default json::Value, and members outside
      // kDeviceMembers are dropped. Every entry is built from the same eight names.
      const json::Value* found = item.find(name);
      members.push_back({std::string(name), found ? *found : json::Value()});
    }
    entries.push_back(json::Value::object(std::move(members)));
  }
  return entries;
}

}  // namespace kestrom::contracts
