/*
 * Turns setup actions and findings into JSON and into readable text. There are two routes: the
 * strict functions return an error when a path they check is not UTF-8, while the display
 * functions call the strict ones, fall back to an empty object on error and then add what can
 * still be shown. Descriptions use a lossy conversion of paths, so they can be built even when the
 * strict route refuses the action.
 */
#include "kestrom/contracts/stored/setup.hpp"

#include <fmt/format.h>

#include "kestrom/contracts/utf8.hpp"
#include "stored/texts.hpp"

namespace kestrom::contracts {
namespace {

std::string shown(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

// The last named component: "b" for "/a/b" and "/a/b/", nothing for "/" or a path ending in "..".
std::string last_component(const std::filesystem::path& path) {
  std::filesystem::path last;
  for (const auto& part : path) {
    // A trailing slash makes the iteration end with an empty part: "/a/b/" yields "/", "a", "b"
    // and "", and skipping the last keeps "b". The root is skipped too, so "/" leaves last empty.
    if (part.empty() || part == "." || part == path.root_directory()) continue;
    last = part;
  }
  // Without resolving the path, ".." does not tell which folder is meant, so no name is given.
  if (last == "..") return {};
  return utf8_lossy(last.native());
}

// Checks every path the action holds, both ends for links and moves. A new SetupAction alternative
// needs its own branch here, as there is no final else.
bool paths_are_utf8(const SetupAction& action) {
  const auto ok = [](const std::filesystem::path& p) { return is_valid_utf8(p.native()); };
  return std::visit(
      [&](const auto& step) {
        using Step = std::decay_t<decltype(step)>;
        if constexpr (std::is_same_v<Step, SetupDirectory>) return ok(step.path);
        if constexpr (std::is_same_v<Step, SetupLink>) return ok(step.link) && ok(step.target);
        if constexpr (std::is_same_v<Step, SetupUnlink>) return ok(step.link);
        if constexpr (std::is_same_v<Step, SetupMove>) return ok(step.from) && ok(step.to);
        if constexpr (std::is_same_v<Step, SetupAvailability>) return ok(step.folder);
      },
      action);
}

}  // namespace

Result<json::Value, std::string> setup_action_to_json(const SetupAction& action) {
  if (!paths_are_utf8(action)) return unexpected(std::string(stored_texts::kPathNotUtf8));
  return json::to_value(action);
}

std::string_view setup_agents_text(const Agents& agents) {
  // Both flags are tested first, since either single test below would also match when both are
  // set.
  if (agents.claude && agents.codex) return stored_texts::kAgentsBoth;
  if (agents.claude) return stored_texts::kAgentsClaude;
  if (agents.codex) return stored_texts::kAgentsCodex;
  return stored_texts::kAgentsNone;
}

// The templates are parsed at run time, so the placeholder names in stored_texts must match the
// fmt::arg names here; an unknown name makes fmt throw instead of failing the build.
std::string setup_action_text(const SetupAction& action) {
  return std::visit(
      [](const auto& step) -> std::string {
        using Step = std::decay_t<decltype(step)>;
        if constexpr (std::is_same_v<Step, SetupDirectory>) {
          return fmt::format(fmt::runtime(stored_texts::kSetupDirectory),
                             fmt::arg("path", shown(step.path)));
        } else if constexpr (std::is_same_v<Step, SetupLink>) {
          return fmt::format(fmt::runtime(stored_texts::kSetupLink),
                             fmt::arg("link", shown(step.link)),
                             fmt::arg("target", shown(step.target)));
        } else if constexpr (std::is_same_v<Step, SetupUnlink>) {
          return fmt::format(fmt::runtime(stored_texts::kSetupUnlink),
                             fmt::arg("link", shown(step.link)));
        } else if constexpr (std::is_same_v<Step, SetupMove>) {
          return fmt::format(fmt::runtime(stored_texts::kSetupMove),
                             fmt::arg("from", shown(step.from)), fmt::arg("to", shown(step.to)));
        } else {
          // The final else serves SetupAvailability and shows just the folder's last name, so
          // "/x/skills/demo" appears as "demo".
          return fmt::format(fmt::runtime(stored_texts::kSetupAvailability),
                             fmt::arg("folder", last_component(step.folder)),
                             fmt::arg("agents", setup_agents_text(step.agents)));
        }
      },
      action);
}

// Does not fail on a path that is not UTF-8: the result then holds the description alone, without
// the action's own fields.
json::Value setup_action_json(const SetupAction& action) {
  auto converted = setup_action_to_json(action);
  json::Value out = converted ? std::move(*converted) : json::Value::object();
  out.set("description", json::Value::string(setup_action_text(action)));
  return out;
}

Result<json::Value, std::string> setup_finding_write_json(const SetupFinding& finding) {
  if (!is_valid_utf8(finding.path.native())) {
    return unexpected(std::string(stored_texts::kPathNotUtf8));
  }
  return json::to_value(finding);
}

// If the finding's own path is not UTF-8, the object holds only "actions". Each action is
// converted separately, so one bad path costs that action its fields and leaves the others whole.
json::Value setup_finding_json(const SetupFinding& finding) {
  auto converted = setup_finding_write_json(finding);
  json::Value out = converted ? std::move(*converted) : json::Value::object();
  json::Value::Array actions;
  actions.reserve(finding.actions.size());
  for (const SetupAction& action : finding.actions) actions.push_back(setup_action_json(action));
  out.set("actions", json::Value::array(std::move(actions)));
  return out;
}

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

KESTROM_JSON_INSTANTIATE_RECORD(SetupDirectory);
KESTROM_JSON_INSTANTIATE_RECORD(SetupLink);
KESTROM_JSON_INSTANTIATE_RECORD(SetupUnlink);
KESTROM_JSON_INSTANTIATE_RECORD(SetupMove);
KESTROM_JSON_INSTANTIATE_RECORD(SetupAvailability);
KESTROM_JSON_INSTANTIATE_RECORD(SetupFinding);

}  // namespace kestrom::contracts::json
