// Each command family that needs an account, run as a person runs it: the real `kestrom` with the
// host it starts (`kestrom serve --temporary`), signed in to the fake hosted service's program over
// HTTP. Every row checks the command's answer and what the service holds afterwards, read through
// the service's own API or its test controls.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "binary_run.hpp"
#include "fake_account.hpp"
#include "fake_program.hpp"
#include "kestrom/contracts/json/record.hpp"

namespace kestrom::tests {
namespace account_end_to_end {

namespace fs = std::filesystem;
using contracts::json::Value;

constexpr std::string_view kConfigurationStart =
    R"({"agentSkillsBaseline":null,"apiVersion":1,"limits":{},"minimumClientProtocol":1,)";
constexpr std::string_view kTeamSkill = "c4ed73c2-c4e7-457b-b5a3-da167515adc1";
constexpr std::string_view kLinkedSkill = "5b0c3f1e-9a47-4c1d-8e52-0f6a3c9d2b71";
// "---\nname: team-notes\ndescription: Shared notes.\n---\nShare things.\n"
constexpr std::string_view kTeamSkillBase64 =
    "LS0tCm5hbWU6IHRlYW0tbm90ZXMKZGVzY3JpcHRpb246IFNoYXJlZCBub3Rlcy4KLS0tClNoYXJlIHRoaW5ncy4K";
// The same with "Share things from the repository.\n" as its last line.
constexpr std::string_view kRepositorySkillMd =
    "---\nname: team-notes\ndescription: Shared notes.\n---\nShare things from the repository.\n";
constexpr std::string_view kRepositorySkillBase64 =
    "LS0tCm5hbWU6IHRlYW0tbm90ZXMKZGVzY3JpcHRpb246IFNoYXJlZCBub3Rlcy4KLS0tClNoYXJlIHRoaW5ncyBmcm9tIH"
    "RoZSByZXBvc2l0b3J5Lgo=";
constexpr std::string_view kNotesLink = R"({"kind":"github","url":"https://github.com/ann/notes"})";

// The "items" of a page the service answered; none when it answered something else.
std::vector<Value> items_of(const Value& page) {
  const Value* items = page.is_object() ? page.find("items") : nullptr;
  if (items == nullptr || !items->is_array()) return {};
  return {items->as_array().begin(), items->as_array().end()};
}

// A group head's "version", or -1 when the answer holds none.
std::int64_t version_of(const Value& head) {
  const Value* version = head.is_object() ? head.find("version") : nullptr;
  return version != nullptr ? version->as_i64().value_or(-1) : -1;
}

std::string file_text(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The rows below are free functions over the fixture, so its helpers are public.
class AccountEndToEnd : public FakeAccountTest {
 public:
  BinaryRun run(const BinaryHome& home, const std::vector<std::string>& words,
                std::optional<std::string> input = std::nullopt) const {
    BinaryEnvironment env = environment();
    env.input = std::move(input);
    return home.run(words, OutputTarget::Pipes, env);
  }
  // `kestrom rpc <method> <params> --json`: the result, or null when the host refused.
  Value rpc(const BinaryHome& home, const std::string& method, const std::string& params) const {
    return json_result(run(home, {"rpc", method, params, "--json"}));
  }

  // The service's features: personal sync and groups, with or without group editing.
  void service_offers(std::string_view features) const {
    const std::string answer = fake_control_post(
        address, "/__fake/configuration",
        std::string(kConfigurationStart) + R"("features":[)" + std::string(features) + "]}");
    ASSERT_EQ(answer, "{}");
  }
  // A new host, which reads the service's configuration afresh, with the vault unlocked again.
  void host_restart(const BinaryHome& home) {
    (void)run(home, {"rpc", "service.stop"});
    ASSERT_TRUE(host_lock_wait_free(home.local_app_data() / "kestrom" / "default"));
    vault_unlock(home);
  }

  // A GET of the service's API as the seed device, which is signed in to the same account.
  Value service_get(const std::string& path) const {
    const auto answer = fake_service::program_request(
        "GET", address + "/api/native/v1" + path, "",
        {"Authorization: Bearer " + seed_token, "X-Kestrom-Protocol: 1"});
    auto parsed = contracts::json::value_from_json(answer.body);
    return parsed ? *parsed : Value();
  }

  // A group owned by `owner` with one skill in it; its id.
  std::string team_group(const std::string& owner, std::string_view skill_id,
                         std::string_view link = "") const {
    const std::string created = fake_control_post(
        address, "/__fake/groups",
        R"({"ownerAccountId":")" + owner + R"(","name":"Team","visibility":"private"})");
    auto group = contracts::json::value_from_json(created);
    const std::string group_id = group ? json_text(*group, "groupId") : "";
    EXPECT_FALSE(group_id.empty()) << created;
    skill_publish(group_id, skill_id, link);
    return group_id;
  }
  void skill_publish(const std::string& group_id, std::string_view skill_id,
                     std::string_view link = "",
                     std::string_view skill_md_base64 = kTeamSkillBase64) const {
    const std::string name = skill_id == kTeamSkill ? "team-notes" : "linked-notes";
    const std::string published = fake_control_post(
        address, "/__fake/group-skills",
        R"({"groupId":")" + group_id + R"(","skillId":")" + std::string(skill_id) +
            R"(","installName":")" + name + R"(","displayName":"Team notes",)" +
            (link.empty() ? "" : R"("link":)" + std::string(link) + ",") +
            R"("files":[{"path":"SKILL.md","dataBase64":")" + std::string(skill_md_base64) +
            R"("}]})");
    EXPECT_NE(published.find("revisionId"), std::string::npos) << published;
  }
  // The group skill's head on the service.
  Value group_head(const std::string& group_id, std::string_view skill_id) const {
    const auto answer =
        fake_service::program_request("GET", address + "/__fake/group-head?groupId=" + group_id +
                                                 "&skillId=" + std::string(skill_id));
    auto parsed = contracts::json::value_from_json(answer.body);
    return parsed ? *parsed : Value();
  }

  // `groups follow` and one sync: the group skill's folder on this computer.
  fs::path group_follow_placed(const BinaryHome& home, const std::string& group_id,
                               std::string_view skill_id) const {
    const BinaryRun followed = run(home, {"groups", "follow", group_id});
    EXPECT_EQ(followed.status, 0) << followed.out << followed.err;
    const BinaryRun synced = run(home, {"sync", "once"});
    EXPECT_EQ(synced.status, 0) << synced.out << synced.err;
    return group_skill_folder(home, skill_id);
  }
  // The followed group skill's folder on this computer, from groups.follows.
  fs::path group_skill_folder(const BinaryHome& home, std::string_view skill_id) const {
    const Value follows = rpc(home, "groups.follows", "{}");
    const Value* groups = follows.is_object() ? follows.find("groups") : nullptr;
    if (groups == nullptr || !groups->is_array()) return {};
    for (const Value& group : groups->as_array()) {
      const Value* skills = group.find("skills");
      if (skills == nullptr || !skills->is_array()) continue;
      for (const Value& skill : skills->as_array()) {
        if (json_text(skill, "skillId") == skill_id) return json_text(skill, "folder");
      }
    }
    return {};
  }
  bool editing_permitted(const BinaryHome& home) const {
    const Value follows = rpc(home, "groups.follows", "{}");
    const Value* permitted = follows.is_object() ? follows.find("editingPermitted") : nullptr;
    return permitted != nullptr && *permitted == Value::boolean(true);
  }

  // A personal skill `notes` enrolled for sync (not yet sent).
  void notes_enroll(const BinaryHome& home) const {
    const fs::path skills = home.root() / ".agents" / "skills";
    fs::create_directories(skills / "notes");
    std::ofstream(skills / "notes" / "SKILL.md")
        << "---\nname: notes\ndescription: Keeps notes.\n---\nWrite things down.\n";
    const BinaryRun enrolled = run(home, {"sync", "enroll", skills.string(), "notes", "--json"});
    const std::string token = json_text(json_result(enrolled), "reviewToken");
    ASSERT_FALSE(token.empty()) << enrolled.out << enrolled.err;
    ASSERT_EQ(run(home, {"apply", token}).status, 0);
  }
  // The account's skills as the service lists them: their display names.
  std::vector<std::string> service_skill_names() const {
    std::vector<std::string> names;
    for (const Value& item : items_of(service_get("/library"))) {
      const Value* metadata = item.find("metadata");
      names.push_back(metadata != nullptr ? json_text(*metadata, "displayName") : "");
    }
    return names;
  }
};

struct Family {
  const char* name;
  std::function<void(AccountEndToEnd&)> run;
};

// The browser sign-in asks for group editing where the service offers it, and an edit of a
// followed group's skill then becomes the group's new version.
void browser_sign_in_edits_the_group(AccountEndToEnd& t) {
  t.service_offers(R"("personal_sync","groups","group_sync_v2")");
  const std::string team = t.team_group(t.account_id, kTeamSkill);
  const std::string before = json_text(t.group_head(team, kTeamSkill), "currentRevisionId");
  BinaryHome home;
  t.vault_open(home);
  const std::string screen = t.browser_approve(
      home, {"auth", "login", "--no-browser", "--device-name", "box", "--issuer", t.address});
  EXPECT_NE(screen.find("Signed in as Ann on this device."), std::string::npos) << screen;
  EXPECT_TRUE(t.editing_permitted(home));

  const fs::path folder = t.group_follow_placed(home, team, kTeamSkill);
  ASSERT_TRUE(fs::exists(folder / "SKILL.md")) << folder;
  std::ofstream(folder / "SKILL.md", std::ios::app) << "And read them.\n";
  const BinaryRun sent = t.run(home, {"sync", "once"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  const Value head = t.group_head(team, kTeamSkill);
  EXPECT_NE(json_text(head, "currentRevisionId"), before);
  EXPECT_EQ(version_of(head), 2) << contracts::json::to_json(head);
}

// Signed in by device code (no group editing), an edit waits; the permission upgrade and
// `groups share --affects-group` send it as the group's new version.
void upgraded_sign_in_shares_a_kept_edit(AccountEndToEnd& t) {
  t.service_offers(R"("personal_sync","groups","group_sync_v2")");
  const std::string team = t.team_group(t.account_id, kTeamSkill);
  const std::string before = json_text(t.group_head(team, kTeamSkill), "currentRevisionId");
  BinaryHome home;
  t.sign_in(home);
  EXPECT_FALSE(t.editing_permitted(home));
  const fs::path folder = t.group_follow_placed(home, team, kTeamSkill);
  ASSERT_TRUE(fs::exists(folder / "SKILL.md")) << folder;
  std::ofstream(folder / "SKILL.md", std::ios::app) << "Edited before editing was allowed.\n";
  ASSERT_EQ(t.run(home, {"sync", "once"}).status, 0);
  EXPECT_EQ(json_text(t.group_head(team, kTeamSkill), "currentRevisionId"), before);

  const std::string screen =
      t.browser_approve(home, {"auth", "upgrade", "--group-editing", "--no-browser"});
  EXPECT_TRUE(t.editing_permitted(home)) << screen;
  ASSERT_EQ(t.run(home, {"sync", "once"}).status, 0);
  // The edit made before the permission is held until the person shares it.
  EXPECT_EQ(json_text(t.group_head(team, kTeamSkill), "currentRevisionId"), before);
  const BinaryRun refused = t.run(home, {"groups", "share", team, std::string(kTeamSkill)});
  EXPECT_EQ(refused.status, 2) << refused.err;
  const BinaryRun shared =
      t.run(home, {"groups", "share", team, std::string(kTeamSkill), "--affects-group"});
  ASSERT_EQ(shared.status, 0) << shared.out << shared.err;
  ASSERT_EQ(t.run(home, {"sync", "once"}).status, 0);
  const Value head = t.group_head(team, kTeamSkill);
  EXPECT_NE(json_text(head, "currentRevisionId"), before) << shared.out;
  EXPECT_EQ(version_of(head), 2) << contracts::json::to_json(head);
}

// Once this computer stopped following the group and the service turned group sync off, the
// group's skills stay here; keeping one as a personal skill and removing the other still work.
void keep_and_remove_after_group_sync_is_off(AccountEndToEnd& t) {
  t.service_offers(R"("personal_sync","groups","group_sync_v2")");
  const std::string team = t.team_group(t.account_id, kTeamSkill);
  t.skill_publish(team, kLinkedSkill);
  BinaryHome home;
  t.sign_in(home);
  const fs::path kept = t.group_follow_placed(home, team, kTeamSkill);
  const fs::path removed = t.group_skill_folder(home, kLinkedSkill);
  ASSERT_TRUE(fs::exists(kept / "SKILL.md")) << kept;
  ASSERT_TRUE(fs::exists(removed / "SKILL.md")) << removed;
  const BinaryRun unfollowed = t.run(home, {"groups", "unfollow", team});
  ASSERT_EQ(unfollowed.status, 0) << unfollowed.out << unfollowed.err;
  ASSERT_EQ(t.run(home, {"sync", "once"}).status, 0);
  t.service_offers(R"("personal_sync","groups")");
  t.host_restart(home);

  const BinaryRun kept_run =
      t.run(home, {"groups", "keep", team, std::string(kTeamSkill), "--name", "my-notes"});
  ASSERT_EQ(kept_run.status, 0) << kept_run.out << kept_run.err;
  const BinaryRun listed = t.run(home, {"library", "list", "--json"});
  EXPECT_NE(listed.out.find("my-notes"), std::string::npos) << listed.out;
  const BinaryRun removed_run = t.run(home, {"groups", "remove", team, std::string(kLinkedSkill)});
  ASSERT_EQ(removed_run.status, 0) << removed_run.out << removed_run.err;
  EXPECT_FALSE(fs::exists(removed));
  // Neither went back to the group, and nothing of either reached the account's own skills.
  EXPECT_EQ(version_of(t.group_head(team, kTeamSkill)), 1);
  EXPECT_EQ(version_of(t.group_head(team, kLinkedSkill)), 1);
  EXPECT_TRUE(t.service_skill_names().empty());
}

// sync.useSyncedVersion in both forms on the real host: a personal skill and a group skill that
// are not synced from a repository are told so; a repository-synced group skill with no change
// kept here is already the repository's, and the group's version stays as it was.
void synced_version_personal_and_group(AccountEndToEnd& t) {
  t.service_offers(R"("personal_sync","groups","group_sync_v2")");
  const std::string team = t.team_group(t.account_id, kTeamSkill);
  t.skill_publish(team, kLinkedSkill, kNotesLink);
  BinaryHome home;
  t.sign_in(home);
  t.notes_enroll(home);
  ASSERT_EQ(t.run(home, {"sync", "once"}).status, 0);
  ASSERT_TRUE(fs::exists(t.group_follow_placed(home, team, kLinkedSkill) / "SKILL.md"));
  const Value library = t.service_get("/library");
  ASSERT_EQ(items_of(library).size(), 1u) << contracts::json::to_json(library);
  const std::string personal = json_text(items_of(library)[0], "skillId");

  const std::string not_linked =
      "This skill is not synced from a repository. Compare its "
      "versions instead.";
  const BinaryRun personal_run = t.run(
      home, {"rpc", "sync.useSyncedVersion", R"({"skillId":")" + personal + R"("})", "--json"});
  EXPECT_NE(personal_run.out.find(not_linked), std::string::npos) << personal_run.out;
  const BinaryRun group_run = t.run(
      home, {"rpc", "sync.useSyncedVersion",
             R"({"groupId":")" + team + R"(","skillId":")" + std::string(kTeamSkill) + R"("})",
             "--json"});
  EXPECT_NE(group_run.out.find(not_linked), std::string::npos) << group_run.out;
  const Value used =
      t.rpc(home, "sync.useSyncedVersion",
            R"({"groupId":")" + team + R"(","skillId":")" + std::string(kLinkedSkill) + R"("})");
  EXPECT_EQ(json_text(used, "outcome"), "alreadySetAside") << contracts::json::to_json(used);
  EXPECT_EQ(json_text(used, "message"),
            "The change to Team notes was already set aside in the group, so nothing was "
            "changed on this computer.");
  EXPECT_EQ(version_of(t.group_head(team, kLinkedSkill)), 1);
}

// A group skill synced from a repository that this computer changed while the repository moved
// on: the group keeps the change as a conflict, and using the synced version discards it on the
// service and puts the repository's version in the folder.
void synced_version_sets_a_kept_group_change_aside(AccountEndToEnd& t) {
  t.service_offers(R"("personal_sync","groups","group_sync_v2")");
  const std::string team = t.team_group(t.account_id, kLinkedSkill, kNotesLink);
  BinaryHome home;
  t.vault_open(home);
  (void)t.browser_approve(
      home, {"auth", "login", "--no-browser", "--device-name", "box", "--issuer", t.address});
  const fs::path folder = t.group_follow_placed(home, team, kLinkedSkill);
  ASSERT_TRUE(fs::exists(folder / "SKILL.md")) << folder;
  std::ofstream(folder / "SKILL.md")
      << "---\nname: team-notes\ndescription: Shared notes.\n---\nShare my things.\n";
  t.skill_publish(team, kLinkedSkill, kNotesLink, kRepositorySkillBase64);
  (void)t.run(home, {"sync", "once"});
  const std::string conflicts_path =
      "/groups/" + team + "/sync/skills/" + std::string(kLinkedSkill) + "/conflicts";
  const std::vector<Value> kept = items_of(t.service_get(conflicts_path));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(json_text(kept[0], "status"), "unresolved");

  const Value used =
      t.rpc(home, "sync.useSyncedVersion",
            R"({"groupId":")" + team + R"(","skillId":")" + std::string(kLinkedSkill) + R"("})");
  EXPECT_EQ(json_text(used, "outcome"), "used") << contracts::json::to_json(used);
  EXPECT_EQ(json_text(used, "message"), "Team notes now uses GitHub's version on this computer.");
  EXPECT_FALSE(json_text(used, "operationId").empty());
  const std::vector<Value> after = items_of(t.service_get(conflicts_path));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(json_text(after[0], "status"), "discarded");
  EXPECT_EQ(file_text(folder / "SKILL.md"), kRepositorySkillMd);
  EXPECT_EQ(version_of(t.group_head(team, kLinkedSkill)), 2);
}

// The account's devices: another computer disconnected here loses the service at once.
void devices_disconnect_another_computer(AccountEndToEnd& t) {
  BinaryHome home;
  t.sign_in(home);
  const BinaryRun listed = t.run(home, {"devices"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("seed\n"), std::string::npos) << listed.out;
  ASSERT_EQ(t.service_get("/account").find("error"), nullptr);
  const BinaryRun revoked = t.run(home, {"devices", "revoke", "seed"}, "y\n");
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "Disconnected seed. Its files stay on that computer.\n");
  const Value refused = t.service_get("/account");
  ASSERT_NE(refused.find("error"), nullptr) << contracts::json::to_json(refused);
  EXPECT_EQ(json_text(*refused.find("error"), "code"), "unauthenticated");
}

// A paused computer sends nothing, not even with `sync once`; resumed, it sends.
void sync_once_pause_and_resume(AccountEndToEnd& t) {
  BinaryHome home;
  t.sign_in(home);
  t.notes_enroll(home);
  const BinaryRun paused = t.run(home, {"sync", "pause"});
  ASSERT_EQ(paused.status, 0) << paused.err;
  (void)t.run(home, {"sync", "once"});
  EXPECT_TRUE(t.service_skill_names().empty());
  const BinaryRun resumed = t.run(home, {"sync", "resume"});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  const BinaryRun once = t.run(home, {"sync", "once"});
  ASSERT_EQ(once.status, 0) << once.err;
  EXPECT_EQ(t.service_skill_names(), std::vector<std::string>{"notes"});
}

// The export holds the account's own revision of the skill, as the service lists it.
void export_holds_the_accounts_revision(AccountEndToEnd& t) {
  BinaryHome home;
  t.sign_in(home);
  t.notes_enroll(home);
  ASSERT_EQ(t.run(home, {"sync", "once"}).status, 0);
  const Value library = t.service_get("/library");
  ASSERT_EQ(items_of(library).size(), 1u) << contracts::json::to_json(library);
  const std::string revision = json_text(items_of(library)[0], "currentRevisionId");
  ASSERT_FALSE(revision.empty()) << contracts::json::to_json(library);
  const fs::path target = home.root() / "backup";
  const BinaryRun exported = t.run(home, {"sync", "export", target.string()});
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(exported.out.rfind("Saved 1 skill and ", 0), 0u) << exported.out;
  EXPECT_NE(file_text(target / "kestrom-export.json").find(revision), std::string::npos);
}

const Family kFamilies[] = {
    {"BrowserSignInEditsTheGroup", browser_sign_in_edits_the_group},
    {"UpgradedSignInSharesAKeptEdit", upgraded_sign_in_shares_a_kept_edit},
    {"KeepAndRemoveAfterGroupSyncIsOff", keep_and_remove_after_group_sync_is_off},
    {"SyncedVersionPersonalAndGroup", synced_version_personal_and_group},
    {"SyncedVersionSetsAKeptGroupChangeAside", synced_version_sets_a_kept_group_change_aside},
    {"DevicesDisconnectAnotherComputer", devices_disconnect_another_computer},
    {"SyncOncePauseAndResume", sync_once_pause_and_resume},
    {"ExportHoldsTheAccountsRevision", export_holds_the_accounts_revision},
};

class AccountFamily : public AccountEndToEnd, public ::testing::WithParamInterface<Family> {};

TEST_P(AccountFamily, WorksOnTheRealHostAgainstTheService) { GetParam().run(*this); }

INSTANTIATE_TEST_SUITE_P(Families, AccountFamily, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<Family>& info) {
                           return std::string(info.param.name);
                         });

// A skill published from one computer is the service's public release: another computer, signed
// out, finds it in the catalogue, inspects it and imports it.
TEST_F(AccountEndToEnd, APublishedSkillIsFoundInspectedAndImportedOnAnotherComputer) {
  BinaryHome publisher;
  vault_open(publisher);
  const std::string screen =
      browser_approve(publisher, {"auth", "login", "--no-browser", "--publishing", "--device-name",
                                  "box", "--issuer", address});
  ASSERT_NE(screen.find("Signed in as Ann"), std::string::npos) << screen;
  notes_enroll(publisher);
  ASSERT_EQ(run(publisher, {"sync", "once"}).status, 0);
  const Value library = service_get("/library");
  ASSERT_EQ(items_of(library).size(), 1u) << contracts::json::to_json(library);
  const Value skill = items_of(library)[0];
  const Value source = rpc(publisher, "hosted.source",
                           R"({"skillId":")" + json_text(skill, "skillId") + R"(","revisionId":")" +
                               json_text(skill, "currentRevisionId") + R"("})");
  const std::string source_token = json_text(source, "sourceToken");
  ASSERT_FALSE(source_token.empty());
  const Value saved = rpc(publisher, "hosted.draft.save",
                          R"({"sourceToken":")" + source_token +
                              R"(","title":"Notes","license":"MIT","slug":"notes"})");
  const std::string publication = json_text(saved, "publicationId");
  ASSERT_FALSE(publication.empty()) << contracts::json::to_json(saved);
  const Value review = rpc(publisher, "hosted.review",
                           R"({"sourceToken":")" + source_token + R"(","publicationId":")" +
                               publication + R"(","confirmRedistributionRights":true})");
  const Value published = rpc(publisher, "hosted.publish",
                              R"({"reviewToken":")" + json_text(review, "reviewToken") + R"("})");
  ASSERT_TRUE(published.is_object() && published.find("release") != nullptr)
      << contracts::json::to_json(review);
  const std::string release = json_text(*published.find("release"), "releaseId");

  BinaryHome reader;
  vault_open(reader);
  const Value page = rpc(reader, "public.discover", "{}");
  const std::vector<Value> listed = items_of(page);
  ASSERT_EQ(listed.size(), 1u) << contracts::json::to_json(page);
  EXPECT_EQ(json_text(listed[0], "title"), "Notes");
  // The release names its publisher as the review showed the owner.
  const Value* attribution = listed[0].find("publisher");
  ASSERT_NE(attribution, nullptr);
  EXPECT_EQ(json_text(*attribution, "displayName"), "Ann");
  const Value current =
      rpc(reader, "public.current", R"({"publicationId":")" + publication + R"("})");
  EXPECT_EQ(json_text(current, "releaseId"), release) << contracts::json::to_json(current);
  const Value inspected =
      rpc(reader, "public.inspect",
          R"({"publicationId":")" + publication + R"(","releaseId":")" + release + R"("})");
  ASSERT_TRUE(inspected.is_object() && inspected.find("complete") != nullptr &&
              *inspected.find("complete") == Value::boolean(true))
      << contracts::json::to_json(inspected);
  const fs::path shared = reader.root() / ".agents" / "skills";
  fs::create_directories(shared);
  const Value import = rpc(reader, "review.hostedImport",
                           R"({"inspectionId":")" + json_text(inspected, "inspectionId") +
                               R"(","root":")" + shared.string() + R"(","name":"notes"})");
  ASSERT_EQ(json_text(import, "kind"), "hostedImport") << contracts::json::to_json(import);
  ASSERT_EQ(run(reader, {"apply", json_text(import, "reviewToken")}).status, 0);
  EXPECT_EQ(file_text(shared / "notes" / "SKILL.md"),
            file_text(publisher.root() / ".agents" / "skills" / "notes" / "SKILL.md"));
}

}  // namespace account_end_to_end
}  // namespace kestrom::tests
