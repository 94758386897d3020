/*
 * Turns a tray click or a monitor's bounds into the popover's top-left corner, and decides whether
 * a click hides, ignores or opens it. A click becomes an anchor in tray_icon_anchor;
 * popover_place_position picks the monitor under that anchor, and place_on_monitor centres the
 * window on it and keeps it inside. The default corner goes through the same last step with a
 * made-up icon. Sums run in 64 bits and are clamped to 32 bits at the end. Only PopoverFocusGuard
 * holds state, behind its locks.
 */
#include "shell/placement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrom::desktop::shell {
namespace {

// Signed on return, so that subtracting it from a small x gives a negative number instead of
// wrapping.
std::int64_t floor_half(std::uint32_t value) { return static_cast<std::int64_t>(value / 2); }

// std::clamp with a lower bound that wins when the range is empty (a window larger than the
// monitor sits at the margin).
std::int64_t limit(std::int64_t value, std::int64_t low, std::int64_t high) {
  return std::max(low, std::min(value, std::max(low, high)));
}

std::int32_t to_i32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Drops the fraction: 344 at scale 1.1 is 378.4 and gives 378. The bounds come first because
// casting an out-of-range double is undefined.
std::uint32_t truncate_to_u32(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  if (value >= 4294967295.0) return 0xffffffffu;
  return static_cast<std::uint32_t>(value);
}

// On a 1920x1080 monitor at 0,0 with a 344x540 window, an icon at x 1800, y 0, height 24 asks for
// x 1628, which is cut to 1568 (1920 - 344 - 8); y becomes 0 + 24 + 8 = 32.
Point place_on_monitor(const Rect& m, std::int64_t x, std::int64_t y, std::int64_t icon_height,
                       const Size& window) {
  const std::int64_t w = window.width;
  const std::int64_t h = window.height;
  const std::int64_t px = limit(x - floor_half(window.width), std::int64_t{m.x} + kPopoverMargin,
                                std::int64_t{m.x} + m.width - w - kPopoverMargin);
  // A tray in the upper half of the monitor is a bar at the top: the popover hangs below it.
  const bool icon_in_upper_half = y < std::int64_t{m.y} + m.height / 2;
  const std::int64_t below_or_above =
      icon_in_upper_half ? y + icon_height + kPopoverMargin : y - h - kPopoverMargin;
  const std::int64_t py = limit(below_or_above, std::int64_t{m.y} + kPopoverMargin,
                                std::int64_t{m.y} + m.height - h - kPopoverMargin);
  return {to_i32(px), to_i32(py)};
}

}  // namespace

// The right and bottom edges are outside, so a point on the seam of two adjoining monitors belongs
// to just one.
bool Rect::contains(std::int32_t px, std::int32_t py) const {
  return x <= px && std::int64_t{px} < std::int64_t{x} + width && y <= py &&
         std::int64_t{py} < std::int64_t{y} + height;
}

std::int32_t round_to_i32(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  // Compared before the cast, since converting a double that does not fit is undefined.
  if (rounded <= std::numeric_limits<std::int32_t>::min()) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (rounded >= std::numeric_limits<std::int32_t>::max()) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(rounded);
}

std::uint32_t round_to_u32(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded <= 0) return 0;
  if (rounded >= 4294967295.0) return 0xffffffffu;
  return static_cast<std::uint32_t>(rounded);
}

Point popover_place_position(const PlacementFacts& facts, std::int32_t x, std::int32_t y,
                             std::uint32_t icon_height) {
  const double scale = facts.scale.value_or(1.0);
  const Size window =
      facts.window_size.value_or(Size{truncate_to_u32(kFallbackWindowWidth * scale),
                                      truncate_to_u32(kFallbackWindowHeight * scale)});
  std::optional<Rect> monitor;
  if (facts.monitors) {
    // The first match wins, which matters when mirrored monitors overlap.
    for (const Rect& candidate : *facts.monitors) {
      // The full bounds, not the work area: the icon sits on the panel, outside the work area.
      if (candidate.contains(x, y)) {
        monitor = candidate;
        break;
      }
    }
  }
  if (!monitor) monitor = facts.primary;
  // With no monitor known there is nothing to clamp against: the popover is centred below the
  // point, wherever that falls.
  if (!monitor) {
    return {to_i32(std::int64_t{x} - floor_half(window.width)),
            to_i32(std::int64_t{y} + icon_height + kPopoverMargin)};
  }
  return place_on_monitor(*monitor, x, y, icon_height, window);
}

std::optional<Point> popover_place_default_position(const CurrentMonitor& current,
                                                    const std::optional<Rect>& primary,
                                                    const std::optional<Size>& window_size) {
  Rect monitor;
  switch (current.answer) {
    case CurrentMonitor::Answer::On:
      monitor = current.bounds;
      break;
    case CurrentMonitor::Answer::None:
      return std::nullopt;
    // A failed query may still use the primary monitor, while a definite None leaves the window
    // where it is.
    case CurrentMonitor::Answer::QueryFailed:
      if (!primary) return std::nullopt;
      monitor = *primary;
      break;
  }
  // Not scaled, unlike the fallback next to an icon.
  const Size window = window_size.value_or(Size{kFallbackWindowWidth, kFallbackWindowHeight});
  // For 1920x1080 the made-up icon is at 1872,1032, in the lower half, so the default window lands
  // at 1568,484.
  return place_on_monitor(monitor, std::int64_t{monitor.x} + monitor.width - kCornerInset,
                          std::int64_t{monitor.y} + monitor.height - kCornerInset,
                          kAssumedIconHeight, window);
}

AnchorAtTrayIcon tray_icon_anchor(const TrayIconClick& click, std::optional<double> scale_read) {
  const double scale = scale_read.value_or(1.0);
  // Applies to the icon's rectangle alone; the pointer is physical already. A logical x of 900 and
  // width of 24 at scale 2 give 1800 and 48, so the anchor's x is 1824.
  const double factor = click.units == IconUnits::Logical ? scale : 1.0;
  const std::int32_t left = round_to_i32(click.icon_x * factor);
  const std::int32_t top = round_to_i32(click.icon_y * factor);
  const std::uint32_t width = round_to_u32(click.icon_width * factor);
  const std::uint32_t height = round_to_u32(click.icon_height * factor);
  AnchorAtTrayIcon anchor;
  anchor.x = width != 0 ? to_i32(std::int64_t{left} + width / 2) : round_to_i32(click.pointer_x);
  // Each axis falls back to the pointer by itself, so an icon with a width but no height still
  // gives its centre for x.
  if (height != 0) {
    anchor.y = top;
    anchor.icon_height = height;
  } else {
    anchor.y = round_to_i32(click.pointer_y);
    anchor.icon_height = kAssumedIconHeight;
  }
  return anchor;
}

TrayClick tray_click_decide(bool popover_visible, bool popover_recently_hidden) {
  if (popover_visible) return TrayClick::Hide;
  if (popover_recently_hidden) return TrayClick::Ignore;
  return TrayClick::Open;
}

void PopoverFocusGuard::mark_hidden(Clock::time_point now) {
  const std::lock_guard guard(hidden_lock_);
  hidden_at_ = now;
}

bool PopoverFocusGuard::recently_hidden(Clock::time_point now) {
  const std::lock_guard guard(hidden_lock_);
  // Before the first hide there is no time stored, and the answer is false.
  return hidden_at_ && now - *hidden_at_ < kReopenSuppression;
}

void PopoverFocusGuard::anchor_set(const PopoverAnchor& anchor) {
  const std::lock_guard guard(anchor_lock_);
  anchor_ = anchor;
}

PopoverAnchor PopoverFocusGuard::anchor() {
  const std::lock_guard guard(anchor_lock_);
  return anchor_;
}

}  // namespace kestrom::desktop::shell
