// The Codex config.toml operations live in the agents facade.
#pragma once

#include "kestrom/core/agents.hpp"
