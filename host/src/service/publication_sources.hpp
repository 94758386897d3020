// The source readings of hosted.source: each sourceToken stands for one verified revision for
// 600 seconds of the host's monotonic clock and serves any number of draft saves and reviews.
// The table lives only in this process, under the engine lock.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>

#include "kestrom/core/publish.hpp"

namespace kestrom::host {

inline constexpr std::chrono::seconds kSourceLifetime{600};

// A reading with what the host found in it.
struct PublicationSource {
  core::SourceReview source;
  // The sensitive-content scan found something the person must confirm before a review.
  bool has_sensitive_findings = false;
};

class PublicationSourceTable {
 public:
  // Drops every reading aged 600 whole seconds or more, then stores this one.
  void source_insert(std::string token, PublicationSource source,
                     std::chrono::steady_clock::time_point now);
  // A copy of the reading, left in place; none when unknown or older than 599 whole seconds.
  std::optional<PublicationSource> source_lookup(std::string_view token,
                                                 std::chrono::steady_clock::time_point now) const;
  // The engine is handed over: no reading of it may be used again.
  void source_clear_all() { sources_.clear(); }
  std::size_t size() const { return sources_.size(); }

 private:
  struct Entry {
    PublicationSource source;
    std::chrono::steady_clock::time_point issued;
  };
  std::unordered_map<std::string, Entry> sources_;
};

}  // namespace kestrom::host
