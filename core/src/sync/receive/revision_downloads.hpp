// The downloads of several revisions at once, for a step that will place them one after another
// (the placements of one sync run). The threads only download and check; the sync thread takes
// each result when its step reaches that revision, in the step's own order, and alone records
// what a result means (a refused sign-in included).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync_error.hpp"
#include "sync/service_threads.hpp"

namespace kestrom::core {

struct WantedRevision {
  std::string skill_id;
  std::string revision_id;
};

// Starts its threads at construction, each taking the next revision not yet started, so the
// downloads begin in the order given; the destructor stops and joins them. At most the context's
// `download_threads` run. A revision found in `ahead` (downloaded by the run before, under the
// same generation) is not downloaded again. No thread starts when fewer than two revisions are left
// to download or two threads allowed, or when the context could not send now: then every take of
// those finds nothing and the step downloads for itself.
class RevisionDownloads {
 public:
  RevisionDownloads(SyncContext& context, const GenerationGuard& guard,
                    std::vector<WantedRevision> wanted, std::vector<DownloadedAhead> ahead);
  ~RevisionDownloads();
  RevisionDownloads(const RevisionDownloads&) = delete;
  RevisionDownloads& operator=(const RevisionDownloads&) = delete;

  // The download of this revision, waited for; none when it was not wanted or is taken already.
  // A SignInRequired is recorded as service_send records it, before it is returned.
  std::optional<Result<contracts::Bundle, SyncError>> download_take(SyncContext& context,
                                                                    std::string_view skill_id,
                                                                    std::string_view revision_id);
  // The downloads not yet started are not started; those under way end at their next request.
  void remaining_stop();
  // Waits for every download to end, and gives those that succeeded and were not taken, as many
  // as `byte_limit` holds, in the order given.
  std::vector<DownloadedAhead> untaken_finish(std::size_t byte_limit);
  // Without waiting: the bundles of the downloads that have already succeeded and were not taken,
  // in the order given and as many as `byte_limit` holds (what untaken_finish would give of
  // them), of one share of the untaken downloads: those numbered from `first`, `count` of them,
  // done or not, in the order given (the next run's share, or the run's after it). They stay in
  // place until untaken_finish, which the caller makes only afterwards.
  struct UntakenShare {
    std::size_t first = 0;
    std::size_t count = 0;
  };
  std::vector<const contracts::Bundle*> untaken_done_peek(std::size_t byte_limit,
                                                          UntakenShare share);

 private:
  enum class SlotState : std::uint8_t { Waiting, Running, Done, Taken };
  struct Slot {
    WantedRevision wanted;
    SlotState state = SlotState::Waiting;
    std::optional<Result<contracts::Bundle, SyncError>> result;
  };

  void downloads_run();

  std::vector<Slot> slots_;
  std::atomic<bool> stopped_{false};
  std::optional<ThreadRequestState> state_;
  std::mutex mutex_;
  std::condition_variable finished_;
  std::size_t next_ = 0;  // no slot before it is Waiting; under mutex_ like the slots' states
  std::vector<std::thread> threads_;
};

}  // namespace kestrom::core
