// The application shell on GTK 3 and WebKit2GTK: the tray icon (Ayatana AppIndicator, or a
// GtkStatusIcon where no indicator host runs), the popover window `main` with the page served
// from the embedded assets, the page's calls to the sixteen commands, and the update checks.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrom::desktop::shell {

// What a test driving the running shell can reach, on the main thread.
class ShellProbe {
 public:
  virtual ~ShellProbe() = default;
  // The names the invoke handler was registered with.
  virtual std::vector<std::string> commands_registered() = 0;
  // Runs the body of an async function in the page; `done` gets its result as JSON text, or
  // "error: <message>".
  virtual void page_run(const std::string& body, std::function<void(std::string)> done) = 0;
  // A PNG of the web view as shown; `done` tells whether it was written.
  virtual void screenshot_save(const std::string& path, std::function<void(bool)> done) = 0;
  // The popover's size in logical pixels.
  virtual std::pair<int, int> popover_size() = 0;
  // The popover's X window, 0 when it has none: a test asks the X server itself where it is.
  virtual unsigned long popover_native_window() = 0;
  virtual void popover_show() = 0;
  // The tray menu's texts in order ("" for the separator), and one item activated by its id.
  virtual std::vector<std::string> tray_menu_labels() = 0;
  virtual void tray_menu_activate(const std::string& id) = 0;
  // Where the shown popover is, in logical pixels; none while it is hidden.
  virtual std::optional<std::pair<int, int>> popover_position() = 0;
};

struct ShellOptions {
  // Called once the page has finished loading.
  std::function<void(ShellProbe&)> page_loaded;
};

// The program: the event loop until the application exits, then the exit status. Without a
// display the program runs headless (events and the tooltip on standard output).
int desktop_run(const ShellOptions& options);

}  // namespace kestrom::desktop::shell
