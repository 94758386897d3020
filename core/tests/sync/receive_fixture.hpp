// A computer that receives: a sync home whose account already holds skills uploaded to the fake
// (as another computer of the account would), with a library root approved and the library home
// set, as the host's start-up leaves the context.
#pragma once

#include <set>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "harness.hpp"
#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/wire/cloud_skill.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/sync/receiving.hpp"
#include "sync_fixture.hpp"
#include "two_computers.hpp"

namespace kestrom::core::sync_test {

struct UploadedSkill {
  contracts::CloudSkill skill;
  fake_service::FakeSkillFiles files;
};

// The bundle of files as the service holds them (no executable bits).
inline contracts::Bundle service_bundle_of(const fake_service::FakeSkillFiles& files) {
  std::vector<contracts::BundleFile> list;
  for (const auto& [path, bytes] : files) list.push_back({path, bytes, false});
  auto bundle = contracts::bundle_from_files(std::move(list));
  if (!bundle) std::abort();
  return std::move(*bundle);
}

inline fake_service::FakeSkillFiles skill_files(std::string_view name, std::size_t extra,
                                                std::size_t bytes_each = 16) {
  fake_service::FakeSkillFiles files = {
      {"SKILL.md", "---\nname: " + std::string(name) + "\ndescription: received\n---\nBody.\n"}};
  for (std::size_t i = 0; i < extra; ++i) {
    std::string bytes(bytes_each, static_cast<char>('a' + i % 26));
    bytes += "\n" + std::string(name) + "\n";
    files.emplace_back("notes/file-" + std::to_string(i) + ".md", std::move(bytes));
  }
  return files;
}

struct ReceiveHome : SyncHome {
  explicit ReceiveHome(const journal_test::Workspace* shared = nullptr) : SyncHome(shared) {
    std::filesystem::create_directories(library);
    if (!library_root_add(engine, library.string())) std::abort();
    context.home = home;
    context.started = true;
    if (!sync_begin(context)) std::abort();
  }

  std::filesystem::path home = std::filesystem::canonical(ws.home());
  std::filesystem::path library = home / "library";
  fake_service::FakeCredentialSource other_credentials{account.access_token};
  fake_service::FakeClient other{service, other_credentials};

  // Uploads a skill as another computer of the account would; the record as the service holds it.
  UploadedSkill upload(const fake_service::FakeSkillFiles& files, const std::string& display_name,
                       const std::set<std::string>& executable = {}) {
    const std::string skill_id = contracts::new_random_id();
    const std::string revision_id = contracts::new_random_id();
    auto answer = fake_service::fake_upload_skill(other, skill_id, revision_id, 0, std::nullopt,
                                                  files, display_name, executable);
    auto accepted = contracts::accepted_from_json(answer.body);
    if (!accepted) std::abort();
    return {accepted->skill, files};
  }
  // A new revision of an uploaded skill.
  UploadedSkill upload_edit(const UploadedSkill& before,
                            const fake_service::FakeSkillFiles& files) {
    auto answer = fake_service::fake_upload_skill(
        other, before.skill.skill_id, contracts::new_random_id(), before.skill.version,
        before.skill.current_revision_id, files, before.skill.metadata.display_name);
    auto accepted = contracts::accepted_from_json(answer.body);
    if (!accepted) std::abort();
    return {accepted->skill, files};
  }
  // The account's skills known to the partition, as the receive pass records them.
  void cloud_record(const contracts::CloudSkill& skill) {
    context.partition->cloud[skill.skill_id] = skill;
    if (!sync_commit(context)) std::abort();
  }

  bool stored_partition_maps(const std::string& skill_id) {
    return stored().mappings.contains(skill_id);
  }

  std::vector<std::string> request_paths() const {
    std::vector<std::string> paths;
    for (const auto& request : service.requests()) paths.push_back(request.path);
    return paths;
  }
};

}  // namespace kestrom::core::sync_test
