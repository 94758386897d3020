/*
 * Gathers one DesktopSnapshot from the startup entry and the engine, then renders it as JSON text
 * or as the tray's tooltip. desktop_snapshot_build settles the service state first, then asks for
 * status, library and follows in turn on one connection. A failed connection or status request
 * ends the build with host_error set; a failed library or follows request leaves just that member
 * null. Library replies pass through the expand functions, which fill in omitted members and
 * replace text indexes by texts. No snapshot is kept here between builds, so the caller hands in
 * the cached service state.
 */
#include "core/snapshot.hpp"

#include <fmt/format.h>

#include "core/engine_launch.hpp"
#include "core/error_text.hpp"
#include "core/launch_at_signin.hpp"
#include "core/texts.hpp"
#include "kestrom/contracts/product.hpp"

namespace kestrom::desktop {
namespace {

// An absent text becomes the bare word null and an empty one becomes "", so the reader can tell
// them apart.
std::string nullable_text(const std::optional<std::string>& text) {
  return text ? json_write(Json::string(*text)) : std::string("null");
}

const Json& member_or_null(const Json& object, std::string_view key) {
  // Static because a reference is returned: the null handed out for a missing key has to outlive
  // the call.
  static const Json kNull;
  const Json* found = object.find(key);
  return found != nullptr ? *found : kNull;
}

// The path of members, null where one is missing.
const Json& at_path(const Json& root, std::initializer_list<std::string_view> keys) {
  // There is no early exit: after a missing member the remaining keys are looked up in the shared
  // null. The result refers into root, so root must outlive it.
  const Json* at = &root;
  for (auto key : keys) at = &member_or_null(*at, key);
  return *at;
}

// Adds up sign-in, device recovery, troubled synced skills and troubled skills of followed groups.
// Sign-in required plus two skills in conflict gives 3. The two skill lists are not matched
// against each other, so a skill troubled in both counts twice.
std::size_t attention_count(const DesktopSnapshot& snapshot) {
  std::size_t count = 0;
  const Json& status = snapshot.status;
  if (at_path(status, {"account", "signInRequired"}).is_true()) ++count;
  if (at_path(status, {"deviceRecoveryRequired"}).is_true()) ++count;
  if (const Json& skills = at_path(status, {"sync", "skills"}); skills.is_array()) {
    for (const auto& skill : skills.as_array()) {
      auto state = skill.string_at("status");
      if (state && (*state == "failed" || *state == "recoveryRequired" || *state == "conflict")) {
        ++count;
      }
    }
  }
  // Null when the host lacks groups.follow or that request failed; the other counts still stand.
  if (!snapshot.follows.is_null()) {
    if (const Json& groups = at_path(snapshot.follows, {"groups"}); groups.is_array()) {
      for (const auto& group : groups.as_array()) {
        if (!member_or_null(group, "following").is_true()) continue;
        const Json& skills = member_or_null(group, "skills");
        if (!skills.is_array()) continue;
        for (const auto& skill : skills.as_array()) {
          // A skill without a status compares as an empty optional and is not counted. One that
          // awaits a merge or is stopped is left out even when it needs attention.
          if (skill.string_at("status") == std::optional<std::string>("needsAttention") &&
              !member_or_null(skill, "awaitsMerge").is_true() &&
              !member_or_null(skill, "stopped").is_true()) {
            ++count;
          }
        }
      }
    }
  }
  return count;
}

// Cached returns the caller's state without looking at the startup entry. Read asks for the
// entry's status and may also turn it on, so a read can change the system; pass NotAllowed to rule
// that out.
BackgroundServiceState service_of_build(const AppState& state, ServiceRead service_read,
                                        const BackgroundServiceState& cached,
                                        AutoEnable auto_enable) {
  if (service_read == ServiceRead::Cached) return cached;
  auto status = startup_shortcut_set(state.environment, "status");
  if (!status) return BackgroundServiceState{};
  // Only the file's presence matters here, not what it holds.
  const bool marker =
      os::path_exists(os::path_join(state.host_settings.profile_dir, texts::kBackgroundSyncMarker));
  // Present with any value, even an empty one.
  const bool no_auto_service =
      state.environment && state.environment("KESTROM_NO_AUTO_SERVICE").has_value();
  // All four conditions must hold: the caller allows it, the entry is not installed, the profile
  // has no marker file and the variable is unset. If enabling fails, the status read before it is
  // returned.
  if (auto_enable == AutoEnable::Allowed && !status->installed && !marker && !no_auto_service) {
    if (auto enabled = startup_shortcut_set(state.environment, "enable")) return *enabled;
  }
  return *status;
}

}  // namespace

// The outer object is joined by hand, so its key order is the order of these lines. Texts go
// through json_write, which quotes and escapes them.
std::string desktop_snapshot_json_text(const DesktopSnapshot& snapshot) {
  Json::Array capabilities;
  for (const auto& name : snapshot.capabilities) capabilities.push_back(Json::string(name));
  return "{\"hostAvailable\":" + std::string(snapshot.host_available ? "true" : "false") +
         ",\"hostError\":" + nullable_text(snapshot.host_error) +
         ",\"profile\":" + json_write(Json::string(snapshot.profile)) +
         ",\"issuer\":" + json_write(Json::string(snapshot.issuer)) +
         ",\"libraryHome\":" + nullable_text(snapshot.library_home) +
         ",\"capabilities\":" + json_write(Json::array(std::move(capabilities))) +
         ",\"status\":" + json_write(snapshot.status) +
         ",\"library\":" + json_write(snapshot.library) +
         ",\"follows\":" + json_write(snapshot.follows) +
         ",\"service\":" + background_service_state_json_text(snapshot.service) + "}";
}

std::string issuer_fallback(const std::string& profile) {
  return std::string(profile == texts::kStagingProfile ? product::kStagingServiceOrigin
                                                       : product::kProductionServiceOrigin);
}

// With the texts ["a","b"], 1 gives "b" and 2, past the end, gives an empty text. A value that is
// not an unsigned integer comes back unchanged.
Json text_index_resolve(const Json& value, const Json::Array& texts) {
  const auto index = value.as_u64();
  if (!index) return value;
  if (*index < texts.size()) return texts[*index];
  return Json::string("");
}

// Fills in only members the record lacks; those it has are kept. A record without a text folder is
// returned as it came, with its text indexes unresolved, because several defaults are derived from
// the folder.
Json skill_record_expand(Json skill, const Json::Array& texts) {
  if (!skill.is_object()) return skill;
  const auto folder = skill.string_at("folder");
  if (!folder) return skill;
  auto add_when_absent = [&](std::string_view key, Json value) {
    if (skill.find(key) == nullptr) skill.set(std::string(key), std::move(value));
  };
  const auto id = skill.string_at("id");
  // An id such as "path:/a" yields a null localId, while "abc" is used as it is.
  add_when_absent("localId", id && !id->starts_with("path:") ? Json::string(*id) : Json());
  // A Windows folder (backslashes only) keeps its own separator.
  const bool backslashes =
      folder->find('\\') != std::string::npos && folder->find('/') == std::string::npos;
  // C:\skills\a becomes C:\skills\a\SKILL.md and /skills/a becomes /skills/a/SKILL.md. A folder
  // with both kinds of slash gets a forward one.
  add_when_absent("skillFile", Json::string(*folder + (backslashes ? "\\" : "/") + "SKILL.md"));
  add_when_absent("locations", Json::array({Json::string(*folder)}));
  add_when_absent("warnings", Json::array());
  add_when_absent("plugin", Json());
  add_when_absent("cloudSkillId", Json());
  add_when_absent("source", Json());
  add_when_absent("active", Json::boolean(true));
  add_when_absent("canToggleActive", Json::boolean(false));
  if (Json* detail = skill.find("statusDetail")) *detail = text_index_resolve(*detail, texts);
  if (Json* availability = skill.find("agentAvailability");
      availability && availability->is_object()) {
    for (auto& [agent, entry] : availability->as_object()) {
      if (!entry.is_object() || entry.as_object().empty()) continue;
      if (Json* detail = entry.find("detail")) *detail = text_index_resolve(*detail, texts);
    }
  }
  return skill;
}

// The table is copied out before the records are rewritten. Without a texts list it stays empty,
// and each index then resolves to an empty text.
Json library_reply_expand(Json reply) {
  if (!reply.is_object()) return reply;
  Json::Array texts;
  if (const Json* found = reply.find("texts"); found && found->is_array())
    texts = found->as_array();
  if (Json* skills = reply.find("skills"); skills && skills->is_array()) {
    for (auto& skill : skills->as_array()) skill = skill_record_expand(std::move(skill), texts);
  }
  return reply;
}

// The first match wins, so the order of the tests is the order of importance: an offline host with
// three troubled skills shows Offline, and a running sync shows only when nothing needs attention.
std::string tray_tooltip_text(const DesktopSnapshot& snapshot) {
  auto tooltip = [](std::string_view state) {
    return fmt::format(fmt::runtime(texts::kTooltip), state);
  };
  if (!snapshot.host_available) return tooltip(texts::kTooltipUnavailable);
  const Json& status = snapshot.status;
  if (!at_path(status, {"account", "signedIn"}).is_true()) return tooltip(texts::kTooltipSignedOut);
  if (at_path(status, {"offline"}).is_true()) return tooltip(texts::kTooltipOffline);
  if (at_path(status, {"sync", "paused"}).is_true()) return tooltip(texts::kTooltipPaused);
  const std::size_t attention = attention_count(snapshot);
  if (attention == 1) return tooltip(texts::kTooltipOneItem);
  // Formatted twice: 3 first gives "3 items need attention", which then fills the outer pattern.
  if (attention >= 2) return tooltip(fmt::format(fmt::runtime(texts::kTooltipItems), attention));
  if (at_path(status, {"running"}).is_true()) return tooltip(texts::kTooltipSyncing);
  return tooltip(texts::kTooltipUpToDate);
}

DesktopSnapshot desktop_snapshot_build(const AppState& state, ServiceRead service_read,
                                       const BackgroundServiceState& cached_service,
                                       AutoEnable auto_enable) {
  const HostConnectionSettings& settings = state.host_settings;
  DesktopSnapshot snapshot;
  snapshot.profile = settings.profile;
  snapshot.issuer = issuer_fallback(settings.profile);
  // Before the engine is contacted, and whatever becomes of it.
  snapshot.service = service_of_build(state, service_read, cached_service, auto_enable);

  auto connection = engine_connect_or_start(settings, EngineStart::Allowed, state.launcher);
  if (!connection) {
    snapshot.host_error = transport_error_text(connection.error());
    return snapshot;
  }
  const EngineWelcome& welcome = connection->welcome;
  auto status = engine_request(*connection, "status.snapshot", Json::object());
  if (!status) {
    snapshot.host_error = transport_error_text(status.error());
    // The welcome has already arrived, so its values are kept although host_available stays false.
    snapshot.library_home = welcome.library_home;
    snapshot.capabilities = welcome.capabilities;
    return snapshot;
  }
  Json library_params = Json::object();
  // The watched flag goes only to a host that announced library.changes.
  if (welcome.has_capability("library.changes")) library_params.set("watched", Json::boolean(true));
  if (auto library = engine_request(*connection, "library.list", std::move(library_params))) {
    snapshot.library = library_reply_expand(std::move(*library));
  }
  if (welcome.has_capability("groups.follow")) {
    if (auto follows =
            engine_call(*connection, "groups.follows", Json::object(), kRequestDeadline)) {
      snapshot.follows = std::move(*follows);
    }
  }
  // Replaces the fallback set at the top only when the host gives a text.
  if (auto issuer = at_path(*status, {"host", "issuer"}); issuer.is_string()) {
    snapshot.issuer = issuer.as_string();
  }
  // The status has the first say on the library folder, then the library reply, then the welcome.
  if (auto home = at_path(*status, {"host", "libraryHome"}); home.is_string()) {
    snapshot.library_home = home.as_string();
  } else if (auto listed = snapshot.library.string_at("libraryHome")) {
    snapshot.library_home = *listed;
  } else {
    snapshot.library_home = welcome.library_home;
  }
  snapshot.capabilities = welcome.capabilities;
  snapshot.host_available = true;
  // Moved last, because the issuer and folder lookups above still read from the reply.
  snapshot.status = std::move(*status);
  return snapshot;
}

}  // namespace kestrom::desktop
