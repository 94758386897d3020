// The whole public interface of the contracts library.
#pragma once

#include "kestrom/contracts/clock.hpp"
#include "kestrom/contracts/json.hpp"
#include "kestrom/contracts/product.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/sha256.hpp"
