// The application's whole configuration, compiled in: identity, the one window, the page's
// security policy, the origin its assets are served from, and where updates are looked for.
// Nothing reads a configuration file at run time.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/texts.hpp"
#include "kestrom/contracts/product.hpp"

namespace kestrom::desktop::shell::config {

inline constexpr std::string_view kIdentifier = "kestromai.desktop";
inline constexpr std::string_view kProductName = "Kestrom";
// The running version the updater compares an offer with.
inline constexpr std::string_view kVersion = desktop::texts::kClientVersion;
inline constexpr std::string_view kPackageName = "kestrom-desktop";
inline constexpr std::string_view kDescription = "Kestrom tray app for Windows, macOS, and Linux";

// The window `main`: created hidden, borderless, above the others, without a taskbar button,
// not resizable by the person; 344 × 540 logical pixels until the page asks for its height.
struct WindowSettings {
  std::string_view label;
  std::string_view url;
  std::string_view title;
  double width;
  double height;
  bool resizable;
  bool visible;
  bool decorations;
  bool always_on_top;
  bool skip_taskbar;
  bool focus;
};
inline constexpr WindowSettings kMainWindow{"main", "index.html", "Kestrom", 344.0, 540.0, false,
                                            false,  false,        true,      true,  true};

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "font-src 'self' data:";
static_assert(kContentSecurityPolicy.size() == 97);

// The page's own origin: a scheme of ours that only the embedded assets answer.
inline constexpr std::string_view kAssetScheme = "kestrom";
inline constexpr std::string_view kAppOrigin = "kestrom://localhost";

// The updater's two settings: the manifest's address and the key its signatures verify with.
inline constexpr std::string_view kUpdateEndpoint = product::kDesktopUpdateManifestUrl;
inline constexpr std::string_view kUpdatePublicKey = product::kDesktopUpdatePublicKey;

}  // namespace kestrom::desktop::shell::config
