// The receiving half of the two-computer scenario: computer A's skill, uploaded to the account,
// arrives on computer B through the engine's transport seam and lands byte- and mode-identical.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "harness.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/sync/receiving.hpp"
#include "kestrom/platform/tree.hpp"
#include "sync_fixture.hpp"
#include "two_computers.hpp"

namespace kestrom::core {
namespace {

namespace fs = std::filesystem;
using sync_test::folder_tree_of;
using sync_test::TreeModes;

// Plays two computers of one account against a single in-process service and checks that a skill
// folder survives the trip. Each computer has its own workspace, engine and sync context, so the
// service is all they share. A's folder is read into a bundle and uploaded with a plain client; B
// then fetches the record, places the skill through its own context and is compared with A on
// disk.
struct Computer {
  // Members are built in declaration order, not in the order written here: the workspace must
  // exist before the engine and home, the account before the credentials that use it, and all of
  // these before the context.
  Computer(fake_service::FakeService& service, fake_service::FakeAccount signed_in)
      : account(std::move(signed_in)),
        transport(std::make_shared<fake_service::FakeServiceTransport>(service)),
        credentials(std::make_shared<fake_service::FakeServiceCredentials>(service, account)) {
    context.identity = contracts::Account{account.account_id, account.device_id};
    context.paused = false;
    context.home = home;
    context.started = true;
  }

  journal_test::Workspace ws;
  EngineState engine = ws.open();
  // Resolves symbolic links in the workspace path, which must already exist.
  fs::path home = fs::canonical(ws.home());
  fake_service::FakeAccount account;
  std::shared_ptr<fake_service::FakeServiceTransport> transport;
  std::shared_ptr<fake_service::FakeServiceCredentials> credentials;
  sync_test::FixedSyncClock clock;
  SyncContext context{
      SyncContextParts{engine, std::string(sync_test::kIssuer), transport, credentials, clock}};
  // Every commit of noted entries is checked against a comparison of every entry.
  const bool noted_entries_checked = context.partition_entries_noted_checked = true;
};

TEST(TwoComputers, BReceivesASkillExactlyAsAHoldsIt) {
  sync_test::CountingRandom ids;
  fake_service::FakeService service{fake_service::FakeServiceOptions{.random = &ids}};
  Computer a(service, service.account_add("Ada", "computer A"));
  // Adds a second device to A's account instead of a new account, so A must be built first.
  Computer b(service, service.device_add(a.account.account_id, "computer B"));

  // A's skill folder, with a script, a nested folder and a private file.
  const fs::path folder = a.home / "skills" / "demo";
  journal_test::write_text(folder / "SKILL.md",
                           "---\nname: demo\ndescription: the scenario's skill\n---\nFirst.\n");
  journal_test::write_text(folder / "scripts" / "run.sh", "#!/bin/sh\necho demo\n");
  journal_test::write_text(folder / "references" / "deep" / "notes.md", "notes\n");
  fs::permissions(folder / "scripts" / "run.sh", fs::perms(0755));
  fs::permissions(folder / "references" / "deep" / "notes.md", fs::perms(0644));
  auto read = platform::read_bundle_at(folder.string());
  ASSERT_TRUE(read);
  fake_service::FakeSkillFiles files;
  std::set<std::string> executable;
  // The manifest's entries and the bundle's bytes are parallel lists, so one index pairs a path
  // with its content. Executable paths are gathered apart because the upload takes them as a
  // separate set.
  for (std::size_t i = 0; i < read->bundle.manifest().files().size(); ++i) {
    const auto& entry = read->bundle.manifest().files()[i];
    files.emplace_back(entry.path, read->bundle.file_bytes()[i]);
    if (entry.executable) executable.insert(entry.path);
  }
  ASSERT_EQ(executable, (std::set<std::string>{"scripts/run.sh"}));
  // The upload goes straight to the service with A's token, so A's own sending code is not
  // exercised here.
  fake_service::FakeCredentialSource a_credentials(a.account.access_token);
  fake_service::FakeClient a_client(service, a_credentials);
  const std::string skill_id = contracts::new_random_id();
  auto uploaded = fake_service::fake_upload_skill(a_client, skill_id, contracts::new_random_id(), 0,
                                                  std::nullopt, files, "Demo", executable);
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;

  // B learns of the skill and places it; everything goes through its transport.
  ASSERT_TRUE(sync_begin(b.context));
  auto skill = cloud_skill_get(b.context, "/skills/" + skill_id);
  ASSERT_TRUE(skill) << skill.error();
  // The record is put into B's partition by hand, in place of a run that reads changes. The
  // partition is dereferenced here, so sync_begin has to come first.
  b.context.partition->cloud.emplace(skill_id, *skill);
  // Counted after the record was fetched, so the later comparison proves that the placement itself
  // used the transport.
  const int sends_before = b.transport->sends();
  auto placed = placement_pass(b.context, RunStart::ByUser);
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_GT(b.transport->sends(), sends_before);

  const fs::path received = b.home / ".agents" / "skills" / "demo";
  ASSERT_TRUE(fs::exists(received));
  // Paths are taken relative to each root, so the different parent folders do not matter; bytes
  // and all permission bits must match, those of nested folders included.
  EXPECT_EQ(folder_tree_of(received, TreeModes::All), folder_tree_of(folder, TreeModes::All));
  const contracts::SkillState& state = b.context.partition->mappings.at(skill_id);
  EXPECT_EQ(state.status, contracts::SkillStatus::Installed);
  EXPECT_EQ(state.installed_revision_id, skill->current_revision_id);
}

}  // namespace
}  // namespace kestrom::core
