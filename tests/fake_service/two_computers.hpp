// The golden scenario of the sync issues, at the level of the service's API: computer A uploads
// a skill, computer B (the same account) receives it, both edit it, and B's edit becomes a
// conflict. Each step keeps the answers it got, for the tests to assert on; later sync tests
// drive the engine through the same steps.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fake_service.hpp"
#include "harness.hpp"
#include "kestrom/contracts/wire/cloud_skill.hpp"

namespace kestrom::fake_service {

using FakeSkillFiles = std::vector<std::pair<std::string, std::string>>;  // path, bytes

// Uploads a skill's content on a base (version 0 and no revision for a new skill): step 0,
// every file the service is missing, then the finalize. Returns the finalize's answer (or the
// first failing step's).
FakeResponse fake_upload_skill(FakeClient& client, const std::string& skill_id,
                               const std::string& revision_id, std::int64_t base_version,
                               const std::optional<std::string>& base_revision_id,
                               const FakeSkillFiles& files, const std::string& display_name,
                               const std::set<std::string>& executable = {});

struct TwoComputerRun {
  FakeAccount a;
  FakeAccount b;
  std::string skill_id;
  std::string first_revision_id;
  std::string a_edit_revision_id;
  std::string b_edit_revision_id;
  std::vector<FakeResponse> answers;  // every answer of the run, in order
  FakeResponse b_snapshot;
  FakeResponse b_changes_after_a_edit;
  FakeResponse b_conflicting_finalize;
  FakeResponse b_conflicts;
};

TwoComputerRun two_computer_scenario_run(FakeService& service);

// Where the scenario runs: the fake in process, or its program over HTTP through the engine's
// transport. Ids the scenario makes come from random().
class FakeScenarioWorld {
 public:
  virtual ~FakeScenarioWorld() = default;
  virtual FakeAccount account_add(std::string_view display_name, std::string_view device_name) = 0;
  virtual FakeAccount device_add(std::string_view account_id, std::string_view device_name) = 0;
  virtual FakeResponse exchange(const FakeRequest& request) = 0;
  virtual contracts::RandomSource& random() = 0;
};

// The fake in process, with the scenario's ids from `random`.
class FakeServiceWorld final : public FakeScenarioWorld {
 public:
  FakeServiceWorld(FakeService& service, contracts::RandomSource& random)
      : service_(service), random_(random) {}
  FakeAccount account_add(std::string_view display_name, std::string_view device_name) override {
    return service_.account_add(display_name, device_name);
  }
  FakeAccount device_add(std::string_view account_id, std::string_view device_name) override {
    return service_.device_add(account_id, device_name);
  }
  FakeResponse exchange(const FakeRequest& request) override { return service_.handle(request); }
  contracts::RandomSource& random() override { return random_; }

 private:
  FakeService& service_;
  contracts::RandomSource& random_;
};

TwoComputerRun two_computer_scenario_run(FakeScenarioWorld& world);

}  // namespace kestrom::fake_service
