// Loads asked for ahead of a walk over a value tree.
//
// The blocks of a tree (each container's entries, each long string's text) lie apart on the
// heap, and a walk that reaches them one after the other waits for each in turn. Asking for
// them a few steps ahead lets the loads overlap; asking is only a hint and changes nothing.
#pragma once

#include <cstddef>

#include "kestrom/contracts/json/value.hpp"

namespace kestrom::contracts::json::prefetch {

// How many elements of an array ahead their blocks are asked for.
inline constexpr std::size_t kAhead = 2;

// The size of a cache line, the unit a load is asked for in.
inline constexpr std::size_t kLine = 64;

inline void ask(const void* at) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(at);
#else
  (void)at;
#endif
}

// For memory about to be written rather than read.
inline void ask_for_writing(const void* at) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(at, 1);
#else
  (void)at;
#endif
}

// Every line of the `bytes` from `at`, for reading or for writing.
inline void lines(const void* at, std::size_t bytes) {
  const char* from = static_cast<const char*>(at);
  for (std::size_t offset = 0; offset < bytes; offset += kLine) ask(from + offset);
}
inline void lines_for_writing(const void* at, std::size_t bytes) {
  const char* from = static_cast<const char*>(at);
  for (std::size_t offset = 0; offset < bytes; offset += kLine) ask_for_writing(from + offset);
}

// The block of an array's or an object's entries.
inline void entries(const Value& v) {
  if (v.is_array()) {
    ask(v.as_array().data());
  } else if (v.is_object()) {
    ask(v.as_object().data());
  }
}

// The block of the entries, or the text of a string.
inline void held(const Value& v) {
  if (v.is_string()) {
    ask(v.as_string().data());
  } else {
    entries(v);
  }
}

}  // namespace kestrom::contracts::json::prefetch
