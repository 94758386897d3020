// What every fuzz program shares: the input as text, and a property check that stops the run
// with a readable reason (libFuzzer keeps the input that made it fail).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kestrom::fuzz {

inline std::string_view fuzz_input_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Stops the run when a property does not hold; `detail` is printed beside the reason.
inline void fuzz_require(bool holds, std::string_view reason, std::string_view detail = {}) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %.*s\n%.*s\n", static_cast<int>(reason.size()),
               reason.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace kestrom::fuzz
