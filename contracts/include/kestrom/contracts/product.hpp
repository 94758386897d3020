// Every product constant of kestrom lives here and nowhere else.
#pragma once

#include <string_view>

namespace kestrom::product {

inline constexpr std::string_view kName = "kestrom";
inline constexpr std::string_view kVersion = "0.1.0";
// The target text of this build, reported by --version and doctor.
inline constexpr std::string_view kTarget = "x86_64-unknown-linux-gnu";

// GitHub's web site: the one host whose addresses a skill's source link keeps.
inline constexpr std::string_view kGitHubWebHost = "github.com";

}  // namespace kestrom::product
