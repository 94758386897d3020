// The repair plan of the findings the person chose, and the JSON the host answers with.
#include <algorithm>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "kestrom/contracts/stored/setup.hpp"
#include "kestrom/core/setup.hpp"
#include "kestrom/core/setup/setup_health.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/skills/setup_rules.hpp"
#include "kestrom/core/sync.hpp"
#include "kestrom/core/sync/setup_actions.hpp"
#include "setup/setup_internal.hpp"
#include "setup/texts.hpp"

namespace kestrom::core {

namespace texts = setup_texts;
namespace json = contracts::json;
using Path = std::filesystem::path;

// Findings are built anew here, so the ids are checked against the present setup and not against
// whatever the caller last saw. The first id that is gone or not repairable ends the call, so no
// plan ever covers just part of the choice.
Result<SetupPlan, LibraryError> setup_findings_repair(EngineState& engine, const Path& home,
                                                      std::span<const std::string> ids) {
  if (ids.empty()) return unexpected(LibraryError::input(std::string(texts::kChooseAFinding)));
  const SetupHealth health = setup_findings_build(engine, home);
  for (const std::string& id : ids) {
    auto found = std::find_if(health.findings.begin(), health.findings.end(),
                              [&](const contracts::SetupFinding& f) { return f.id == id; });
    if (found == health.findings.end()) {
      return unexpected(LibraryError::conflict(texts::finding_gone(id)));
    }
    if (!found->repairable) {
      return unexpected(
          LibraryError::input(texts::finding_not_repairable(found->id, found->message)));
    }
  }
  SetupPlan plan;
  // The plan keeps a finding's id even when all its actions were already planned by an earlier
  // one. Two findings that share one action give two ids and a single action.
  for (const contracts::SetupFinding* finding : chosen_findings(health.findings, ids)) {
    plan.findings.push_back(finding->id);
    for (const auto& action : finding->actions) {
      // Two findings that want the same change make it once.
      if (!setup_action_planned(action, plan.actions)) plan.actions.push_back(action);
    }
  }
  // This runs after the duplicates are dropped, so a repeated move is not witnessed twice. Only
  // moves get a source witness, keyed by the folder they start from; if the record lookup or the
  // witness fails, the whole plan fails.
  for (const auto& action : plan.actions) {
    const auto* move = std::get_if<contracts::SetupMove>(&action);
    if (!move) continue;
    KESTROM_TRY(skill_record_for_folder(engine, move->from));
    KESTROM_TRY_ASSIGN(plan.sources[move->from], folder_witness(move->from));
  }
  KESTROM_TRY_ASSIGN(plan.folders, setup_folder_witnesses(home));
  return plan;
}

// Carries only the finding ids and the actions. The witnesses in `sources` and `folders` stay in
// the plan and do not reach the host's answer.
json::Value setup_repair_json(const SetupPlan& plan) {
  json::Value findings = json::Value::array();
  for (const auto& id : plan.findings) findings.as_array().push_back(json::Value::string(id));
  json::Value actions = json::Value::array();
  for (const auto& action : plan.actions) {
    actions.as_array().push_back(contracts::setup_action_json(action));
  }
  json::Value out = json::Value::object();
  out.set("kind", json::Value::string("setupRepair"));
  out.set("findings", std::move(findings));
  out.set("actions", std::move(actions));
  return out;
}

}  // namespace kestrom::core
