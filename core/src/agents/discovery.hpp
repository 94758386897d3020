// The discovery operations live in the agents facade.
#pragma once

#include "kestrom/core/agents.hpp"
