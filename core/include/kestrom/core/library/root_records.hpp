// The records that listings and registrations of library roots return.
#pragma once

#include <string>
#include <string_view>

namespace kestrom::core {

inline constexpr std::string_view kRootKindLibrary = "library";
inline constexpr std::string_view kRootKindManaged = "managed";

// How a recorded root looks now.
struct RootStatus {
  enum class Kind { Ok, Missing, Replaced, Unsupported };
  Kind kind = Kind::Ok;
  std::string refusal;  // the location's refusal text, for Unsupported only

  static RootStatus ok() { return {Kind::Ok, {}}; }
  static RootStatus missing() { return {Kind::Missing, {}}; }
  static RootStatus replaced() { return {Kind::Replaced, {}}; }
  static RootStatus unsupported(std::string refusal) {
    return {Kind::Unsupported, std::move(refusal)};
  }
  friend bool operator==(const RootStatus&, const RootStatus&) = default;
};

// "ok", "missing", "replaced" or "unsupported: " and the refusal text, as clients show it.
std::string root_status_text(const RootStatus& status);

struct RootRecord {
  std::string root_id;
  std::string path;  // the recorded path (listing) or the opened folder's path (registration)
  RootStatus status;
  bool managed = false;  // kind "managed", or an active placement holds the path

  friend bool operator==(const RootRecord&, const RootRecord&) = default;
};

// What a person reviews before a replaced folder is accepted for a root. Handing the two
// identity texts back to root_replacement_accept proves nothing changed in between.
struct RootReplacementReview {
  std::string path;
  std::string recorded_identity;
  std::string current_identity;

  friend bool operator==(const RootReplacementReview&, const RootReplacementReview&) = default;
};

// True when one absolute path is a component-wise prefix of the other (equal paths included):
// "/a/b" overlaps "/a/b/c" but not "/a/bc".
bool paths_overlap(std::string_view a, std::string_view b);

}  // namespace kestrom::core
