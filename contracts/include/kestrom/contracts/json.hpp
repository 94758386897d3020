// The JSON toolkit: values, the strict gate of hosted answers, declarative records and writers.
// Start with record.hpp, which says how to declare a record.
#pragma once

#include "kestrom/contracts/json/error.hpp"
#include "kestrom/contracts/json/extra_kinds.hpp"
#include "kestrom/contracts/json/reader.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/strict.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/json/writer.hpp"
