// The reads of the service: one record by its path, and a whole revision as a verified bundle.
// Nothing here writes to disk; a failed download drops every byte it fetched.
//
// A revision travels in two stages, each checked before the next request: the revision record
// (this skill, this revision, this account's, accepted or in conflict), then its manifest (whose
// digest must be the record's bundle hash), then each file by its manifest position, checked
// against its entry. The generation guard is checked after every answer, so the host can stop a
// long download between two requests.
//
// The downloads of a placement batch run on a few threads (RevisionDownloads), each with its own
// requests; they write nothing of the context, and the sync thread takes their results in the
// batch's order, whatever order they finish in. The revisions taken together share the files
// their downloads have verified (BatchFiles): a later entry of the same bytes is copied, not asked
// for again.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kestrom/contracts/base64.hpp"
#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/json/reader.hpp"
#include "kestrom/contracts/json/strict.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/core/sync/receiving.hpp"
#include "kestrom/platform/workers.hpp"
#include "sync/decoders.hpp"
#include "sync/failures.hpp"
#include "sync/receive/revision_downloads.hpp"
#include "sync/service_threads.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {

namespace texts = sync_texts;
namespace json = contracts::json;

namespace {

// The Base64 length of the largest file a bundle allows (4 MiB).
constexpr std::size_t kTransferTextMaxChars = 5'592'408;

Result<void, SyncError> guard_check(const GenerationGuard& guard) {
  if (!guard.holds()) return unexpected(SyncError::paused());
  return {};
}

template <typename T>
Result<T, SyncError> record_get(SyncContext& context, std::string_view path,
                                Decoded<T> (*decoder)(std::string_view)) {
  KESTROM_TRY_ASSIGN(std::string body, service_get(context, path));
  return protocol_on_failure(decoder(body));
}

SyncError transfer_error() {
  return SyncError::invalid_bundle(std::string(texts::kInvalidTransferBytes));
}

// The text of the member "dataBase64" of a file answer that the strict gate has passed, read in
// place: a file answer is an object with that one member, so nothing else of it is built, and the
// text is a view of the body (of `scratch` only when it holds escapes). None when the answer is
// no object, lacks the member, or holds something else than a string there. The gate refuses
// duplicate names, so the first such member is the only one.
std::optional<std::string_view> transfer_text_find(std::string_view body, std::string& scratch) {
  json::Reader reader(body);
  if (reader.peek_nonspace() != '{' || !reader.enter()) return std::nullopt;
  reader.bump();
  bool first = true;
  std::string_view key;
  for (;;) {
    if (reader.next_key(first, reader.key_scratch(), key) <= 0 || !reader.read_colon()) {
      return std::nullopt;
    }
    if (key != texts::kDataBase64Key) {
      if (!reader.skip_value()) return std::nullopt;
      continue;
    }
    std::string_view text;
    if (reader.peek_nonspace() != '"' || !reader.read_string(scratch, text)) return std::nullopt;
    return text;
  }
}

// The bytes of one file answer that the strict gate has passed, checked against its entry: proven
// once here, they are not hashed again when the bundle is assembled.
Result<contracts::EntryBytes, SyncError> transferred_file_read(std::string_view answer,
                                                               const contracts::WireEntry& entry) {
  std::string scratch;
  const std::optional<std::string_view> text = transfer_text_find(answer, scratch);
  // Checked before decoding: an oversized text is never decoded.
  if (!text || text->size() > kTransferTextMaxChars) return unexpected(transfer_error());
  std::optional<std::string> bytes = contracts::base64_decode_canonical(*text);
  if (!bytes) {
    // Only a refused text is read again, leniently: one that decodes is merely not the one
    // encoding of its bytes (set bits after the last byte), the rest is no Base64 at all.
    if (contracts::base64_decode_padded(*text)) return unexpected(transfer_error());
    return unexpected(SyncError::invalid_bundle(std::string(texts::kInvalidBase64)));
  }
  std::optional<contracts::EntryBytes> proven =
      contracts::entry_bytes_prove(entry, std::move(*bytes));
  if (!proven) return unexpected(transfer_error());
  return std::move(*proven);
}

// A copy of the bytes of an entry that one of the held bundles has with the same size and digest
// (and path, when the match asks for it): the first such, bundles and their entries in order.
std::optional<contracts::EntryBytes> reusable_bytes(const contracts::WireEntry& entry,
                                                    std::span<const contracts::Bundle> reuse,
                                                    HeldFileMatch match) {
  for (const contracts::Bundle& bundle : reuse) {
    const auto& files = bundle.manifest().files();
    for (std::size_t i = 0; i < files.size(); ++i) {
      const bool path_fits = match == HeldFileMatch::SizeAndDigest || files[i].path == entry.path;
      if (path_fits && files[i].size == entry.size && files[i].sha256 == entry.sha256) {
        return contracts::entry_bytes_copy(bundle, i);
      }
    }
  }
  return std::nullopt;
}

// At most this many bytes of a batch's verified files are kept for its later revisions: the
// batch's bundles hold the same bytes until they are installed.
constexpr std::size_t kBatchFilesBytesKept = 16 * 1024 * 1024;

// The files that the downloads of revisions taken together have fetched and verified, under the
// match the caller gives: shared by the download threads, each of which looks here before it asks
// for an entry and keeps here what it fetched.
class BatchFiles {
 public:
  explicit BatchFiles(HeldFileMatch match) : match_(match) {}

  // A copy of bytes kept for an entry of the same size and SHA-256 (and path, when the match asks
  // for it); none when no download of the batch fetched such bytes yet.
  std::optional<contracts::EntryBytes> bytes_copy_for(const contracts::WireEntry& entry) const {
    const std::string key = key_of(entry);
    std::lock_guard lock(mutex_);
    const auto found = bytes_.find(key);
    if (found == bytes_.end()) return std::nullopt;
    return found->second;
  }

  // Kept while the batch's bytes stay under kBatchFilesBytesKept; the first bytes kept for an
  // entry stay.
  void bytes_keep(const contracts::WireEntry& entry, const contracts::EntryBytes& bytes) {
    std::string key = key_of(entry);
    std::lock_guard lock(mutex_);
    const std::size_t size = bytes.bytes().size();
    if (bytes_kept_ + size > kBatchFilesBytesKept) return;
    if (bytes_.try_emplace(std::move(key), bytes).second) bytes_kept_ += size;
  }

 private:
  std::string key_of(const contracts::WireEntry& entry) const {
    std::string key = entry.sha256 + "/" + std::to_string(entry.size);
    if (match_ == HeldFileMatch::PathSizeAndDigest) key += "/" + entry.path;
    return key;
  }

  HeldFileMatch match_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, contracts::EntryBytes> bytes_;
  std::size_t bytes_kept_ = 0;
};

}  // namespace

Result<contracts::CloudSkill, SyncError> cloud_skill_get(SyncContext& context,
                                                         std::string_view path) {
  return record_get(context, path, &decode_cloud_skill);
}

Result<contracts::Revision, SyncError> revision_get(SyncContext& context, std::string_view path) {
  return record_get(context, path, &decode_revision);
}

Result<contracts::Upload, SyncError> upload_get(SyncContext& context, std::string_view path) {
  return record_get(context, path, &decode_upload);
}

Result<contracts::OperationReceipt, SyncError> operation_receipt_fetch(SyncContext& context,
                                                                       std::string_view path) {
  return record_get(context, path, &decode_operation_receipt);
}

Result<json::Value, SyncError> service_json_get(SyncContext& context, std::string_view path) {
  return record_get(context, path, &decode_json_value);
}

namespace {

// Where a download's requests go: through the context on the sync thread, or through a download
// thread's copies; the checks between them are the same.
class DownloadReads {
 public:
  virtual ~DownloadReads() = default;
  virtual Result<std::string, SyncError> body_get(const std::string& path) = 0;
  // The signed-in account, whose revisions alone are taken.
  virtual Result<std::string, SyncError> account_id() = 0;
};

class ContextReads final : public DownloadReads {
 public:
  explicit ContextReads(SyncContext& context) : context_(context) {}
  Result<std::string, SyncError> body_get(const std::string& path) override {
    return service_get(context_, path);
  }
  Result<std::string, SyncError> account_id() override {
    KESTROM_TRY_ASSIGN(const contracts::Account account, signed_in_identity(context_));
    return account.account_id;
  }

 private:
  SyncContext& context_;
};

class ThreadReads final : public DownloadReads {
 public:
  explicit ThreadReads(const ThreadRequestState& state) : state_(state) {}
  Result<std::string, SyncError> body_get(const std::string& path) override {
    return service_get_from_thread(state_, path);
  }
  Result<std::string, SyncError> account_id() override { return state_.identity.account; }

 private:
  const ThreadRequestState& state_;
};

Result<contracts::ValidatedManifest, SyncError> manifest_download(DownloadReads& reads,
                                                                  const GenerationGuard& guard,
                                                                  std::string_view skill_id,
                                                                  std::string_view revision_id) {
  KESTROM_TRY(guard_check(guard));
  // Checked before they go into a request path.
  if (!contracts::is_uuid(skill_id) || !contracts::is_uuid(revision_id)) {
    return unexpected(SyncError::protocol(std::string(texts::kInvalidIdentifiers)));
  }
  const std::string path = texts::revision_path(skill_id, revision_id);
  KESTROM_TRY_ASSIGN(const std::string record, reads.body_get(path));
  KESTROM_TRY_ASSIGN(const contracts::Revision revision,
                     protocol_on_failure(decode_revision(record)));
  KESTROM_TRY(guard_check(guard));
  KESTROM_TRY_ASSIGN(const std::string account_id, reads.account_id());
  if (revision.skill_id != skill_id || revision.revision_id != revision_id ||
      revision.created_by_account_id != account_id ||
      (revision.state != texts::kRevisionAccepted && revision.state != texts::kRevisionConflict)) {
    return unexpected(SyncError::protocol(std::string(texts::kRevisionRecord)));
  }
  KESTROM_TRY_ASSIGN(std::string body, reads.body_get(revision_manifest_path(path)));
  KESTROM_TRY(guard_check(guard));
  KESTROM_TRY_ASSIGN(const contracts::ManifestView view,
                     protocol_on_failure(decode_manifest_view(body)));
  auto manifest = contracts::manifest_parse(view.manifest.text);
  if (!manifest) return unexpected(invalid_bundle_error(manifest.error()));
  const std::string digest = contracts::manifest_digest(*manifest);
  if (digest != view.bundle_hash || view.bundle_hash != revision.bundle_hash) {
    return unexpected(SyncError::invalid_bundle(std::string(texts::kManifestDigestMismatch)));
  }
  return std::move(*manifest);
}

// The files under `revision_path` followed by "/files/" and each entry's index; an entry a held
// bundle has, or one the batch's downloads already fetched, is copied, so the indices requested
// skip it.
Result<contracts::Bundle, SyncError> files_download_at(
    DownloadReads& reads, const GenerationGuard& guard, std::string_view revision_path,
    const contracts::ValidatedManifest& manifest, std::span<const contracts::Bundle> reuse,
    HeldFileMatch match, BatchFiles* batch = nullptr) {
  const auto& entries = manifest.files();
  std::vector<contracts::EntryBytes> files;
  files.reserve(entries.size());
  const std::string base = std::string(revision_path) + std::string(texts::kFilesSuffix);
  for (std::size_t index = 0; index < entries.size(); ++index) {
    if (std::optional<contracts::EntryBytes> held = reusable_bytes(entries[index], reuse, match)) {
      files.push_back(std::move(*held));
      continue;
    }
    if (batch != nullptr) {
      if (std::optional<contracts::EntryBytes> fetched = batch->bytes_copy_for(entries[index])) {
        files.push_back(std::move(*fetched));
        continue;
      }
    }
    KESTROM_TRY_ASSIGN(std::string body, reads.body_get(base + std::to_string(index)));
    // The gate of every answer, with its refusals; the answer is then read without building it.
    KESTROM_TRY(protocol_on_failure(json::response_json_check(body)));
    KESTROM_TRY(guard_check(guard));
    KESTROM_TRY_ASSIGN(contracts::EntryBytes bytes, transferred_file_read(body, entries[index]));
    // Kept only once verified against its entry: the key is the entry's size and digest.
    if (batch != nullptr) batch->bytes_keep(entries[index], bytes);
    files.push_back(std::move(bytes));
  }
  auto bundle = contracts::bundle_assemble_proven(manifest, std::move(files));
  if (!bundle) return unexpected(invalid_bundle_error(bundle.error()));
  return std::move(*bundle);
}

Result<contracts::Bundle, SyncError> files_download(DownloadReads& reads,
                                                    const GenerationGuard& guard,
                                                    std::string_view skill_id,
                                                    std::string_view revision_id,
                                                    const contracts::ValidatedManifest& manifest,
                                                    std::span<const contracts::Bundle> reuse) {
  return files_download_at(reads, guard, texts::revision_path(skill_id, revision_id), manifest,
                           reuse, HeldFileMatch::SizeAndDigest);
}

Result<contracts::Bundle, SyncError> bundle_download(DownloadReads& reads,
                                                     const GenerationGuard& guard,
                                                     std::string_view skill_id,
                                                     std::string_view revision_id,
                                                     std::span<const contracts::Bundle> reuse) {
  KESTROM_TRY_ASSIGN(const contracts::ValidatedManifest manifest,
                     manifest_download(reads, guard, skill_id, revision_id));
  return files_download(reads, guard, skill_id, revision_id, manifest, reuse);
}

}  // namespace

Result<contracts::ValidatedManifest, SyncError> revision_manifest_fetch(
    SyncContext& context, const GenerationGuard& guard, std::string_view skill_id,
    std::string_view revision_id) {
  ContextReads reads(context);
  return manifest_download(reads, guard, skill_id, revision_id);
}

Result<contracts::Bundle, SyncError> revision_file_fetch(
    SyncContext& context, const GenerationGuard& guard, std::string_view skill_id,
    std::string_view revision_id, const contracts::ValidatedManifest& manifest,
    std::span<const contracts::Bundle> reuse) {
  ContextReads reads(context);
  return files_download(reads, guard, skill_id, revision_id, manifest, reuse);
}

Result<contracts::Bundle, SyncError> revision_files_fetch_at(
    SyncContext& context, const GenerationGuard& guard, std::string_view revision_path,
    const contracts::ValidatedManifest& manifest, std::span<const contracts::Bundle> held,
    HeldFileMatch match) {
  ContextReads reads(context);
  return files_download_at(reads, guard, revision_path, manifest, held, match);
}

namespace {

// Whether `count` downloads go to `threads` download threads: only when there are several of
// both and the context could send now.
bool downloads_go_to_threads(const SyncContext& context, std::size_t count, std::size_t threads) {
  return count >= 2 && threads >= 2 && service_send_possible(context);
}

// The download threads started for `count` downloads: no more than asked, than downloads, or
// than the machine's processors.
std::size_t download_threads_started(std::size_t threads, std::size_t count) {
  return std::min<std::size_t>(
      {threads, count, std::max<std::size_t>(1, std::thread::hardware_concurrency())});
}

// A download thread's sign-in refusal is recorded on the sync thread, once for the batch, as its
// result is taken; a failure to record it takes the result's place.
template <typename T>
void sign_in_refusal_record_once(SyncContext& context, Result<T, SyncError>& result,
                                 bool& recorded) {
  if (result || result.error().kind() != SyncError::Kind::SignInRequired || recorded) return;
  recorded = true;
  if (auto stored = sign_in_refusal_record(context); !stored) {
    result = unexpected(std::move(stored).error());
  }
}

// Runs `one` for each of `count` items on `threads` download threads when
// downloads_go_to_threads says so; otherwise leaves every item undone, so the caller makes its
// requests in turn and meets the failure.
template <typename T, typename One>
std::vector<std::optional<Result<T, SyncError>>> downloads_on_threads(SyncContext& context,
                                                                      const GenerationGuard& guard,
                                                                      std::size_t count,
                                                                      std::size_t threads,
                                                                      One one) {
  std::vector<std::optional<Result<T, SyncError>>> done(count);
  if (!downloads_go_to_threads(context, count, threads)) return done;
  const std::atomic<bool> stopped{false};
  const ThreadRequestState state{
      context.service, AccountIdentity{context.identity->account_id, context.identity->device_id},
      guard, stopped};
  std::atomic<std::size_t> next{0};
  const auto run = [&] {
    ThreadReads reads(state);
    for (std::size_t i = next++; i < count; i = next++) done[i].emplace(one(reads, i));
  };
  const std::size_t threads_count = download_threads_started(threads, count);
  std::vector<std::thread> running;
  running.reserve(threads_count);
  for (std::size_t i = 0; i < threads_count; ++i) running.emplace_back(run);
  for (std::thread& thread : running) thread.join();
  return done;
}

}  // namespace

std::vector<Result<contracts::Bundle, SyncError>> revision_files_fetch_together(
    SyncContext& context, const GenerationGuard& guard, std::span<const RevisionFilesWanted> wanted,
    HeldFileMatch match) {
  BatchFiles batch(match);
  auto done = downloads_on_threads<contracts::Bundle>(
      context, guard, wanted.size(), context.download_threads,
      [&](ThreadReads& reads, std::size_t i) {
        return files_download_at(reads, guard, wanted[i].revision_path, *wanted[i].manifest, {},
                                 match, &batch);
      });
  std::vector<Result<contracts::Bundle, SyncError>> out;
  out.reserve(wanted.size());
  bool refusal_recorded = false;
  ContextReads reads(context);
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (!done[i]) {
      out.push_back(files_download_at(reads, guard, wanted[i].revision_path, *wanted[i].manifest,
                                      {}, match, &batch));
      continue;
    }
    Result<contracts::Bundle, SyncError> result = std::move(*done[i]);
    sign_in_refusal_record_once(context, result, refusal_recorded);
    out.push_back(std::move(result));
  }
  return out;
}

namespace {

// One revision's manifest, read and checked by `manifest_read`.
Result<contracts::ValidatedManifest, SyncError> manifest_read_at(
    DownloadReads& reads, const GenerationGuard& guard, const std::string& revision_path,
    std::size_t i, const RevisionManifestRead& manifest_read) {
  KESTROM_TRY_ASSIGN(const std::string body, reads.body_get(revision_manifest_path(revision_path)));
  KESTROM_TRY(guard_check(guard));
  return manifest_read(i, body);
}

}  // namespace

std::vector<const contracts::Bundle*> revisions_arrived_none(std::size_t) { return {}; }

std::string revision_manifest_path(std::string_view revision_path) {
  return std::string(revision_path) + std::string(texts::kManifestSuffix);
}

Result<void, SyncError> revision_files_fetch_taking(
    SyncContext& context, const GenerationGuard& guard, std::span<const std::string> revision_paths,
    HeldFileMatch match, std::size_t threads, const RevisionManifestRead& manifest_read,
    const RevisionAdmit& admit, const RevisionFilesTake& take) {
  const std::size_t count = revision_paths.size();
  BatchFiles batch(match);
  if (!downloads_go_to_threads(context, count, threads)) {
    ContextReads reads(context);
    for (std::size_t i = 0; i < count; ++i) {
      auto manifest = manifest_read_at(reads, guard, revision_paths[i], i, manifest_read);
      if (manifest && !admit(i, *manifest)) return {};
      Result<contracts::Bundle, SyncError> bundle =
          manifest
              ? files_download_at(reads, guard, revision_paths[i], *manifest, {}, match, &batch)
              : Result<contracts::Bundle, SyncError>(unexpected(std::move(manifest).error()));
      KESTROM_TRY(take(i, std::move(bundle), NextRevision::StillDownloading,
                       revisions_arrived_none));  // one at a time, nothing is ahead
    }
    return {};
  }
  std::atomic<bool> stopped{false};
  const ThreadRequestState state{
      context.service, AccountIdentity{context.identity->account_id, context.identity->device_id},
      guard, stopped};
  std::mutex mutex;
  std::condition_variable arrived;
  // The manifests are admitted in order: `admitted` is the position of the next one to judge, and
  // `refused` the first position refused (`count` while none is).
  std::condition_variable admission;
  std::size_t admitted = 0;
  std::size_t refused = count;
  std::vector<std::optional<Result<contracts::Bundle, SyncError>>> done(count);
  std::atomic<std::size_t> next{0};
  const auto run = [&] {
    ThreadReads reads(state);
    for (std::size_t i = next++; i < count && !stopped.load(); i = next++) {
      auto manifest = manifest_read_at(reads, guard, revision_paths[i], i, manifest_read);
      bool refused_here = false;
      {
        std::unique_lock lock(mutex);
        // Nothing after a refused revision is admitted; the stop would refuse the requests of
        // the revisions before it that are still downloading, so a refusal is no stop.
        admission.wait(lock, [&] { return admitted == i || refused < count || stopped.load(); });
        if (refused < count || stopped.load()) return;
        if (manifest && !admit(i, *manifest)) {
          refused = i;
          refused_here = true;
        } else {
          ++admitted;
        }
      }
      admission.notify_all();
      if (refused_here) {
        arrived.notify_all();
        return;
      }
      Result<contracts::Bundle, SyncError> downloaded =
          manifest
              ? files_download_at(reads, guard, revision_paths[i], *manifest, {}, match, &batch)
              : Result<contracts::Bundle, SyncError>(unexpected(std::move(manifest).error()));
      {
        std::lock_guard lock(mutex);
        done[i].emplace(std::move(downloaded));
      }
      arrived.notify_all();
    }
  };
  const std::size_t threads_count = download_threads_started(threads, count);
  std::vector<std::thread> running;
  running.reserve(threads_count);
  for (std::size_t i = 0; i < threads_count; ++i) running.emplace_back(run);
  Result<void, SyncError> outcome;
  bool refusal_recorded = false;
  std::size_t taking = 0;
  // A result the download threads have set is written again only when this thread takes it, so
  // each one read under the lock once stays as read until the take returns.
  const RevisionsArrivedPeek arrived_peek = [&](std::size_t byte_limit) {
    std::vector<const contracts::Bundle*> ahead;
    std::size_t bytes = 0;
    std::lock_guard lock(mutex);
    for (std::size_t j = taking + 1; j < count; ++j) {
      if (!done[j] || !*done[j]) continue;
      for (const std::string& file : (*done[j])->file_bytes()) bytes += file.size();
      if (bytes > byte_limit) break;
      ahead.push_back(&**done[j]);
    }
    return ahead;
  };
  for (std::size_t i = 0; i < count && outcome; ++i) {
    std::unique_lock lock(mutex);
    // Every revision before a refused one is admitted, and so arrives.
    arrived.wait(lock, [&] { return done[i].has_value() || i >= refused; });
    if (i >= refused) break;
    Result<contracts::Bundle, SyncError> result = std::move(*done[i]);
    done[i].reset();
    const NextRevision next_revision = i + 1 < count && done[i + 1].has_value()
                                           ? NextRevision::Arrived
                                           : NextRevision::StillDownloading;
    taking = i;
    lock.unlock();
    sign_in_refusal_record_once(context, result, refusal_recorded);
    outcome = take(i, std::move(result), next_revision, arrived_peek);
  }
  {
    // Under the lock, so that no thread misses the stop between its check and its wait.
    std::lock_guard lock(mutex);
    stopped.store(true);
  }
  admission.notify_all();
  for (std::thread& thread : running) thread.join();
  return outcome;
}

Result<contracts::Bundle, SyncError> revision_bundle_fetch(
    SyncContext& context, std::string_view skill_id, std::string_view revision_id,
    std::span<const contracts::Bundle> reuse) {
  const GenerationGuard guard{*context.generation, context.generation->load()};
  ContextReads reads(context);
  return bundle_download(reads, guard, skill_id, revision_id, reuse);
}

RevisionDownloads::RevisionDownloads(SyncContext& context, const GenerationGuard& guard,
                                     std::vector<WantedRevision> wanted,
                                     std::vector<DownloadedAhead> ahead) {
  slots_.reserve(wanted.size());
  std::size_t waiting = 0;
  for (WantedRevision& revision : wanted) {
    Slot slot{std::move(revision), SlotState::Waiting, std::nullopt};
    const auto held = std::find_if(ahead.begin(), ahead.end(), [&](const DownloadedAhead& done) {
      return done.skill_id == slot.wanted.skill_id && done.revision_id == slot.wanted.revision_id;
    });
    if (held != ahead.end()) {
      slot.state = SlotState::Done;
      slot.result.emplace(std::move(held->bundle));
      ahead.erase(held);
    } else {
      ++waiting;
    }
    slots_.push_back(std::move(slot));
  }
  // When a check service_send makes before every request fails, the step's own request meets it.
  if (!downloads_go_to_threads(context, waiting, context.download_threads)) return;
  state_.emplace(ThreadRequestState{
      context.service, AccountIdentity{context.identity->account_id, context.identity->device_id},
      guard, stopped_});
  const std::size_t threads = download_threads_started(context.download_threads, waiting);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { downloads_run(); });
}

RevisionDownloads::~RevisionDownloads() {
  remaining_stop();
  for (std::thread& thread : threads_) thread.join();
}

void RevisionDownloads::remaining_stop() { stopped_.store(true); }

std::vector<DownloadedAhead> RevisionDownloads::untaken_finish(std::size_t byte_limit) {
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  std::vector<DownloadedAhead> untaken;
  std::size_t bytes = 0;
  for (Slot& slot : slots_) {
    if (slot.state != SlotState::Done || !*slot.result) continue;
    for (const std::string& file : (*slot.result)->file_bytes()) bytes += file.size();
    if (bytes > byte_limit) break;
    untaken.push_back({std::move(slot.wanted.skill_id), std::move(slot.wanted.revision_id),
                       std::move(**slot.result)});
    slot.state = SlotState::Taken;
  }
  return untaken;
}

std::vector<const contracts::Bundle*> RevisionDownloads::untaken_done_peek(std::size_t byte_limit,
                                                                           UntakenShare share) {
  std::vector<const contracts::Bundle*> done;
  std::size_t bytes = 0;
  std::size_t untaken = 0;
  // A finished slot's result is not written again: read under the lock once, it stays as seen.
  std::lock_guard lock(mutex_);
  for (const Slot& slot : slots_) {
    if (slot.state == SlotState::Taken) continue;
    const std::size_t at = untaken++;
    if (at >= share.first + share.count) break;
    if (slot.state != SlotState::Done || !*slot.result) continue;
    // The bytes are counted from the first untaken download, as untaken_finish counts them.
    for (const std::string& file : (*slot.result)->file_bytes()) bytes += file.size();
    if (bytes > byte_limit) break;
    if (at >= share.first) done.push_back(&**slot.result);
  }
  return done;
}

void RevisionDownloads::downloads_run() {
  // The sync thread, which takes each download in its turn, is the one the run waits on.
  platform::current_thread_yield_to_wakers();
  ThreadReads reads(*state_);
  std::unique_lock lock(mutex_);
  while (!stopped_.load()) {
    while (next_ < slots_.size() && slots_[next_].state != SlotState::Waiting) ++next_;
    if (next_ == slots_.size()) return;
    Slot& slot = slots_[next_++];
    slot.state = SlotState::Running;
    lock.unlock();
    auto downloaded =
        bundle_download(reads, state_->guard, slot.wanted.skill_id, slot.wanted.revision_id, {});
    lock.lock();
    slot.result = std::move(downloaded);
    slot.state = SlotState::Done;
    finished_.notify_all();
  }
}

std::optional<Result<contracts::Bundle, SyncError>> RevisionDownloads::download_take(
    SyncContext& context, std::string_view skill_id, std::string_view revision_id) {
  std::unique_lock lock(mutex_);
  // Answers after the stop may be the stop's Paused.
  if (stopped_.load()) return std::nullopt;
  const auto found = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& slot) {
    return slot.wanted.skill_id == skill_id && slot.wanted.revision_id == revision_id;
  });
  if (found == slots_.end() || found->state == SlotState::Taken) return std::nullopt;
  if (found->state == SlotState::Waiting) {
    // Not started yet: the step downloads it itself, and no thread starts it.
    found->state = SlotState::Taken;
    return std::nullopt;
  }
  finished_.wait(lock, [&] { return found->state == SlotState::Done; });
  found->state = SlotState::Taken;
  Result<contracts::Bundle, SyncError> result = std::move(*found->result);
  found->result.reset();
  lock.unlock();
  if (!result && result.error().kind() == SyncError::Kind::SignInRequired) {
    if (auto recorded = sign_in_refusal_record(context); !recorded) {
      return Result<contracts::Bundle, SyncError>(unexpected(std::move(recorded).error()));
    }
  }
  return result;
}

bool manifests_equal(const ConflictManifests& review) {
  return review.local &&
         contracts::manifest_digest(*review.local) == contracts::manifest_digest(review.candidate);
}

bool manifests_equal_or_account(const ConflictManifests& review) {
  if (!review.local) return false;
  const std::string local = contracts::manifest_digest(*review.local);
  return local == contracts::manifest_digest(review.candidate) ||
         local == contracts::manifest_digest(review.account);
}

}  // namespace kestrom::core
