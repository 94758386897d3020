// The whole public interface of the core engine.
#pragma once

#include "kestrom/core/agents.hpp"
#include "kestrom/core/install.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/setup.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/snapshots.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/core/sync_error.hpp"
