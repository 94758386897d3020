// Preloaded into the shell by the smoke test: the tray library's lookup of the session bus answers
// only after its watch of the panel's watcher has reported (the watcher there, or not). A busy
// computer gives that order at times, and then the library never registers its item by itself; here
// every run gets it. Nothing else changes: lookups and watches of other callers pass through
// untouched.
#include <dlfcn.h>
#include <gio/gio.h>

#include <cstring>
#include <vector>

namespace {

bool from_tray_library(const void* code) {
  Dl_info info;
  return code != nullptr && dladdr(code, &info) != 0 && info.dli_fname != nullptr &&
         std::strstr(info.dli_fname, "appindicator") != nullptr;
}

template <typename Function>
Function next_definition(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

struct HeldLookup {
  GAsyncReadyCallback callback = nullptr;
  gpointer data = nullptr;
  GAsyncResult* result = nullptr;
};

// Both run on the main loop, so they need no lock.
std::vector<HeldLookup*> held_lookups;
bool watcher_reported = false;

void held_lookups_answer() {
  for (HeldLookup* held : held_lookups) {
    held->callback(nullptr, held->result, held->data);
    g_object_unref(held->result);
    delete held;
  }
  held_lookups.clear();
}

struct WrappedWatch {
  GBusNameAppearedCallback appeared = nullptr;
  GBusNameVanishedCallback vanished = nullptr;
  gpointer data = nullptr;
  GDestroyNotify data_free = nullptr;
};

}  // namespace

extern "C" void g_bus_get(GBusType bus_type, GCancellable* cancellable,
                          GAsyncReadyCallback callback, gpointer data) {
  static const auto next = next_definition<decltype(&g_bus_get)>("g_bus_get");
  if (!from_tray_library(reinterpret_cast<const void*>(callback))) {
    next(bus_type, cancellable, callback, data);
    return;
  }
  next(
      bus_type, cancellable,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* held = static_cast<HeldLookup*>(data);
        held->result = G_ASYNC_RESULT(g_object_ref(result));
        held_lookups.push_back(held);
        if (watcher_reported) held_lookups_answer();
      },
      new HeldLookup{callback, data, nullptr});
}

extern "C" guint g_bus_watch_name(GBusType bus_type, const gchar* name, GBusNameWatcherFlags flags,
                                  GBusNameAppearedCallback appeared,
                                  GBusNameVanishedCallback vanished, gpointer data,
                                  GDestroyNotify data_free) {
  static const auto next = next_definition<decltype(&g_bus_watch_name)>("g_bus_watch_name");
  if (!from_tray_library(reinterpret_cast<const void*>(appeared))) {
    return next(bus_type, name, flags, appeared, vanished, data, data_free);
  }
  return next(
      bus_type, name, flags,
      [](GDBusConnection* bus, const gchar* name, const gchar* owner, gpointer data) {
        auto* watch = static_cast<WrappedWatch*>(data);
        watch->appeared(bus, name, owner, watch->data);
        watcher_reported = true;
        held_lookups_answer();
      },
      [](GDBusConnection* bus, const gchar* name, gpointer data) {
        auto* watch = static_cast<WrappedWatch*>(data);
        if (watch->vanished != nullptr) watch->vanished(bus, name, watch->data);
        watcher_reported = true;
        held_lookups_answer();
      },
      new WrappedWatch{appeared, vanished, data, data_free},
      [](gpointer data) {
        auto* watch = static_cast<WrappedWatch*>(data);
        if (watch->data_free != nullptr) watch->data_free(watch->data);
        delete watch;
      });
}
