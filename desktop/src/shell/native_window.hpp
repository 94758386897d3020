// The X window behind a GTK widget. Apart from the shell's own file: the X headers define names
// such as None and Status as macros, which must not reach the rest of the shell.
#pragma once

#include <gtk/gtk.h>

namespace kestrom::desktop::shell {

// 0 when the widget has no window yet or the display is not X11.
unsigned long x11_window_of(GtkWidget* widget);

}  // namespace kestrom::desktop::shell
