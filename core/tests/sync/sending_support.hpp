// What the sending tests need around SyncHome: the seams of the receiving half and the sync
// cycle as small fakes (the record reads go to the service for real), a content change queued
// the way the local reconcile queues one, and readers of what the fake service holds.
#pragma once

#include <string>
#include <vector>

#include "kestrom/contracts/base64.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/core/sync/sending.hpp"
#include "sync/decoders.hpp"
#include "sync/queued_changes.hpp"
#include "sync_fixture.hpp"

namespace kestrom::core::sync_test {

// The record reads over service_get; a revision assembled from its manifest and files.
class ServiceDownloads final : public SkillDownloads {
 public:
  // A failed request passes on the service's own error, while a body that does not decode becomes
  // a protocol error. The other record reads keep the same split, so tests can tell the two apart.
  Result<contracts::CloudSkill, SyncError> cloud_skill_get(SyncContext& context,
                                                           std::string_view path) override {
    KESTROM_TRY_ASSIGN(std::string body, service_get(context, path));
    return protocol_on_failure(decode_cloud_skill(body));
  }
  Result<contracts::Upload, SyncError> upload_get(SyncContext& context,
                                                  std::string_view path) override {
    KESTROM_TRY_ASSIGN(std::string body, service_get(context, path));
    return protocol_on_failure(decode_upload(body));
  }
  Result<contracts::OperationReceipt, SyncError> operation_receipt_fetch(
      SyncContext& context, std::string_view path) override {
    // Counted before the request is made, so a read that fails counts as well.
    ++receipt_reads;
    KESTROM_TRY_ASSIGN(std::string body, service_get(context, path));
    return protocol_on_failure(decode_operation_receipt(body));
  }
  // The manifest is read first because it tells how many files there are, and then each file is
  // fetched. The bundles passed in are not used, so files that one of them already holds are
  // requested as well.
  Result<contracts::Bundle, SyncError> revision_bundle_fetch(
      SyncContext& context, std::string_view skill_id, std::string_view revision_id,
      std::span<const contracts::Bundle>) override {
    const std::string base =
        "/skills/" + std::string(skill_id) + "/revisions/" + std::string(revision_id);
    KESTROM_TRY_ASSIGN(std::string body, service_get(context, base + "/manifest"));
    KESTROM_TRY_ASSIGN(contracts::ManifestView view,
                       protocol_on_failure(decode_manifest_view(body)));
    auto manifest = contracts::manifest_parse(view.manifest.text);
    if (!manifest) return unexpected(SyncError::protocol("manifest"));
    std::vector<std::string> files;
    // Files are requested by their index in the manifest and kept in that order, so each body
    // lines up with its entry. A manifest of two files leads to /files/0 and /files/1.
    for (std::size_t i = 0; i < manifest->files().size(); ++i) {
      KESTROM_TRY_ASSIGN(std::string file,
                         service_get(context, base + "/files/" + std::to_string(i)));
      KESTROM_TRY_ASSIGN(contracts::json::Value value,
                         protocol_on_failure(decode_json_value(file)));
      auto bytes = contracts::base64_decode_canonical(value.find("dataBase64")->as_string());
      if (!bytes) return unexpected(SyncError::protocol("file"));
      files.push_back(std::move(*bytes));
    }
    // Puts the parsed manifest and the bytes together. If they do not form a bundle, the fault is
    // reported as the service's answer being wrong, like an unreadable manifest or file.
    auto bundle = contracts::bundle_assemble(std::move(*manifest), std::move(files));
    if (!bundle) return unexpected(SyncError::protocol("bundle"));
    return std::move(*bundle);
  }
  int receipt_reads = 0;
};

// The sync cycle's retry rule and a record of what was handed over to its bookkeeping.
class RecordingCycleSteps final : public SyncCycleSteps {
 public:
  // Notes the skill id and reports success without merging anything, so a test can check that the
  // merge was handed over but not its result.
  Result<void, SyncError> revision_merge(SyncContext&, std::string_view skill_id,
                                         std::span<const contracts::SupersededConflict>,
                                         const contracts::Bundle&,
                                         const contracts::Base&) override {
    merged.emplace_back(skill_id);
    return {};
  }
  void cloud_record_apply(SyncContext&, const contracts::CloudSkill& skill) override {
    applied.push_back(skill.skill_id);
  }
  // Decides by the kind of error, and for remote errors by the code too. A rate_limited answer is
  // retried only if the service marked it retryable, and cursor_expired only while a snapshot is
  // needed, whatever its own mark says. A local error is retried only when the library was busy.
  bool sync_error_is_retryable(bool needs_snapshot, const SyncError& error) override {
    switch (error.kind()) {
      case SyncError::Kind::Busy:
      case SyncError::Kind::Unavailable:
      case SyncError::Kind::Transport:
        return true;
      case SyncError::Kind::Remote: {
        const auto& remote = *error.remote_error();
        if (remote.code == "rate_limited" || remote.code == "temporarily_unavailable") {
          return remote.retryable;
        }
        return remote.code == "cursor_expired" && needs_snapshot;
      }
      case SyncError::Kind::Local:
        return error.library_error()->kind() == LibraryErrorKind::Busy;
      default:
        return false;
    }
  }
  // Keeps one string for each failure, the skill id and the code with a space between, and drops
  // the message. Tests compare against that form.
  void skill_failure_record(SyncContext&, std::string_view skill_id, std::string_view code,
                            std::string_view) override {
    failures.emplace_back(std::string(skill_id) + " " + std::string(code));
  }
  std::vector<std::string> merged;
  std::vector<std::string> applied;
  std::vector<std::string> failures;
};

// A test sets listed and fail_listing before the run and reads paths and removed_keys after it.
// The two halves are not linked: applying a removal does not take it out of listed.
class RecordingRemovedRevisions final : public RemovedRevisions {
 public:
  Result<std::vector<contracts::RemovedRevision>, SyncError> removed_list_fetch(
      SyncContext&, std::string_view path) override {
    // Recorded before the forced failure is checked, so a listing that fails still shows which
    // path was asked for.
    paths.emplace_back(path);
    if (fail_listing) return unexpected(SyncError::transport("listing failed"));
    return listed;
  }
  Result<void, SyncError> revision_removed_apply(SyncContext&, std::size_t, std::string_view key,
                                                 const contracts::RemoteError&) override {
    removed_keys.emplace_back(key);
    return {};
  }
  std::vector<contracts::RemovedRevision> listed;
  bool fail_listing = false;
  std::vector<std::string> paths;
  std::vector<std::string> removed_keys;
};

// The description is the same text that skill_bundle writes into SKILL.md, so the metadata and the
// file agree on it.
inline contracts::Metadata skill_metadata(std::string name = "Notes") {
  contracts::Metadata m;
  m.display_name = std::move(name);
  m.description = "what the skill is for";
  return m;
}

// A skill of `count` files besides SKILL.md, each with its own text.
inline contracts::Bundle skill_bundle(int count, std::string_view tag = "v1") {
  std::vector<contracts::BundleFile> files;
  files.push_back(
      {"SKILL.md",
       "---\nname: notes\ndescription: what the skill is for\n---\n" + std::string(tag) + "\n",
       false});
  // Numbering from 1000 keeps four digits for up to 9000 files, so order by name is also order by
  // number. Counting from 0 without padding would sort part-10 before part-2. The tag is in each
  // text, so another tag changes every file.
  for (int i = 0; i < count; ++i) {
    files.push_back({"docs/part-" + std::to_string(1000 + i) + ".md",
                     "part " + std::to_string(i) + " " + std::string(tag) + "\n", false});
  }
  auto bundle = contracts::bundle_from_files(std::move(files));
  if (!bundle) std::abort();
  return std::move(*bundle);
}

// Points the context at its own three fakes. Those pointers lead into this object, so it has to
// stay where it was built while the context is in use.
struct SendingHome : SyncHome {
  explicit SendingHome(const journal_test::Workspace* shared = nullptr) : SyncHome(shared) {
    context.downloads = &downloads;
    context.removed_revisions = &removed;
    context.cycle_steps = &cycle;
  }

  ServiceDownloads downloads;
  RecordingCycleSteps cycle;
  RecordingRemovedRevisions removed;

  // A new skill's content queued and committed; the operation's id.
  std::string content_queue(const std::string& skill_id, const contracts::Bundle& bundle,
                            const std::optional<contracts::Base>& base = std::nullopt) {
    // Begins only when no partition is loaded, so several calls in a row add to the same queue.
    if (!context.partition && !sync_begin(context)) std::abort();
    // Saving the snapshot also queues the change at the end, which is why the last entry gives the
    // id to return. Without a base the bundle counts as a new skill, and with one as an edit of
    // that revision.
    if (!bundle_snapshot_save(context, skill_id, bundle, base, skill_metadata())) std::abort();
    if (!sync_commit(context)) std::abort();
    return context.partition->queue.back().id;
  }
  // An index past the end throws instead of reading outside the queue. Use the reference at once,
  // because adding or removing operations can invalidate it.
  contracts::PendingOperation& queued(std::size_t i = 0) { return context.partition->queue.at(i); }

  // The skill's revisions as the service lists them.
  std::size_t service_revision_count(const std::string& skill_id) {
    // Asks the service over the normal request path. A failed request, a body that is not JSON and
    // a missing items field all give 0, the same as a skill without revisions.
    auto body = service_get(context, "/skills/" + skill_id + "/revisions");
    if (!body) return 0;
    auto value = contracts::json::value_from_json(*body);
    if (!value || !value->find("items")) return 0;
    return value->find("items")->as_array().size();
  }
};

}  // namespace kestrom::core::sync_test
