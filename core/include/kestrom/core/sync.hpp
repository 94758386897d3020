// The sync engine: what the other areas, the host and the command line call of it.
//
//   SyncError         the one error type of sync, with its codes and texts (sync_error.hpp)
#pragma once

#include "kestrom/core/sync_error.hpp"
