// A stand-in for a panel's StatusNotifierWatcher on a private session bus, for the smoke test:
// it owns the watcher's name, starts the command after "--", takes the items that register, reads
// each one's menu through its dbusmenu and writes what it saw into <out-dir>/indicator.txt (the
// item's object path, then one menu label a line, "" for a separator), makes
// <out-dir>/indicator.done once it has read an item (so the shell may quit), and ends with the
// command's exit status.
//   kestrom_desktop_fake_watcher <out-dir> -- command [arguments...]
#include <gio/gio.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

struct Watcher {
  std::string out_file;
  std::string done_file;
  std::vector<std::string> command;
  GDBusConnection* bus = nullptr;
  GMainLoop* loop = nullptr;
  std::vector<std::string> items;
  int exit_status = 1;
};

void append(const Watcher& watcher, const std::string& line) {
  std::ofstream(watcher.out_file, std::ios::app) << line << "\n";
}

// The menu's labels, top level only: a GetLayout answer is (revision, (id, properties, children)).
void menu_read(Watcher& watcher, const std::string& bus_name, const std::string& menu_path) {
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_sync(
      watcher.bus, bus_name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (answer == nullptr) {
    append(watcher, std::string("GetLayout failed: ") + error->message);
    g_clear_error(&error);
    return;
  }
  guint revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(answer, "(u@(ia{sv}av))", &revision, &layout);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    GVariant* properties = g_variant_get_child_value(child, 1);
    const char* label = nullptr;
    g_variant_lookup(properties, "label", "&s", &label);
    append(watcher, label != nullptr ? label : "");
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(answer);
}

// An item registers by its object path (its bus name is the sender) or by its bus name.
void item_register(Watcher& watcher, const std::string& sender, const std::string& service) {
  const bool by_path = !service.empty() && service.front() == '/';
  const std::string bus_name = by_path ? sender : service;
  const std::string path = by_path ? service : "/StatusNotifierItem";
  // An item registers again when it cannot tell that its first call arrived (a slow answer
  // under load); a panel's watcher keeps one record of it, and so does this one.
  if (std::find(watcher.items.begin(), watcher.items.end(), bus_name + path) !=
      watcher.items.end()) {
    return;
  }
  watcher.items.push_back(bus_name + path);
  append(watcher, path);
  g_dbus_connection_emit_signal(watcher.bus, nullptr, kWatcherPath, kWatcherName,
                                "StatusNotifierItemRegistered",
                                g_variant_new("(s)", watcher.items.back().c_str()), nullptr);
  GError* error = nullptr;
  GVariant* menu = g_dbus_connection_call_sync(
      watcher.bus, bus_name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (menu == nullptr) {
    append(watcher, std::string("no Menu property: ") + error->message);
    g_clear_error(&error);
    return;
  }
  GVariant* value = nullptr;
  g_variant_get(menu, "(v)", &value);
  menu_read(watcher, bus_name, g_variant_get_string(value, nullptr));
  g_variant_unref(value);
  g_variant_unref(menu);
}

void method_call(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                 GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto& watcher = *static_cast<Watcher*>(data);
  const char* service = nullptr;
  g_variant_get(parameters, "(&s)", &service);
  // Answered first: the item waits for this reply before it serves its own properties.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (std::string(method) == "RegisterStatusNotifierItem") {
    item_register(watcher, sender, service);
    std::ofstream(watcher.done_file, std::ios::app);
  }
}

GVariant* property_get(GDBusConnection*, const char*, const char*, const char*,
                       const char* property, GError**, gpointer data) {
  const auto& watcher = *static_cast<Watcher*>(data);
  const std::string name = property;
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (name == "ProtocolVersion") return g_variant_new_int32(0);
  std::vector<const char*> items;
  for (const auto& item : watcher.items) items.push_back(item.c_str());
  return g_variant_new_strv(items.data(), static_cast<gssize>(items.size()));
}

void command_start(GDBusConnection*, const char*, gpointer data) {
  auto& watcher = *static_cast<Watcher*>(data);
  std::vector<char*> argv;
  for (auto& a : watcher.command) argv.push_back(a.data());
  argv.push_back(nullptr);
  GPid pid = 0;
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, argv.data(), nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH),
                     nullptr, nullptr, &pid, &error)) {
    std::cerr << "cannot start the command: " << error->message << "\n";
    g_clear_error(&error);
    g_main_loop_quit(watcher.loop);
    return;
  }
  g_child_watch_add(
      pid,
      [](GPid, gint status, gpointer data) {
        auto& watcher = *static_cast<Watcher*>(data);
        watcher.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        g_main_loop_quit(watcher.loop);
      },
      &watcher);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::string(argv[2]) != "--") {
    std::cerr << "usage: kestrom_desktop_fake_watcher <out-dir> -- command [arguments...]\n";
    return 2;
  }
  Watcher watcher;
  watcher.out_file = std::string(argv[1]) + "/indicator.txt";
  watcher.done_file = std::string(argv[1]) + "/indicator.done";
  std::filesystem::remove(watcher.done_file);
  std::ofstream(watcher.out_file, std::ios::trunc);
  watcher.command.assign(argv + 3, argv + argc);
  GError* error = nullptr;
  watcher.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (watcher.bus == nullptr) {
    std::cerr << "no session bus: " << error->message << "\n";
    return 2;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherInterface, nullptr);
  const GDBusInterfaceVTable table = {method_call, property_get, nullptr, {}};
  const guint registered = g_dbus_connection_register_object(
      watcher.bus, kWatcherPath, node->interfaces[0], &table, &watcher, nullptr, nullptr);
  watcher.loop = g_main_loop_new(nullptr, FALSE);
  // The command starts once the name is ours, so the shell finds an indicator host at once.
  const guint owned =
      g_bus_own_name_on_connection(watcher.bus, kWatcherName, G_BUS_NAME_OWNER_FLAGS_NONE,
                                   command_start, nullptr, &watcher, nullptr);
  g_main_loop_run(watcher.loop);
  // Everything given back, so a leak check of this program sees only what is really lost.
  g_bus_unown_name(owned);
  g_dbus_connection_unregister_object(watcher.bus, registered);
  g_main_loop_unref(watcher.loop);
  g_dbus_node_info_unref(node);
  g_object_unref(watcher.bus);
  return watcher.exit_status;
}
