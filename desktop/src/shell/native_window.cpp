/*
 * Finds the X window id of a widget, giving 0 when there is no GDK window or it isn't X11.
 */
#include "shell/native_window.hpp"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace kestrom::desktop::shell {

unsigned long x11_window_of(GtkWidget* widget) {
#ifdef GDK_WINDOWING_X11
  GdkWindow* surface = gtk_widget_get_window(widget);
  if (surface != nullptr && GDK_IS_X11_WINDOW(surface)) return gdk_x11_window_get_xid(surface);
#endif
  return 0;
}

}  // namespace kestrom::desktop::shell
