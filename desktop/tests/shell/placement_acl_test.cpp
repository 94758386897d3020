// Placement next to the tray icon and in the default corner, the anchor taken from a click, the
// reopen guard, and the page's permissions.
#include <gtest/gtest.h>

#include "core/commands.hpp"
#include "shell/acl.hpp"
#include "shell/placement.hpp"

namespace kestrom::desktop::shell {
namespace {

using namespace std::chrono_literals;

const Rect kFullHd{0, 0, 1920, 1080};

PlacementFacts facts_on(std::vector<Rect> monitors, std::optional<Rect> primary,
                        std::optional<Size> window = Size{344, 540}) {
  PlacementFacts facts;
  facts.scale = 1.0;
  facts.window_size = window;
  facts.monitors = std::move(monitors);
  facts.primary = primary;
  return facts;
}

TEST(Placement, NextToTheTrayIcon) {
  struct Case {
    const char* name;
    PlacementFacts facts;
    std::int32_t x, y;
    std::uint32_t icon_height;
    Point expected;
  };
  const Rect left_of_primary{-1280, 0, 1280, 1024};
  const Case cases[] = {
      // 1812 - 172 = 1640, limited to 1920 - 344 - 8; above the icon: 1040 - 540 - 8.
      {"taskbar at the bottom", facts_on({kFullHd}, kFullHd), 1812, 1040, 24, {1568, 492}},
      {"taskbar at the top", facts_on({kFullHd}, kFullHd), 1812, 0, 24, {1568, 32}},
      {"second monitor left of the primary",
       facts_on({kFullHd, left_of_primary}, kFullHd),
       -1270,
       1000,
       24,
       {-1272, 452}},
      {"no monitor contains the point: the primary",
       facts_on({kFullHd}, kFullHd),
       5000,
       1040,
       24,
       {1568, 492}},
      {"no monitor at all: unlimited", facts_on({}, std::nullopt), 1812, 1040, 24, {1640, 1072}},
      {"window size unknown: 344 x 540 scaled",
       facts_on({kFullHd}, kFullHd, std::nullopt),
       1812,
       1040,
       24,
       {1568, 492}},
      {"window larger than the monitor sits at the margin",
       facts_on({Rect{0, 0, 300, 400}}, std::nullopt),
       150,
       390,
       24,
       {8, 8}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(popover_place_position(c.facts, c.x, c.y, c.icon_height), c.expected) << c.name;
  }
  PlacementFacts doubled = facts_on({Rect{0, 0, 3840, 2160}}, std::nullopt, std::nullopt);
  doubled.scale = 2.0;
  // 688 x 1080 physical: 3800 - 344 limited to 3840 - 688 - 8; 2100 - 1080 - 8.
  EXPECT_EQ(popover_place_position(doubled, 3800, 2100, 48), (Point{3144, 1012}));
}

TEST(Placement, DefaultCorner) {
  const CurrentMonitor on{CurrentMonitor::Answer::On, kFullHd};
  // 1920 - 48 - 172 limited to 1568; 1080 - 540 - 56.
  EXPECT_EQ(popover_place_default_position(on, std::nullopt, Size{344, 540}), (Point{1568, 484}));
  // Unknown size: 344 x 540 unscaled.
  EXPECT_EQ(popover_place_default_position(on, std::nullopt, std::nullopt), (Point{1568, 484}));
  const CurrentMonitor failed{CurrentMonitor::Answer::QueryFailed, {}};
  EXPECT_EQ(popover_place_default_position(failed, Rect{100, 0, 1920, 1080}, Size{344, 540}),
            (Point{1668, 484}));
  EXPECT_EQ(popover_place_default_position(failed, std::nullopt, Size{344, 540}), std::nullopt);
  const CurrentMonitor none{CurrentMonitor::Answer::None, {}};
  EXPECT_EQ(popover_place_default_position(none, kFullHd, Size{344, 540}), std::nullopt);
  // A monitor under 95 pixels high: the virtual icon is in its upper half, B - 16, then limited.
  const CurrentMonitor flat{CurrentMonitor::Answer::On, Rect{0, 0, 800, 90}};
  EXPECT_EQ(popover_place_default_position(flat, std::nullopt, Size{100, 20}), (Point{692, 62}));
}

TEST(Placement, AnchorFromTheClick) {
  TrayIconClick click;
  click.icon_x = 1800;
  click.icon_y = 1040;
  click.icon_width = 24;
  click.icon_height = 24;
  EXPECT_EQ(tray_icon_anchor(click, 1.0), (AnchorAtTrayIcon{1812, 1040, 24}));
  // Logical pixels are scaled, halves away from zero.
  click.units = IconUnits::Logical;
  click.icon_x = 900.25;
  click.icon_y = 520;
  click.icon_width = 12;
  click.icon_height = 12;
  EXPECT_EQ(tray_icon_anchor(click, 2.0), (AnchorAtTrayIcon{1813, 1040, 24}));
  // A rectangle of size 0: the pointer, with an icon height of 24.
  TrayIconClick empty;
  empty.pointer_x = 1700.5;
  empty.pointer_y = 1050.4;
  EXPECT_EQ(tray_icon_anchor(empty, std::nullopt), (AnchorAtTrayIcon{1701, 1050, 24}));
  EXPECT_EQ(round_to_i32(std::nan("")), 0);
  EXPECT_EQ(round_to_i32(-1e12), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(round_to_u32(-5), 0u);
}

TEST(Placement, TheGuardKeepsTheClosingClickFromReopening) {
  PopoverFocusGuard guard;
  const auto t0 = PopoverFocusGuard::Clock::now();
  EXPECT_FALSE(guard.recently_hidden(t0));
  EXPECT_EQ(guard.anchor(), PopoverAnchor(AnchorUnset{}));
  guard.mark_hidden(t0);
  EXPECT_TRUE(guard.recently_hidden(t0 + 219ms));
  EXPECT_FALSE(guard.recently_hidden(t0 + 220ms));
  EXPECT_FALSE(guard.recently_hidden(t0 + 1s));
  guard.anchor_set(AnchorAtTrayIcon{1812, 1040, 24});
  EXPECT_EQ(guard.anchor(), PopoverAnchor(AnchorAtTrayIcon{1812, 1040, 24}));
  guard.anchor_set(AnchorCorner{});
  EXPECT_EQ(guard.anchor(), PopoverAnchor(AnchorCorner{}));
}

TEST(Placement, ClicksOnTheTrayIconCloseAndReopenThePopover) {
  PopoverFocusGuard guard;
  const auto t0 = PopoverFocusGuard::Clock::now();
  bool visible = true;
  auto click_at = [&](PopoverFocusGuard::Clock::time_point now) {
    const TrayClick what = tray_click_decide(visible, guard.recently_hidden(now));
    if (what == TrayClick::Hide) visible = false;
    if (what == TrayClick::Open) visible = true;
    return what;
  };
  // Open popover, a click on the icon: its press takes the focus (hidden), then the click itself
  // arrives and must not reopen it.
  guard.mark_hidden(t0);
  visible = false;
  EXPECT_EQ(click_at(t0 + 30ms), TrayClick::Ignore);
  EXPECT_FALSE(visible);
  // A second click a second later opens it; a click while it is open closes it.
  EXPECT_EQ(click_at(t0 + 1s), TrayClick::Open);
  EXPECT_EQ(click_at(t0 + 2s), TrayClick::Hide);
  // The button held on the icon: released 220 ms or more after the hide, it opens again.
  guard.mark_hidden(t0 + 3s);
  EXPECT_EQ(click_at(t0 + 3s + 220ms), TrayClick::Open);
}

TEST(Acl, OnlyOurContentInMainGetsTheGrant) {
  const CallerContent ours{true, "main"};
  const CallerContent foreign{false, "main"};
  const CallerContent other_window{true, "other"};
  struct Case {
    CallerContent caller;
    const char* command;
    bool allowed;
  };
  const Case cases[] = {
      {ours, "plugin:event|listen", true},
      {ours, "plugin:event|unlisten", true},
      {ours, "plugin:window|hide", true},
      {ours, "plugin:window|show", false},
      {ours, "plugin:window|set_position", false},
      {ours, "plugin:window|set_size", false},
      {ours, "plugin:window|close", false},
      {ours, "plugin:webview|create_webview_window", false},
      {ours, "plugin:updater|check", false},
      {ours, "plugin:updater|download_and_install", false},
      {ours, "check_for_update", true},
      {other_window, "plugin:event|listen", false},
      {other_window, "load_snapshot", true},
      {foreign, "plugin:event|listen", false},
      {foreign, "load_snapshot", false},
      {foreign, "quit_app", false},
  };
  for (const Case& c : cases) {
    auto result = access_check(c.caller, c.command);
    EXPECT_EQ(result.has_value(), c.allowed) << c.command;
    if (!c.allowed && !result) {
      EXPECT_EQ(result.error(), std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
  // Every one of the program's sixteen commands, with no permission naming it.
  for (const CommandRow& row : desktop_command_table()) {
    EXPECT_TRUE(access_check(ours, row.name).has_value()) << row.name;
  }
}

}  // namespace
}  // namespace kestrom::desktop::shell
