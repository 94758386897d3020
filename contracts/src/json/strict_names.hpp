// Parts shared by the two readings of the strict gate: the member names of the objects being
// read, and the end of a bare token.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kestrom/contracts/json/strict.hpp"

namespace kestrom::contracts::json::strict_names {

// Objects with more members than this check names through a hash set instead of a scan.
inline constexpr std::size_t kLinearNames = 12;

// Equal names have equal keys: the low 16 bits of the length, the first and the last byte.
inline std::uint32_t name_key(std::string_view name) {
  if (name.empty()) return 0;
  return (static_cast<std::uint32_t>(name.size()) & 0xFFFF) |
         (std::uint32_t{static_cast<unsigned char>(name.front())} << 16) |
         (std::uint32_t{static_cast<unsigned char>(name.back())} << 24);
}

// The member names of the objects being read, innermost last; each object knows where its own
// names start (`first`, the count when it opened) and keeps a word of key bits, zero before its
// first name. `level` tells nested objects' hash sets apart.
class MemberNames {
 public:
  std::size_t count() const { return count_; }

  // Adds `name` to the innermost object and says whether it differs from the object's earlier
  // names. The view must outlive the object.
#if defined(__GNUC__) || defined(__clang__)
  __attribute__((always_inline))
#endif
  bool
  add_is_new(std::size_t level, std::size_t first, std::string_view name, std::uint64_t& key_bits) {
    if (count_ == names_.size()) grow();
    const std::size_t last = count_++;
    // Built from its two halves: a view stored in halves and loaded whole stalls the load.
    names_[last] = std::string_view(name.data(), name.size());
    const std::size_t earlier = last - first;
    if (earlier < kLinearNames) {
      // Names of one object mostly differ in length or in their first or last byte: those sit
      // in one word per name, side by side, so the scan touches neither the text nor the views.
      const std::uint32_t key = name_key(name);
      name_keys_[last] = key;
      // Two bits per key in a word of the object's own: a name whose bits are not both set yet
      // is new without a look at the others (with one bit, a dozen names would meet once).
      const std::uint32_t mixed = key * 0x9E3779B1u;
      const std::uint64_t bits =
          (std::uint64_t{1} << (mixed >> 26)) | (std::uint64_t{1} << ((mixed >> 20) & 63));
      const bool maybe_seen = (key_bits & bits) == bits;
      key_bits |= bits;
      if (!maybe_seen) return true;
      const std::uint32_t* keys = name_keys_.data();
      for (std::size_t i = first; i < last; ++i) {
        if (keys[i] == key && names_[i] == name) return false;
      }
      return true;
    }
    return hashed_is_new(level, first, name);
  }

  // Forgets the names of the innermost object.
  void close(std::size_t level, std::size_t first) {
    if (count_ - first >= kLinearNames) sets_[level].clear();
    count_ = first;
  }

 private:
  // `add_is_new` for an object past its first names: a set of them, filled at the first use.
#if defined(__GNUC__) || defined(__clang__)
  __attribute__((noinline))
#endif
  bool
  hashed_is_new(std::size_t level, std::size_t first, std::string_view name) {
    const std::size_t last = count_ - 1;
    name_keys_[last] = 0;
    auto& set = sets_[level];
    if (last - first == kLinearNames) {
      for (std::size_t i = first; i < last; ++i) set.insert(names_[i]);
    }
    return set.insert(name).second;
  }
  // Room for more names; the arrays only grow, and `count_` says how much of them is in use.
#if defined(__GNUC__) || defined(__clang__)
  __attribute__((noinline))
#endif
  void
  grow() {
    names_.resize(2 * names_.size() + 64);
    name_keys_.resize(names_.size());
  }

  std::size_t count_ = 0;
  std::vector<std::string_view> names_;
  // Beside each name of a small object: its length, first and last byte in one word.
  std::vector<std::uint32_t> name_keys_;
  std::array<std::unordered_set<std::string_view>, kStrictMaxDepth + 2> sets_;
};

// Whether the token that reaches `at` ends there.
inline bool token_ends_at(const char* p, std::size_t n, std::size_t at) {
  if (at == n) return true;
  const char c = p[at];
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == '}' || c == ']';
}

// The length of the literal (true, false or null) the text starts with at `begin`, or 0.
inline std::size_t literal_length(const char* p, std::size_t n, std::size_t begin) {
  const std::size_t left = n - begin;
  if (left >= 5 && std::memcmp(p + begin, "false", 5) == 0) return 5;
  if (left >= 4 &&
      (std::memcmp(p + begin, "true", 4) == 0 || std::memcmp(p + begin, "null", 4) == 0)) {
    return 4;
  }
  return 0;
}

}  // namespace kestrom::contracts::json::strict_names
