// The kestrom command line.
#pragma once

#include "kestrom/cli/entry.hpp"
