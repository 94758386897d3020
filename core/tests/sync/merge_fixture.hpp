// Computers of one account that edit one synced skill at once, each a real state folder and
// library talking to one fake service: a skill placed here as the receiving half places it, a
// local edit queued as the local reconcile queues one, the account's record brought in as the
// change feed brings it, and the queue drained for real.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "harness.hpp"
#include "journal/journal_test_support.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/skill_checks.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/sync/merges.hpp"
#include "kestrom/core/sync/receiving.hpp"
#include "kestrom/core/sync/sending.hpp"
#include "sync/library_lookups.hpp"
#include "sync/queued_changes.hpp"
#include "sync/receive_checks.hpp"
#include "sync_fixture.hpp"
#include "two_computers.hpp"

namespace kestrom::core::sync_test {

namespace fs = std::filesystem;

inline constexpr std::string_view kMergeFolder = "demo";

// The sync cycle's bookkeeping with this engine's revision merge.
class MergingCycleSteps final : public SyncCycleSteps {
 public:
  Result<void, SyncError> revision_merge(SyncContext& context, std::string_view skill_id,
                                         std::span<const contracts::SupersededConflict> superseded,
                                         const contracts::Bundle& bundle,
                                         const contracts::Base& base) override {
    return core::revision_merge(context, skill_id, superseded, bundle, base);
  }
  void cloud_record_apply(SyncContext&, const contracts::CloudSkill&) override {}
  bool sync_error_is_retryable(bool needs_snapshot, const SyncError& error) override {
    return core::sync_error_is_retryable(needs_snapshot, error);
  }
  void skill_failure_record(SyncContext&, std::string_view, std::string_view,
                            std::string_view) override {}
};

inline contracts::Bundle bundle_from(const fake_service::FakeSkillFiles& files) {
  std::vector<contracts::BundleFile> list;
  for (const auto& [path, bytes] : files) list.push_back({path, bytes, false});
  auto bundle = contracts::bundle_from_files(std::move(list));
  if (!bundle) std::abort();
  return std::move(*bundle);
}

// Every entry below the folder: its permission bits, and a file's bytes.
using FolderTree = std::map<std::string, std::pair<unsigned, std::string>>;
inline FolderTree folder_tree(const fs::path& folder) {
  FolderTree tree;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    tree[fs::relative(entry.path(), folder).string()] = {
        static_cast<unsigned>(st.st_mode & 07777),
        entry.is_regular_file() ? journal_test::read_text(entry.path()) : ""};
  }
  return tree;
}

struct MergeComputer {
  MergeComputer(fake_service::FakeService& service, fake_service::FakeAccount signed_in,
                const journal_test::Workspace* shared = nullptr)
      : owned(shared != nullptr ? nullptr : std::make_unique<journal_test::Workspace>()),
        ws(shared != nullptr ? *shared : *owned),
        account(std::move(signed_in)),
        transport(std::make_shared<fake_service::FakeServiceTransport>(service)),
        credentials(std::make_shared<fake_service::FakeServiceCredentials>(service, account)) {
    fs::create_directories(library);
    if (!library_root_add(engine, library.string())) std::abort();
    context.identity = contracts::Account{account.account_id, account.device_id};
    context.paused = false;
    context.home = home;
    context.started = true;
    context.cycle_steps = &cycle;
    if (!sync_begin(context)) std::abort();
  }

  std::unique_ptr<journal_test::Workspace> owned;
  const journal_test::Workspace& ws;
  EngineState engine = ws.open();
  fs::path home = fs::canonical(ws.home());
  fs::path library = home / "library";
  fake_service::FakeAccount account;
  std::shared_ptr<fake_service::FakeServiceTransport> transport;
  std::shared_ptr<fake_service::FakeServiceCredentials> credentials;
  FixedSyncClock clock;
  MergingCycleSteps cycle;
  SyncContext context{
      SyncContextParts{engine, std::string(kIssuer), transport, credentials, clock}};
  // Every commit of noted entries is checked against a comparison of every entry.
  const bool noted_entries_checked = context.partition_entries_noted_checked = true;

  fs::path folder() const { return library / kMergeFolder; }
  contracts::Partition& partition() { return *context.partition; }

  // The account record as the service holds it now, put into `cloud` and committed.
  contracts::CloudSkill cloud_refresh(const std::string& skill_id) {
    auto skill = cloud_skill_get(context, "/skills/" + skill_id);
    if (!skill) std::abort();
    context.partition->cloud.insert_or_assign(skill_id, *skill);
    if (!sync_commit(context)) std::abort();
    return *skill;
  }

  // The account's current revision written into the skill's folder, as received changes are.
  void receive_current(const std::string& skill_id) {
    const contracts::CloudSkill skill = cloud_refresh(skill_id);
    auto bundle = revision_bundle_fetch(context, skill_id, skill.current_revision_id, {});
    if (!bundle) std::abort();
    auto plan = received_revision_plan(context, skill, std::move(*bundle), library, kMergeFolder);
    if (!plan || !received_revision_apply(context, *plan, std::nullopt)) std::abort();
  }

  // The folder's content queued on the mapping's base as an automatic upload, committed; its id.
  std::string edit(const std::string& skill_id, const std::string& path, const std::string& bytes) {
    journal_test::write_text(folder() / path, bytes);
    const contracts::SkillState& state = context.partition->mappings.at(skill_id);
    auto read = mapped_skill_read(engine, *state.local);
    if (!read) std::abort();
    const contracts::CloudSkill& skill = context.partition->cloud.at(skill_id);
    if (!bundle_snapshot_save(context, skill_id, read->bundle, state.base, skill.metadata)) {
      std::abort();
    }
    context.partition->queue.back().automatic = true;
    if (!sync_commit(context)) std::abort();
    return context.partition->queue.back().id;
  }

  Result<void, SyncError> drain() {
    static const SkillIdSet none;
    return queue_drain(context, QueueSelection::all_except_skills(none));
  }

  FolderTree tree() const { return folder_tree(folder()); }
  std::string text(const std::string& path) const {
    return journal_test::read_text(folder() / path);
  }

  contracts::Partition stored() {
    auto loaded =
        partition_load_or_new(engine, kIssuer, *context.identity, PartitionStoreDocuments{});
    if (!loaded) std::abort();
    return std::move(*loaded);
  }
};

// A skill another computer of the account uploaded; its record as the service holds it.
inline contracts::CloudSkill account_skill_upload(fake_service::FakeService& service,
                                                  const fake_service::FakeAccount& account,
                                                  const std::string& skill_id,
                                                  const fake_service::FakeSkillFiles& files) {
  fake_service::FakeCredentialSource credentials(account.access_token);
  fake_service::FakeClient client(service, credentials);
  auto answer = fake_service::fake_upload_skill(client, skill_id, contracts::new_random_id(), 0,
                                                std::nullopt, files, "Demo");
  auto accepted = contracts::accepted_from_json(answer.body);
  if (!accepted) std::abort();
  return accepted->skill;
}

// A new revision of the skill from another computer; the record after it.
inline contracts::CloudSkill account_skill_edit(fake_service::FakeService& service,
                                                const fake_service::FakeAccount& account,
                                                const contracts::CloudSkill& before,
                                                const fake_service::FakeSkillFiles& files) {
  fake_service::FakeCredentialSource credentials(account.access_token);
  fake_service::FakeClient client(service, credentials);
  auto answer = fake_service::fake_upload_skill(client, before.skill_id, contracts::new_random_id(),
                                                before.version, before.current_revision_id, files,
                                                before.metadata.display_name);
  auto accepted = contracts::accepted_from_json(answer.body);
  if (!accepted) std::abort();
  return accepted->skill;
}

}  // namespace kestrom::core::sync_test
