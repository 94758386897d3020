// The format tag and the limits of a skill bundle. They are part of the bundle format: stored
// snapshots, the hosted service and every peer rely on them, so they change only with the format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrom::contracts {

// Every manifest is of this format; the reader refuses any other tag and the writer writes it.
inline constexpr std::string_view kManifestFormat = "kestrom.bundle.v1";

inline constexpr std::size_t kMaxBundleFiles = 256;
inline constexpr std::size_t kMaxPathBytes = 240;
inline constexpr std::size_t kMaxPathComponents = 8;
inline constexpr std::size_t kMaxComponentBytes = 64;
inline constexpr std::uint64_t kMaxFileBytes = 4'194'304;     // 4 MiB
inline constexpr std::uint64_t kMaxSkillMdBytes = 262'144;    // 256 KiB
inline constexpr std::uint64_t kMaxBundleBytes = 16'777'216;  // 16 MiB
inline constexpr std::size_t kMaxCanonicalManifestBytes = 65'536;
inline constexpr std::size_t kSha256HexLength = 64;

// The root file every bundle must hold.
inline constexpr std::string_view kSkillMdPath = "SKILL.md";

}  // namespace kestrom::contracts
