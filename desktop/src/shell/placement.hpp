// Where the popover goes: next to the tray icon that was clicked, or in the default corner of
// its monitor, and the guard that keeps a click from reopening the popover it just closed. Pure
// arithmetic over what the shell reports; the GTK side only gathers the facts and moves.
// All positions and sizes are physical pixels, the y axis pointing down.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace kestrom::desktop::shell {

inline constexpr std::int32_t kPopoverMargin = 8;
inline constexpr std::uint32_t kAssumedIconHeight = 24;
inline constexpr std::chrono::milliseconds kReopenSuppression{220};
inline constexpr std::uint32_t kFallbackWindowWidth = 344;
inline constexpr std::uint32_t kFallbackWindowHeight = 540;
// The default corner is a virtual icon this far inside the monitor's bottom-right corner.
inline constexpr std::int32_t kCornerInset = 48;

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};
struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool contains(std::int32_t px, std::int32_t py) const;
};

struct AnchorUnset {
  friend bool operator==(const AnchorUnset&, const AnchorUnset&) = default;
};
struct AnchorCorner {
  friend bool operator==(const AnchorCorner&, const AnchorCorner&) = default;
};
struct AnchorAtTrayIcon {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t icon_height = 0;
  friend bool operator==(const AnchorAtTrayIcon&, const AnchorAtTrayIcon&) = default;
};
using PopoverAnchor = std::variant<AnchorUnset, AnchorCorner, AnchorAtTrayIcon>;

// What the shell could tell about the window and the screen; absent what it could not.
struct PlacementFacts {
  std::optional<double> scale;
  std::optional<Size> window_size;
  // In the shell's order; absent when the list could not be read.
  std::optional<std::vector<Rect>> monitors;
  std::optional<Rect> primary;
};

Point popover_place_position(const PlacementFacts& facts, std::int32_t x, std::int32_t y,
                             std::uint32_t icon_height);

// The monitor the window is on, as the shell answered.
struct CurrentMonitor {
  enum class Answer { On, None, QueryFailed } answer = Answer::QueryFailed;
  Rect bounds;
};
// None when the window is to stay where it is.
std::optional<Point> popover_place_default_position(const CurrentMonitor& current,
                                                    const std::optional<Rect>& primary,
                                                    const std::optional<Size>& window_size);

// How the shell reported the icon's rectangle.
enum class IconUnits { Physical, Logical };
struct TrayIconClick {
  double icon_x = 0;
  double icon_y = 0;
  double icon_width = 0;
  double icon_height = 0;
  IconUnits units = IconUnits::Physical;
  // Physical, with a fraction.
  double pointer_x = 0;
  double pointer_y = 0;
};
AnchorAtTrayIcon tray_icon_anchor(const TrayIconClick& click, std::optional<double> scale);

// Nearest whole number, halves away from zero, clamped; not a number gives 0.
std::int32_t round_to_i32(double value);
std::uint32_t round_to_u32(double value);

// What a left click on the tray icon does: an open popover closes; a click right after the
// focus loss that hid it (its press took the focus) does nothing; otherwise the popover opens.
enum class TrayClick { Hide, Ignore, Open };
TrayClick tray_click_decide(bool popover_visible, bool popover_recently_hidden);

class PopoverFocusGuard {
 public:
  using Clock = std::chrono::steady_clock;
  void mark_hidden(Clock::time_point now);
  // Strictly less than 220 ms since the last focus-loss hide.
  bool recently_hidden(Clock::time_point now);
  void anchor_set(const PopoverAnchor& anchor);
  PopoverAnchor anchor();

 private:
  // Each lock guards its one value and is never held across a window operation.
  std::mutex hidden_lock_;
  std::optional<Clock::time_point> hidden_at_;
  std::mutex anchor_lock_;
  PopoverAnchor anchor_ = AnchorUnset{};
};

}  // namespace kestrom::desktop::shell
