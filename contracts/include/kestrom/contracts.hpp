// The whole public interface of the contracts library.
#pragma once

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/bundle_error.hpp"
#include "kestrom/contracts/bundle_limits.hpp"
#include "kestrom/contracts/clock.hpp"
#include "kestrom/contracts/json.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/merge.hpp"
#include "kestrom/contracts/path_rules.hpp"
#include "kestrom/contracts/product.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "kestrom/contracts/source_link.hpp"
#include "kestrom/contracts/validators.hpp"
