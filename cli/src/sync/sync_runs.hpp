// Runs of the sync cycle that one request of the person stands for.
#pragma once

#include "host/host_client.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::cli {

// `sync.once`, and again at once while the host says a budget of the run stopped it with work
// left and each run moved that work on; on a terminal each further run is announced on standard
// error ("sent 240 of 1,000 skills"). The status snapshot of the last run, with its account
// skills (`sync.cloud`) held as they came: a view that shows no row never reads them.
Result<ReplyWithHeldLists, core::LibraryError> sync_once_until_done(HostClient& client);

}  // namespace kestrom::cli
