// The snapshot store: every reviewed or received bundle kept once, addressed by its bundle hash.
// The bytes live in `snapshots/<hash>/0..n-1` inside the engine state directory (numbered by
// manifest position, mode 0644: flags live in the manifest), the canonical manifest in one row of
// the `snapshots` table. The folder is always complete before its row exists.
#pragma once

#include <string_view>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/platform/workers.hpp"

namespace kestrom::core {

class EngineState;

// Makes sure the bundle is stored under manifest_digest of its manifest. A stored bundle that
// still loads costs one query and one load and writes nothing; a damaged one, or a folder left
// without its row, is rewritten from the given bytes.
Result<void, LibraryError> snapshot_store(EngineState& state, const contracts::Bundle& bundle);
// snapshot_store with the files written and proven on the caller's threads.
Result<void, LibraryError> snapshot_store(EngineState& state, const contracts::Bundle& bundle,
                                          platform::WorkerPool& workers);

// The stored bundle of `bundle_hash`, proven against it: the stored manifest must hash to
// `bundle_hash`, and every file is read with its manifest size as the cap and proven by its
// size and SHA-256.
Result<contracts::Bundle, LibraryError> snapshot_load(EngineState& state,
                                                      std::string_view bundle_hash);
// snapshot_load with the files proven on the caller's threads.
Result<contracts::Bundle, LibraryError> snapshot_load(EngineState& state,
                                                      std::string_view bundle_hash,
                                                      platform::WorkerPool& workers);

// Only the stored manifest, validated and proven to hash to `bundle_hash`; no file is read.
Result<contracts::ValidatedManifest, LibraryError> snapshot_manifest_read(
    EngineState& state, std::string_view bundle_hash);

}  // namespace kestrom::core
