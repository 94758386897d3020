// The floor under the desktop's idle memory: a hidden GTK window holding one WebKit view with a
// one-line page, drawn as the desktop draws (no hardware acceleration), and nothing else. What
// kestrom-desktop holds above this is its own; what this holds is WebKit's, GTK's and Mesa's.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 344, 540);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  g_object_unref(context);
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  // Realized and hidden, as the desktop's popover is while it idles.
  gtk_widget_realize(window);
  webkit_web_view_load_html(view, "<!doctype html><p>kestrom</p>", "about:blank");
  g_unix_signal_add(
      SIGTERM, [](gpointer) -> gboolean { return gtk_main_quit(), G_SOURCE_REMOVE; }, nullptr);
  gtk_main();
  return 0;
}
