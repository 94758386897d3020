#include "two_computers.hpp"

#include <algorithm>

#include "fake_records.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "kestrom/contracts/wire/snapshot.hpp"

namespace kestrom::fake_service {

namespace json = contracts::json;

FakeResponse fake_upload_skill(FakeClient& client, const std::string& skill_id,
                               const std::string& revision_id, std::int64_t base_version,
                               const std::optional<std::string>& base_revision_id,
                               const FakeSkillFiles& files, const std::string& display_name,
                               const std::set<std::string>& executable) {
  contracts::WireManifest wire;
  for (const auto& [path, bytes] : files) {
    wire.files.push_back(
        {path, bytes.size(), contracts::sha256_hex(bytes), executable.contains(path)});
  }
  std::sort(wire.files.begin(), wire.files.end(),
            [](const auto& x, const auto& y) { return x.path < y.path; });
  auto manifest = contracts::manifest_validate(wire);
  if (!manifest) return FakeResponse{0, {}, "the scenario's manifest is not valid", false};
  const std::string upload_id = client.new_id();
  UploadCreateBody create{upload_id,
                          skill_id,
                          revision_id,
                          std::nullopt,
                          base_revision_id,
                          {contracts::manifest_write_canonical(*manifest)},
                          contracts::manifest_digest(*manifest)};
  FakeResponse created = client.send("POST", "/uploads", json::to_json(create));
  if (created.status != 201) return created;
  auto upload = contracts::upload_from_json(created.body);
  if (!upload) return FakeResponse{0, {}, "the upload answer does not read", false};
  for (std::int64_t index : upload->missing_file_indices) {
    const auto& entry = manifest->files()[static_cast<std::size_t>(index)];
    std::string bytes;
    for (const auto& [path, content] : files) {
      if (path == entry.path) bytes = content;
    }
    FakeResponse put =
        client.send("PUT", "/uploads/" + upload_id + "/files/" + std::to_string(index),
                    json::to_json(FileTransfer{fake_base64_encode(bytes)}));
    if (put.status != 200) return put;
  }
  FinalizeBody finalize;
  finalize.expected_base = contracts::Base{base_version, base_revision_id};
  finalize.metadata.display_name = display_name;
  finalize.metadata.description = "a skill of the scenario";
  return client.send("POST", "/uploads/" + upload_id + "/finalize", json::to_json(finalize));
}

TwoComputerRun two_computer_scenario_run(FakeService& service) {
  FakeServiceWorld world(service, contracts::system_random());
  return two_computer_scenario_run(world);
}

TwoComputerRun two_computer_scenario_run(FakeScenarioWorld& world) {
  TwoComputerRun run;
  run.a = world.account_add("Ada", "computer A");
  run.b = world.device_add(run.a.account_id, "computer B");
  FakeCredentialSource a_credentials(run.a.access_token);
  FakeCredentialSource b_credentials(run.b.access_token);
  const FakeSend send = [&world](const FakeRequest& request) { return world.exchange(request); };
  FakeClient a(send, a_credentials, world.random());
  FakeClient b(send, b_credentials, world.random());
  auto keep = [&](FakeResponse response) {
    run.answers.push_back(response);
    return response;
  };

  // A's first sync: an empty snapshot, its change cursor, an empty feed, the ack.
  auto a_snapshot = contracts::snapshot_from_json(keep(a.get("/sync/snapshot")).body);
  const std::string a_cursor = a_snapshot ? a_snapshot->change_cursor.value_or("") : "";
  keep(a.get("/sync/changes", {{"cursor", a_cursor}}));
  keep(a.send("POST", "/sync/ack", json::to_json(AckBody{a_cursor})));

  // A enrolls a skill: version 1.
  run.skill_id = a.new_id();
  run.first_revision_id = a.new_id();
  const FakeSkillFiles first = {
      {"SKILL.md", "---\nname: demo\ndescription: the scenario's skill\n---\nFirst.\n"},
      {"notes.md", "notes\n"}};
  keep(fake_upload_skill(a, run.skill_id, run.first_revision_id, 0, std::nullopt, first, "Demo"));

  // B signs in and takes a snapshot: the skill at version 1, downloaded whole.
  run.b_snapshot = keep(b.get("/sync/snapshot"));
  auto b_snapshot = contracts::snapshot_from_json(run.b_snapshot.body);
  const std::string b_cursor = b_snapshot ? b_snapshot->change_cursor.value_or("") : "";
  const std::string revision_path =
      "/skills/" + run.skill_id + "/revisions/" + run.first_revision_id;
  keep(b.get(revision_path));
  keep(b.get(revision_path + "/manifest"));
  keep(b.get(revision_path + "/files/0"));
  keep(b.get(revision_path + "/files/1"));
  keep(b.send("POST", "/sync/ack", json::to_json(AckBody{b_cursor})));

  // A edits on version 1: version 2; B's feed shows it.
  run.a_edit_revision_id = a.new_id();
  FakeSkillFiles a_edit = first;
  a_edit[1].second = "notes, edited on A\n";
  keep(fake_upload_skill(a, run.skill_id, run.a_edit_revision_id, 1, run.first_revision_id, a_edit,
                         "Demo"));
  run.b_changes_after_a_edit = keep(b.get("/sync/changes", {{"cursor", b_cursor}}));

  // B edited on version 1 too: its finalize meets version 2 and becomes a conflict.
  run.b_edit_revision_id = b.new_id();
  FakeSkillFiles b_edit = first;
  b_edit[0].second += "Edited on B.\n";
  run.b_conflicting_finalize = keep(fake_upload_skill(b, run.skill_id, run.b_edit_revision_id, 1,
                                                      run.first_revision_id, b_edit, "Demo"));
  run.b_conflicts = keep(b.get("/skills/" + run.skill_id + "/conflicts"));
  keep(b.get("/skills/" + run.skill_id + "/revisions/" + run.b_edit_revision_id));
  keep(b.get("/skills/" + run.skill_id));
  return run;
}

}  // namespace kestrom::fake_service
