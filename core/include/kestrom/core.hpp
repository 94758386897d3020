// The whole public interface of the core engine.
#pragma once

#include "kestrom/core/library_error.hpp"
#include "kestrom/core/manage/executable_flags.hpp"
#include "kestrom/core/manage/root_records.hpp"
#include "kestrom/core/manage/roots.hpp"
#include "kestrom/core/manage/shell_quote.hpp"
#include "kestrom/core/manage/skill_records.hpp"
#include "kestrom/core/manage/skills.hpp"
#include "kestrom/core/snapshots/snapshot_store.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/library_rows.hpp"
#include "kestrom/core/state/managed_placements.hpp"
#include "kestrom/core/state/schema.hpp"
#include "kestrom/core/state/state_probe.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/core/sync_error.hpp"
