// The whole public interface of the core engine.
#pragma once

#include "kestrom/core/library_error.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/library_rows.hpp"
#include "kestrom/core/state/managed_placements.hpp"
#include "kestrom/core/state/partitions.hpp"
#include "kestrom/core/state/schema.hpp"
#include "kestrom/core/state/settings.hpp"
#include "kestrom/core/state/state_probe.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/core/sync_error.hpp"
