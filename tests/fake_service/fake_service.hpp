// The fake hosted service: an in-memory, stateful model of the service's native API, for tests
// only (the product never links it). One model answers two ways: in process through
// `FakeService::handle` (fast unit tests, and later the engine's HostedTransport seam) and over
// real HTTP on 127.0.0.1 (the program kestrom-fake-service). Every body it sends and every
// record body it reads goes through the wire records of contracts/.
//
// Built so far: the transport rules (protocol header, bearer tokens, Idempotency-Key with
// byte-identical replay and receipts, body limits, the error envelope), scripted faults, the
// request log, the account, devices (list, revoke, delete, this device's status), sync
// preferences, uploads, skills with their revisions, manifests and files, metadata changes,
// delete, restore, resolve, revision history, removed revisions and their removal, conflicts,
// the change feed, paged snapshots and acks, token families with POST /auth/refresh (single-use
// refresh tokens, `refresh_reused` for a spent one), sign-in by device code, by browser with
// PKCE and by permission upgrade (fake_sign_in.cpp).
//
// Left for the issues that need them (each has its place in `route` in fake_service.cpp):
// groups and follows, publications and the public
// catalogue, `/configuration`, the notification WebSocket, pull routes, a GitHub fake and an update
// manifest server.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fake_public.hpp"
#include "fake_publications.hpp"
#include "fake_pull.hpp"
#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/clock.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/stored/follow_records.hpp"
#include "kestrom/contracts/stored/group_heads.hpp"
#include "kestrom/contracts/stored/transfers.hpp"
#include "kestrom/contracts/wire/base.hpp"
#include "kestrom/contracts/wire/changes.hpp"
#include "kestrom/contracts/wire/cloud_skill.hpp"
#include "kestrom/contracts/wire/conflict.hpp"
#include "kestrom/contracts/wire/operation_receipt.hpp"
#include "kestrom/contracts/wire/removed.hpp"
#include "kestrom/contracts/wire/revision.hpp"
#include "kestrom/contracts/wire/sync_preferences.hpp"
#include "kestrom/contracts/wire/upload.hpp"

namespace kestrom::fake_service {

// The API's prefix; paths below are given without it.
inline constexpr std::string_view kApiPrefix = "/api/native/v1";
// Limits of a request body: a PUT carries a file, the others small records.
inline constexpr std::size_t kPutBodyLimit = 5'600'000;
inline constexpr std::size_t kOtherBodyLimit = 131'072;

struct FakeRequest {
  std::string method;
  std::string path;  // after the API prefix, e.g. "/account"
  std::vector<std::pair<std::string, std::string>> query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  const std::string* header(std::string_view name) const;
  const std::string* query_value(std::string_view key) const;
};

struct FakeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The change was applied, but the answer never reaches the client.
  bool drop_connection = false;

  const std::string* header(std::string_view name) const;
};

// A fault a test queues: the next request that matches (method and path; empty matches any)
// gets it instead of, or (DropAfterCommit) after, its ordinary handling.
struct ScriptedFault {
  enum class Kind {
    Answer,           // answer `status` with an envelope of `code`, or no body when code is empty
    Redirect,         // 302 to `location`
    NonJsonPage,      // a proxy's HTML page with `status`
    EmptyJson,        // `status` with a JSON content type and no body
    DropAfterCommit,  // handle the request, keep its effects and receipt, drop the answer
    Body              // answer `status` with `body` as JSON, whatever the request asked
  };
  Kind kind = Kind::Answer;
  std::string method;
  std::string path;
  int status = 503;
  std::string code;
  bool retryable = false;
  std::optional<std::int64_t> retry_after_seconds;
  bool retry_after_header = false;
  std::string location;
  // The header's exact text, when it must not be the number itself (" 30 ", "30.0").
  std::string retry_after_text;
  std::string body;  // Body
};

// One request and the answer it got, as the request log keeps them.
struct FakeExchange {
  FakeRequest request;
  FakeResponse response;
};

struct FakeAccount {
  std::string account_id;
  std::string device_id;
  std::string access_token;
};

struct FakeServiceOptions {
  const contracts::Clock* clock = nullptr;    // the system clock when none
  contracts::RandomSource* random = nullptr;  // the system source when none
};

class FakeService {
 public:
  explicit FakeService(FakeServiceOptions options = {});

  // Answers one request; safe from several threads at once (one coarse lock, as the host calls
  // the service from several threads). The request log keeps the request: a caller done with it
  // moves it in, so an uploaded file's body is not copied for the log.
  FakeResponse handle(FakeRequest request);

  // Test controls.
  // A new account with its first device signed in; returns the ids and an access token.
  FakeAccount account_add(std::string_view display_name, std::string_view device_name);
  // Another device of the same account signed in.
  FakeAccount device_add(std::string_view account_id, std::string_view device_name);
  void token_expire(std::string_view access_token);
  // A new token for the device of `access_token`, which stops working; as a refresh does.
  std::string token_rotate(std::string_view access_token);
  // Every change cursor of the account answers cursor_expired from now on.
  void cursors_expire(std::string_view account_id);
  // The upload answers upload_expired from now on.
  void upload_expire(std::string_view account_id, std::string_view upload_id);
  // The skill is synced from a repository from now on: its record carries the link.
  void skill_link_set(std::string_view account_id, std::string_view skill_id,
                      contracts::SourceLink link);
  // The receipt of the key answers operation_expired from now on.
  void receipt_expire(std::string_view account_id, std::string_view key);
  // The receipt of the key says its answer is no longer available.
  void receipt_response_unavailable(std::string_view account_id, std::string_view key);
  void fault_queue(ScriptedFault fault);
  // A Body fault that answers `status` with exactly `body` under a JSON content type.
  void fault_body_queue(std::string method, std::string path, int status, std::string body);
  // The token set of the device of `access_token` as POST /auth/refresh answers it (an `Issued`
  // JSON text), with a fresh refresh token for that device: the sign-in a test starts from.
  // Empty when the token is unknown.
  std::string credential_issue(std::string_view access_token);
  // The `audience` of issued token sets: the issuer followed by "/api/native/v1".
  void audience_set(std::string audience);
  // How many refresh tokens were spent, and how many refreshes were refused as reused.
  int refreshes_spent() const;
  // Every request answered so far with its answer, in order.
  std::vector<FakeExchange> exchanges() const;
  std::vector<FakeRequest> requests() const;
  // The requests answered so far, counted in all and by route: the method and the path with
  // each id segment (a UUID) written "{id}" and each file index "{index}", e.g.
  // "GET /skills/{id}".
  struct RequestCounts {
    std::int64_t total = 0;
    std::map<std::string, std::int64_t> by_route;
  };
  RequestCounts requests_counted() const;
  void requests_clear();
  // Sets the account's follow record of a group, as GET /groups/{groupId}/follow answers it.
  void follow_record_set(std::string_view account_id, contracts::FollowRecord record);
  // What GET /configuration answers from now on: a JSON document, 200. By default every feature
  // of personal sync, protocol 1 and no limits.
  void configuration_set(std::string document);
  // ---- publications (fake_publications.cpp) ----
  // The account's publication as GET /publications/{id}/draft shows it; none when unknown.
  std::optional<FakePublication> publication_get(std::string_view account_id,
                                                 std::string_view publication_id) const;
  // Changes the publication on the service, as another computer of the account would.
  void publication_title_set(std::string_view account_id, std::string_view publication_id,
                             std::string title);
  // The pull side: its tokens, skills and groups (fake_pull.hpp).
  FakePull& pull() { return pull_; }
  // The public catalogue (fake_public.hpp); set it up before a client reads it.
  FakePublic& public_catalogue() { return public_; }

  // Sign-in (fake_sign_in.cpp): what the person does on the service's pages.
  // Approves the pending device code for the account: the next poll issues the token set of a
  // new device of it. False when no pending, unexpired request has that user code.
  bool device_code_approve(std::string_view user_code, std::string_view account_id);
  // Declines it in the browser: polls answer access_denied.
  bool device_code_decline(std::string_view user_code);
  // Approves a browser sign-in (for the account) or a permission upgrade (for the device that
  // asked; `account_id` is not used) by the `request` value of its authorizationUrl: the
  // single-use code the browser carries to the redirect. Empty when unknown or already answered.
  std::string authorization_approve(std::string_view request_id, std::string_view account_id);
  // Where the browser is sent back to for the request, and with which state: its redirectUri and
  // state; empty when unknown.
  std::pair<std::string, std::string> authorization_redirect(std::string_view request_id);
  // The `interval` that device requests answer (5 unless set).
  void device_code_interval_set(std::int64_t seconds);

  // ---- groups: heads and revisions ----
  // What GET /groups/{groupId}/sync/heads answers from now on, to every account.
  void group_heads_set(std::string_view group_id, contracts::GroupHeadList heads);
  // A revision of a group skill, served by its manifest and file routes.
  void group_revision_put(std::string_view group_id, std::string_view skill_id,
                          std::string_view revision_id, const contracts::Bundle& bundle);
  // A group owned by the account (its membership "owner", version 1), with no skills yet; its id.
  std::string group_create(std::string_view owner_account_id, std::string_view name,
                           std::string_view visibility);
  // The account's membership of the group; an empty role ends it.
  void membership_set(std::string_view account_id, std::string_view group_id,
                      std::string_view role);
  // A transfer of the account, listed by GET /account/transfers after those already there.
  void transfer_add(std::string_view account_id, contracts::SkillTransfer transfer);
  // How many requests of the method and path (after the API prefix) were answered with 2xx.
  int succeeded_count(std::string_view method, std::string_view path) const;
  // A removed revision of the group, listed by GET /groups/{groupId}/sync/removed-revisions in
  // revision id order.
  void group_removed_revision_put(std::string_view group_id, contracts::RemovedRevision removed);
  // ---- groups: the directory (fake_directory.cpp) ----
  // How GET /account/memberships and GET /groups page: items a page, a next cursor that every
  // page repeats, and made-up memberships added after the real ones.
  struct DirectoryShape {
    std::size_t page_items = 100;
    bool repeat_cursor = false;
    std::size_t padding_items = 0;
  };
  void directory_shape_set(DirectoryShape shape);
  // How many directory pages were asked for so far.
  std::size_t directory_requests() const;
  // ---- groups: writes (fake_group_writes.cpp) ----
  // A new version of a group skill as another member published it (the skill made when new);
  // the new revision's id.
  std::string group_skill_publish(std::string_view group_id, std::string_view skill_id,
                                  std::string_view install_name, const contracts::Bundle& bundle,
                                  std::string_view display_name);
  // The group skill is synced from a repository from now on: its head carries the link.
  void group_skill_link_set(std::string_view group_id, std::string_view skill_id,
                            contracts::SourceLink link);
  // The group skill's conflicts, oldest first (fake_group_conflicts.cpp).
  std::vector<contracts::Conflict> group_conflicts_of(std::string_view group_id,
                                                      std::string_view skill_id) const;
  std::optional<contracts::GroupHead> group_head_get(std::string_view group_id,
                                                     std::string_view skill_id) const;

 private:
  struct StoredAnswer {
    std::string method;
    std::string path;
    std::string body;
    contracts::OperationReceipt receipt;
    FakeResponse response;
    bool receipt_expired = false;
  };
  struct StoredRevision {
    contracts::Revision record;
    contracts::ValidatedManifest manifest;
    std::optional<contracts::RemovedRevision> removed;  // its content is no longer served
  };
  struct StoredSkill {
    contracts::CloudSkill record;
    std::map<std::string, StoredRevision> revisions;
    std::vector<std::string> revision_order;  // oldest first
    std::vector<contracts::Conflict> conflicts;
  };
  struct StoredUpload {
    contracts::Upload record;
    std::optional<std::string> base_revision_id;
    contracts::ValidatedManifest manifest;
    std::string bundle_hash;
    std::set<std::int64_t> received;
    std::int64_t expires_at_seconds = 0;
  };
  // A snapshot's frozen skills, served in pages; the change cursor was taken when it began.
  struct StoredSnapshot {
    std::string snapshot_id;
    std::vector<contracts::CloudSkill> skills;
    std::string change_cursor;
    std::string expires_at;
  };
  struct Account {
    std::string account_id;
    std::string display_name;
    contracts::SyncPreferencesResponse preferences;
    std::vector<contracts::Event> events;
    std::uint64_t sequence = 0;
    std::string cursor_salt;
    std::map<std::string, StoredSkill> skills;
    std::map<std::string, StoredUpload> uploads;
    std::map<std::string, StoredAnswer> answers;  // by Idempotency-Key
    std::map<std::string, StoredSnapshot> snapshots;
    std::map<std::string, std::pair<std::string, std::size_t>> page_cursors;     // -> snapshot, at
    std::map<std::string, std::pair<std::string, std::size_t>> history_cursors;  // -> skill, at
    std::map<std::string, contracts::FollowRecord> follows;                      // by group
    std::vector<contracts::SkillTransfer> transfers;  // by rising sequence
    // By publication id.
    std::map<std::string, FakePublication> publications;
  };
  struct Device {
    std::string device_id;
    std::string account_id;
    std::string name;
    std::string status = "active";
    std::optional<std::string> acknowledged_cursor;
    std::optional<std::string> reported_state;
  };
  struct Caller {
    Account* account = nullptr;
    Device* device = nullptr;
  };

  // ---- groups: heads and revisions ----
  struct StoredGroupRevision {
    contracts::ValidatedManifest manifest;
    std::vector<std::string> files;  // in manifest order
  };
  std::map<std::string, contracts::GroupHeadList> group_heads_;  // by group
  // By "group/skill/revision"; written only through group_revision_store, so each file's bytes
  // are kept with the one stored answer that serves them.
  std::map<std::string, StoredGroupRevision> group_revisions_;
  // by group, then revision id
  std::map<std::string, std::map<std::string, contracts::RemovedRevision>> group_removed_;
  struct StoredGroup {
    std::string group_id;
    std::string name;
    std::string visibility;
    std::int64_t version = 1;
    // account -> (role, membership version)
    std::map<std::string, std::pair<std::string, std::int64_t>> members;
  };
  std::map<std::string, StoredGroup> groups_;
  // A group save's upload: what its finalize makes of it.
  struct GroupSave {
    std::string group_id;
    std::string skill_id;
    std::string revision_id;
    std::string install_name;
    std::string base_revision_id;
    std::int64_t base_version = 0;
    contracts::Metadata metadata;
    std::string bundle_hash;
  };
  std::map<std::string, GroupSave> group_saves_;                             // by upload id
  std::map<std::string, std::vector<contracts::Conflict>> group_conflicts_;  // by "group/skill"
  std::string group_conflict_open(const std::string& group_id, const std::string& skill_id,
                                  const std::string& candidate_revision_id,
                                  const std::string& base_revision_id,
                                  std::int64_t observed_version);
  FakeResponse group_conflicts_get(Caller caller, const std::string& group_id,
                                   const std::string& skill_id);
  FakeResponse group_conflict_discard(const FakeRequest& request, Caller caller,
                                      const std::string& group_id, const std::string& skill_id,
                                      const std::string& conflict_id);
  FakeResponse group_save_create(const FakeRequest& request, Caller caller,
                                 const std::string& group_id);
  FakeResponse group_save_finalize(Caller caller, const std::string& group_id,
                                   const std::string& upload_id);
  // Group skill history and transfers (fake_group_history.cpp).
  std::optional<FakeResponse> group_editor_refusal(Caller caller, const std::string& group_id);
  std::optional<FakeResponse> group_base_refusal(const contracts::GroupHead& head,
                                                 const contracts::json::Value& body);
  contracts::GroupHead* group_head_find(const std::string& group_id, const std::string& skill_id);
  FakeResponse group_skill_restore(const FakeRequest& request, Caller caller,
                                   const std::string& group_id, const std::string& skill_id);
  FakeResponse group_skill_resolve(const FakeRequest& request, Caller caller,
                                   const std::string& group_id, const std::string& skill_id);
  FakeResponse group_revision_as_new_head(const std::string& group_id, const std::string& skill_id,
                                          contracts::GroupHead& head, const std::string& from,
                                          const std::string& fresh);
  FakeResponse group_skill_delete(const FakeRequest& request, Caller caller,
                                  const std::string& group_id, const std::string& skill_id);
  FakeResponse group_revision_remove(const FakeRequest& request, Caller caller,
                                     const std::string& group_id, const std::string& skill_id,
                                     const std::string& revision_id);
  FakeResponse group_transfer(const FakeRequest& request, Caller caller,
                              const std::string& group_id, bool move);
  FakeResponse group_revisions_page(Caller caller, const std::string& group_id,
                                    const std::string& skill_id);
  FakeResponse follow_change(const FakeRequest& request, Caller caller, const std::string& group_id,
                             bool follow);
  FakeResponse account_follows_get(Caller caller);
  FakeResponse account_transfers_get(const FakeRequest& request, Caller caller);
  FakeResponse account_memberships_get(Caller caller);
  FakeResponse directory_route(const FakeRequest& request, Caller caller,
                               const std::vector<std::string>& segments);
  DirectoryShape directory_shape_;
  std::size_t directory_requests_ = 0;
  FakeResponse group_heads_get(const std::string& group_id);
  FakeResponse group_removed_revisions_get(const FakeRequest& request, const std::string& group_id);
  FakeResponse group_revision_manifest_get(const std::string& key);
  FakeResponse group_revision_file_get(const std::string& key, const std::string& index_text);

  // Publication routes (fake_publications.cpp): /account/publications and /publications/...
  FakeResponse publication_route(const FakeRequest& request, Caller caller,
                                 const std::vector<std::string>& segments);

  FakeResponse handle_locked(const FakeRequest& request);
  // POST /auth/refresh: spends the refresh token and issues the family's next token set.
  FakeResponse auth_refresh(const FakeRequest& request);
  std::string issued_text(const std::string& device_id);
  FakeResponse route(const FakeRequest& request, Caller caller);
  std::optional<ScriptedFault> fault_take(const FakeRequest& request);

  // Routes.
  FakeResponse account_get(Caller caller);
  FakeResponse device_status_put(const FakeRequest& request, Caller caller);
  FakeResponse preferences_get(Caller caller);
  FakeResponse follow_record_get(Caller caller, const std::string& group_id);
  FakeResponse preferences_put(const FakeRequest& request, Caller caller);
  FakeResponse operation_get(Caller caller, const std::string& key);
  FakeResponse upload_create(const FakeRequest& request, Caller caller);
  // The open upload, or the answer that refuses it (not_found, upload_expired).
  std::variant<StoredUpload*, FakeResponse> upload_open(Caller caller,
                                                        const std::string& upload_id);
  FakeResponse upload_get(Caller caller, const std::string& upload_id);
  FakeResponse upload_file_put(const FakeRequest& request, Caller caller,
                               const std::string& upload_id, const std::string& index);
  FakeResponse upload_finalize(const FakeRequest& request, Caller caller,
                               const std::string& upload_id);
  FakeResponse skill_get(Caller caller, const std::string& skill_id);
  FakeResponse library_get(Caller caller);
  FakeResponse revision_get(Caller caller, const std::string& skill_id,
                            const std::string& revision_id);
  FakeResponse revision_manifest_get(Caller caller, const std::string& skill_id,
                                     const std::string& revision_id);
  FakeResponse revision_file_get(Caller caller, const std::string& skill_id,
                                 const std::string& revision_id, const std::string& index);
  FakeResponse conflicts_get(const FakeRequest& request, Caller caller,
                             const std::string& skill_id);
  FakeResponse revisions_get(const FakeRequest& request, Caller caller,
                             const std::string& skill_id);
  FakeResponse removed_revisions_get(const FakeRequest& request, Caller caller,
                                     const std::string& skill_id);
  FakeResponse revision_remove(const FakeRequest& request, Caller caller,
                               const std::string& skill_id, const std::string& revision_id);
  // The stored revision when it may be served: not_found when unknown, revision_expired when
  // removed.
  std::optional<FakeResponse> revision_refusal(StoredSkill* skill, const std::string& revision_id);
  FakeResponse conflict_discard(Caller caller, const std::string& skill_id,
                                const std::string& conflict_id);
  FakeResponse changes_get(const FakeRequest& request, Caller caller);
  FakeResponse snapshot_get(const FakeRequest& request, Caller caller);
  FakeResponse devices_get(Caller caller);
  FakeResponse device_revoke(Caller caller, const std::string& device_id);
  FakeResponse device_delete(const FakeRequest& request, Caller caller,
                             const std::string& device_id);
  FakeResponse skill_patch(const FakeRequest& request, Caller caller, const std::string& skill_id);
  FakeResponse skill_delete(const FakeRequest& request, Caller caller, const std::string& skill_id);
  FakeResponse skill_restore(const FakeRequest& request, Caller caller,
                             const std::string& skill_id);
  FakeResponse skill_resolve(const FakeRequest& request, Caller caller,
                             const std::string& skill_id);
  // The new revision of a restore or a resolve: `source`'s content, made current.
  FakeResponse skill_revision_from(Caller caller, StoredSkill& skill, const StoredRevision& source,
                                   const contracts::Base& base, const contracts::Metadata& metadata,
                                   const std::string& new_revision_id);
  FakeResponse ack_post(const FakeRequest& request, Caller caller);

  // Sign-in routes (fake_sign_in.cpp). Every one but the upgrade request carries no bearer.
  FakeResponse sign_in_route(const FakeRequest& request);
  FakeResponse device_request_create(const FakeRequest& request);
  FakeResponse device_token_poll(const FakeRequest& request);
  FakeResponse authorization_request_create(const FakeRequest& request, const Device* upgrading);
  FakeResponse authorization_code_exchange(const FakeRequest& request);
  FakeResponse upgrade_exchange(const FakeRequest& request);
  // A new device of the account with a token family of `scopes`: its `Issued` text.
  std::string sign_in_issue(const std::string& account_id, const std::string& device_name,
                            const std::vector<std::string>& scopes);
  std::string issuer() const;

  // Helpers.
  std::string now_text() const;
  std::string text_at(std::int64_t seconds) const;
  std::string new_id();
  std::string cursor_at(const Account& account, std::uint64_t position) const;
  std::optional<std::uint64_t> cursor_position(const Account& account,
                                               std::string_view cursor) const;
  void event_append(Account& account, std::string_view kind, const std::string& entity_id,
                    std::optional<std::int64_t> version);
  FakeResponse error(int status, std::string_view code, std::string_view message);
  FakeResponse base_mismatch();
  FakeResponse json_answer(int status, std::string body);
  // Keeps a file's bytes under its SHA-256, with the answer that serves them.
  void blob_keep(const std::string& sha256, std::string bytes);
  // blob_keep of bytes that arrived as `base64`, their canonical base64 text: the file's answer
  // is made of that text as it came, not encoded again.
  void blob_keep_of_base64(const std::string& sha256, std::string bytes, std::string_view base64);
  // Stores (or replaces) the group revision under `key`, keeping each of its files as a blob.
  void group_revision_store(const std::string& key, StoredGroupRevision revision);
  StoredSkill* skill_find(Caller caller, const std::string& skill_id);

  FakeResponse configuration_answer();

  mutable std::mutex mutex_;
  std::string configuration_ =
      R"({"agentSkillsBaseline":null,"apiVersion":1,"features":["personal_sync"],"limits":{},)"
      R"("minimumClientProtocol":1})";
  const contracts::Clock& clock_;
  contracts::RandomSource& random_;
  std::map<std::string, Account> accounts_;
  std::map<std::string, Device> devices_;
  std::map<std::string, std::string> tokens_;  // access token -> device id
  // A device's token family: its expiry and scopes stay for the family's life.
  struct TokenFamily {
    std::string family_expires_at;
    std::string refresh_expires_at;
    std::vector<std::string> scopes;
    std::string refresh_token;  // the current one, single use
    std::set<std::string> spent;
  };
  std::map<std::string, TokenFamily> families_;        // by device id
  std::map<std::string, std::string> refresh_tokens_;  // current refresh token -> device id
  std::string audience_;
  int refreshes_spent_ = 0;
  std::map<std::string, std::string> blobs_;  // sha256 -> bytes
  // sha256 -> the body of GET .../files/{index} for those bytes, encoded once as they are kept:
  // a hosted service spends that work on its own machines, while the fake runs on the cores of
  // the receive it serves.
  std::map<std::string, std::string> file_answers_;
  std::deque<ScriptedFault> faults_;
  std::vector<FakeExchange> log_;
  std::uint64_t request_counter_ = 0;
  FakePull pull_{random_};
  FakePublic public_;

  // Sign-in state: device codes, browser and upgrade requests, and the codes they gave.
  struct DeviceCodeRequest {
    std::string user_code;
    std::vector<std::string> scopes;
    std::string device_name;
    std::int64_t expires_at_seconds = 0;
    std::int64_t interval = 5;
    std::optional<std::int64_t> last_poll_seconds;
    std::string approved_account;
    bool declined = false;
    bool spent = false;
  };
  struct AuthorizationRequest {
    std::string redirect_uri;
    std::string state;
    std::string code_challenge;
    std::vector<std::string> scopes;
    std::string device_name;
    std::string upgrading_device;  // empty for a sign-in
    std::int64_t expires_at_seconds = 0;
    bool answered = false;
  };
  struct AuthorizationCode {
    AuthorizationRequest request;
    std::string account_id;
    std::int64_t expires_at_seconds = 0;
  };
  std::map<std::string, DeviceCodeRequest> device_codes_;               // by device code
  std::map<std::string, AuthorizationRequest> authorization_requests_;  // by request id
  std::map<std::string, AuthorizationCode> authorization_codes_;        // by code, single use
  std::int64_t device_code_interval_ = 5;
};

// Standard base64 with '=' padding; decoding refuses a text that does not re-encode the same.
std::string fake_base64_encode(std::string_view bytes);
std::optional<std::string> fake_base64_decode(std::string_view text);

}  // namespace kestrom::fake_service
