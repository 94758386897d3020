// The pieces of a queued upload that personal sync and group writes share: the queued bundle's
// load, the next step an upload answer allows, and a refusal kept as a receipt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/wire/remote_error.hpp"
#include "kestrom/contracts/wire/upload.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync_error.hpp"
#include "kestrom/platform/workers.hpp"

namespace kestrom::core {

// The stored bundle of a queued hash: RecoveryRequired "queued snapshot {hash}: {error}" when it
// cannot be loaded, "queued snapshot {hash} is damaged" when it hashes otherwise.
Result<contracts::Bundle, SyncError> snapshot_manifest_load(SyncContext& context,
                                                            std::string_view bundle_hash);
// snapshot_manifest_load with the files proven on the caller's threads: a drain loads one bundle
// an upload, and starting and joining a pool for each was a tenth of a load.
Result<contracts::Bundle, SyncError> snapshot_manifest_load(SyncContext& context,
                                                            std::string_view bundle_hash,
                                                            platform::WorkerPool& workers);

// The next step from the lowest missing file (the finalize step when none is missing).
Result<std::uint64_t, SyncError> upload_files_check(const contracts::Upload& upload,
                                                    std::uint64_t lowest_step,
                                                    std::uint64_t finalize_step);

// The error's JSON form, or none when it cannot be written.
std::optional<std::string> remote_error_to_json(const contracts::RemoteError& error);

}  // namespace kestrom::core
