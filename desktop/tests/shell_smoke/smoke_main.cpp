// The real shell driven from its own page, for the smoke test: once the page has loaded it shows
// the popover, calls commands through the page's bridge, writes what came back into <out-dir>
// (commands.txt, calls.json, size.txt, popover.png), writes whose copy of the standard library's
// shared count release WebKit's libraries call (shared-count-release.txt), asks the X server
// where the window is after the menu's Open and after each height the page then sets (open.txt,
// height-259.txt, height-595.txt, each "x,y WxH") and quits through the page's quit_app.
//   kestrom_desktop_shell_smoke <out-dir>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <dlfcn.h>
#include <glib.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "shell/gtk_shell.hpp"

namespace {

constexpr const char* kCalls = R"JS(
const shell = window.__KESTROM_SHELL__;
const out = { bridge: typeof shell };
const text = (e) => String(e);
await new Promise((r) => setTimeout(r, 300));
out.snapshot = await shell.invoke("load_snapshot", { includeService: false }).then(
  (s) => ({ hostAvailable: s.hostAvailable, skills: ((s.library || {}).skills || []).length }),
  (e) => ({ error: text(e) }));
out.resize = await shell.invoke("resize_popover", { height: 400 }).then((v) => v, text);
const injected = document.createElement("script");
injected.textContent = "window.__injected = true;";
document.head.appendChild(injected);
out.inlineScriptRan = window.__injected === true;
out.resizeRefused = await shell.invoke("resize_popover", { height: -1 }).then(() => "accepted", text);
out.showRefused = await shell.invoke("plugin:window|show", {}).then(() => "allowed", text);
out.updaterRefused = await shell.invoke("plugin:updater|check", {}).then(() => "allowed", text);
out.notFound = await shell.invoke("Quit_App", {}).then(() => "found", text);
out.listen = await shell.listen("kestrom://updated", () => {}).then((u) => u()).then(() => "ok", text);
// The page draws the snapshot it loaded by itself: the status header and a row per skill.
for (let i = 0; i < 100 && document.querySelectorAll(".skill-row").length < 20; ++i) {
  await new Promise((r) => setTimeout(r, 100));
}
out.skillRows = document.querySelectorAll(".skill-row").length;
out.statusPill = document.querySelector(".status-pill") !== null;
return out;
)JS";

void write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The standard library's out-of-line release of a shared count, of which WebKit's JavaScriptCore
// carries a copy of its own and calls it through the symbol table.
constexpr const char* kSharedCountRelease =
    "_ZNSt16_Sp_counted_baseILN9__gnu_cxx12_Lock_policyE2EE24_M_release_last_use_coldEv";

// Whose copy a library's call to `symbol` takes: "the program" when the program hands out its
// own, else the library's file, or "none".
std::string symbol_owner(const char* symbol) {
  Dl_info found;
  Dl_info program;
  void* address = dlsym(RTLD_DEFAULT, symbol);
  if (address == nullptr || dladdr(address, &found) == 0) return "none";
  if (dladdr(reinterpret_cast<void*>(&symbol_owner), &program) != 0 &&
      found.dli_fbase == program.dli_fbase) {
    return "the program";
  }
  return found.dli_fname != nullptr ? found.dli_fname : "none";
}

// Under the fake panel watcher (which makes indicator.txt before it starts the shell), `then`
// runs once the watcher has read the indicator's menu (indicator.done), or after 30 s: the
// indicator registers on the bus in its own time, which under load comes after the rest of the
// scenario, and a shell that quit first left the watcher nothing to read.
void after_indicator_read(const std::string& out, std::function<void()> then) {
  if (!std::filesystem::exists(out + "/indicator.txt")) {
    then();
    return;
  }
  struct Wait {
    std::string done;
    std::function<void()> then;
    int polls_left;
  };
  g_timeout_add(
      10,
      [](gpointer data) -> gboolean {
        auto* wait = static_cast<Wait*>(data);
        if (!std::filesystem::exists(wait->done) && --wait->polls_left > 0) {
          return G_SOURCE_CONTINUE;
        }
        wait->then();
        delete wait;
        return G_SOURCE_REMOVE;
      },
      new Wait{out + "/indicator.done", std::move(then), 3000});
}

// The window's rectangle as the X server has it, "x,y WxH", asked on a connection of our own so
// that nothing GTK has computed or not yet sent stands in for it.
std::string rectangle_on_server(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr || window == 0) {
    if (display != nullptr) XCloseDisplay(display);
    return "no window";
  }
  Window root = 0;
  Window child = 0;
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  unsigned border = 0;
  unsigned depth = 0;
  std::string out = "no window";
  if (XGetGeometry(display, window, &root, &x, &y, &width, &height, &border, &depth) != 0 &&
      XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child) != 0) {
    out = std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(width) + "x" +
          std::to_string(height);
  }
  XCloseDisplay(display);
  return out;
}

// Waits until the window is `height` high (any height for 0) and has kept one rectangle for
// 200 ms, or 5 s have passed, then writes that rectangle to `path` and goes on with `then`.
void rectangle_write_once_settled(kestrom::desktop::shell::ShellProbe& probe, int height,
                                  std::string path, std::function<void()> then) {
  struct Wait {
    kestrom::desktop::shell::ShellProbe& probe;
    std::string suffix;
    std::string path;
    std::function<void()> then;
    std::string last;
    int same = 0;
    int polls_left = 250;
  };
  g_timeout_add(
      20,
      [](gpointer data) -> gboolean {
        auto* wait = static_cast<Wait*>(data);
        const std::string now = rectangle_on_server(wait->probe.popover_native_window());
        wait->same = now == wait->last ? wait->same + 1 : 0;
        wait->last = now;
        const bool sized = wait->suffix.empty() || now.ends_with(wait->suffix);
        if ((!sized || wait->same < 10) && --wait->polls_left > 0) return G_SOURCE_CONTINUE;
        write(wait->path, now);
        wait->then();
        delete wait;
        return G_SOURCE_REMOVE;
      },
      new Wait{probe, height == 0 ? "" : "x" + std::to_string(height), std::move(path),
               std::move(then), "", 0, 250});
}

// The page asks for each height in turn; the rectangle of each goes to height-<h>.txt.
void heights_measure(kestrom::desktop::shell::ShellProbe& probe, const std::string& out,
                     std::vector<int> heights, std::function<void()> then) {
  if (heights.empty()) {
    then();
    return;
  }
  const int height = heights.front();
  heights.erase(heights.begin());
  probe.page_run(
      "await window.__KESTROM_SHELL__.invoke('resize_popover', { height: " +
          std::to_string(height) + " }); return true;",
      [&probe, out, height, heights, then](std::string) {
        rectangle_write_once_settled(
            probe, height, out + "/height-" + std::to_string(height) + ".txt",
            [&probe, out, heights, then] { heights_measure(probe, out, heights, then); });
      });
}

// The text of the tooltip shown now, or "none": GTK's tooltip window is one of this process's
// own windows, and its label is what the person reads.
std::string tooltip_shown() {
  std::string out = "none";
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it != nullptr; it = it->next) {
    GtkWidget* window = GTK_WIDGET(it->data);
    if (std::string(G_OBJECT_TYPE_NAME(window)) != "GtkTooltipWindow" ||
        !gtk_widget_get_visible(window)) {
      continue;
    }
    std::vector<GtkWidget*> pending = {window};
    while (!pending.empty()) {
      GtkWidget* widget = pending.back();
      pending.pop_back();
      if (GTK_IS_LABEL(widget) && gtk_widget_get_visible(widget)) {
        out = gtk_label_get_text(GTK_LABEL(widget));
      } else if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* c = children; c != nullptr; c = c->next) {
          pending.push_back(GTK_WIDGET(c->data));
        }
        g_list_free(children);
      }
    }
  }
  g_list_free(windows);
  return out;
}

// The pointer moved to a point of the screen, or its left button pressed and released there, as
// a person's mouse does it (the X server's test extension).
void pointer_move(int x, int y) {
  if (Display* display = XOpenDisplay(nullptr)) {
    XTestFakeMotionEvent(display, -1, x, y, 0);
    XCloseDisplay(display);
  }
}
void pointer_click() {
  if (Display* display = XOpenDisplay(nullptr)) {
    XTestFakeButtonEvent(display, 1, True, 0);
    XTestFakeButtonEvent(display, 1, False, 0);
    XCloseDisplay(display);
  }
}

// Polls the tooltip every 50 ms until it reads `wanted` (any text for ""), or 10 s have passed,
// then hands `then` what it reads: a loaded machine shows a tooltip late, never differently.
void tooltip_wait(std::string wanted, std::function<void(std::string)> then) {
  struct Wait {
    std::string wanted;
    std::function<void(std::string)> then;
    int polls_left = 200;
  };
  g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        auto* wait = static_cast<Wait*>(data);
        const std::string now = tooltip_shown();
        const bool seen = wait->wanted.empty() ? now != "none" : now == wait->wanted;
        if (!seen && --wait->polls_left > 0) return G_SOURCE_CONTINUE;
        wait->then(now);
        delete wait;
        return G_SOURCE_REMOVE;
      },
      new Wait{std::move(wanted), std::move(then)});
}

// A skill's row opened, and the centre of its Codex tile with the tile's title.
constexpr const char* kCodexTileFind = R"JS(
const wait = (ms) => new Promise((r) => setTimeout(r, ms));
const row = () => document.querySelector('.skill-row[data-skill-id]');
const id = row().dataset.skillId;
const mine = () => document.querySelector(`.skill-row[data-skill-id="${id}"]`);
if (mine().querySelector('.row-header').getAttribute('aria-expanded') !== 'true') {
  mine().querySelector('.row-header').click();
}
for (let i = 0; i < 100 && !mine().querySelector('.tile[data-agent-id="codex"]'); ++i) await wait(50);
await wait(300);
const tile = mine().querySelector('.tile[data-agent-id="codex"]');
if (!tile) return { error: 'no Codex tile' };
const r = tile.getBoundingClientRect();
window.__codexTile = { id, pressed: tile.getAttribute('aria-pressed') };
return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2), title: tile.title };
)JS";

// The same tile once the switch's answer and the snapshot after it are drawn.
constexpr const char* kCodexTileSwitched = R"JS(
const wait = (ms) => new Promise((r) => setTimeout(r, ms));
const { id, pressed } = window.__codexTile;
const tile = () => document.querySelector(`.skill-row[data-skill-id="${id}"] .tile[data-agent-id="codex"]`);
for (let i = 0; i < 200 && (!tile() || tile().getAttribute('aria-pressed') === pressed || tile().disabled); ++i) {
  await wait(50);
}
return { title: tile() ? tile().title : 'no tile', pressed: tile() ? tile().getAttribute('aria-pressed') : '' };
)JS";

// The pointer rests on a Codex tile until its tooltip shows, clicks it and rests again: what the
// tooltip and the tile's title say before and after goes to tooltip.json.
void tooltip_follow(kestrom::desktop::shell::ShellProbe& probe, const std::string& out,
                    std::function<void()> then) {
  probe.page_run(kCodexTileFind, [&probe, out, then](std::string found) {
    const auto tile = kestrom::desktop::json_parse(found);
    const std::string origin = rectangle_on_server(probe.popover_native_window());
    int ox = 0;
    int oy = 0;
    if (!tile || !tile->find("x") || std::sscanf(origin.c_str(), "%d,%d", &ox, &oy) != 2) {
      write(out + "/tooltip.json", found + " " + origin);
      then();
      return;
    }
    const int x = ox + static_cast<int>(*tile->find("x")->as_u64());
    const int y = oy + static_cast<int>(*tile->find("y")->as_u64());
    const std::string title_before = tile->string_at("title").value_or("");
    pointer_move(x, y);
    tooltip_wait("", [&probe, out, then, title_before](std::string before) {
      pointer_click();
      probe.page_run(kCodexTileSwitched, [out, then, title_before, before](std::string switched) {
        auto after_read = kestrom::desktop::json_parse(switched);
        const std::string title_after =
            after_read ? after_read->string_at("title").value_or("") : "";
        tooltip_wait(title_after,
                     [out, then, title_before, before,
                      after = after_read ? *after_read : kestrom::desktop::Json::string(switched)](
                         std::string tooltip_after) {
                       kestrom::desktop::Json seen = kestrom::desktop::Json::object();
                       seen.set("titleBefore", kestrom::desktop::Json::string(title_before));
                       seen.set("tooltipBefore", kestrom::desktop::Json::string(before));
                       seen.set("after", after);
                       seen.set("tooltipAfter", kestrom::desktop::Json::string(tooltip_after));
                       write(out + "/tooltip.json", kestrom::desktop::json_write(seen));
                       then();
                     });
      });
    });
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: kestrom_desktop_shell_smoke <out-dir>\n";
    return 2;
  }
  const std::string out = argv[1];
  kestrom::desktop::shell::ShellOptions options;
  options.page_loaded = [out](kestrom::desktop::shell::ShellProbe& probe) {
    std::string names;
    for (const auto& name : probe.commands_registered()) names += name + "\n";
    write(out + "/commands.txt", names);
    write(out + "/shared-count-release.txt", symbol_owner(kSharedCountRelease));
    probe.popover_show();
    probe.page_run(kCalls, [out, &probe](std::string calls) {
      write(out + "/calls.json", calls);
      std::string labels;
      for (const auto& label : probe.tray_menu_labels()) labels += label + "\n";
      write(out + "/menu.txt", labels);
      // The menu's Open item: the popover in the default corner, at the height the page asked.
      probe.tray_menu_activate("tray-open");
      const auto [width, height] = probe.popover_size();
      write(out + "/size.txt", std::to_string(width) + "x" + std::to_string(height));
      const auto at = probe.popover_position();
      write(out + "/position.txt",
            at ? std::to_string(at->first) + "," + std::to_string(at->second) : "hidden");
      probe.screenshot_save(out + "/popover.png", [out, &probe](bool) {
        rectangle_write_once_settled(probe, 0, out + "/open.txt", [out, &probe] {
          heights_measure(probe, out, {259, 595}, [out, &probe] {
            tooltip_follow(probe, out, [out, &probe] {
              after_indicator_read(out, [&probe] {
                probe.page_run("window.__KESTROM_SHELL__.invoke('quit_app', {}); return true;",
                               [](std::string) {});
              });
            });
          });
        });
      });
    });
  };
  return kestrom::desktop::shell::desktop_run(options);
}
