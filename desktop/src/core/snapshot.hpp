// The record the popover renders, built from scratch on every load: the background service's
// state, then the host's status, library and followed groups on one connection.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/json.hpp"
#include "core/settings.hpp"

namespace kestrom::desktop {

struct DesktopSnapshot {
  bool host_available = false;
  std::optional<std::string> host_error;
  std::string profile;
  std::string issuer;
  std::optional<std::string> library_home;
  std::vector<std::string> capabilities;
  Json status;
  Json library;
  Json follows;
  BackgroundServiceState service;
};

// The ten keys in their fixed order; nested objects with sorted keys.
std::string desktop_snapshot_json_text(const DesktopSnapshot& snapshot);

enum class ServiceRead { Cached, Read };
enum class AutoEnable { Allowed, NotAllowed };

DesktopSnapshot desktop_snapshot_build(const AppState& state, ServiceRead service_read,
                                       const BackgroundServiceState& cached_service,
                                       AutoEnable auto_enable);

// The issuer when the host gives none: staging for the profile "staging", else production.
std::string issuer_fallback(const std::string& profile);
Json library_reply_expand(Json reply);
Json skill_record_expand(Json skill, const Json::Array& texts);
Json text_index_resolve(const Json& value, const Json::Array& texts);
std::string tray_tooltip_text(const DesktopSnapshot& snapshot);

}  // namespace kestrom::desktop
