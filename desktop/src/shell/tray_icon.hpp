// The tray icon's picture, built into the program.
#pragma once

#include <span>

namespace kestrom::desktop::shell {

std::span<const unsigned char> tray_icon_image();

}  // namespace kestrom::desktop::shell
