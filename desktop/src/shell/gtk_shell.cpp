// The GTK side is kept thin: it gathers what the toolkit reports and carries out what the pure
// parts decide (placement.hpp, acl.hpp, assets.hpp, bridge.hpp, updater.hpp).
//
// Threads: every GTK and WebKit call happens on the main thread. Commands that run elsewhere
// answer through main_post; tray_tooltip_set and run_on_main_thread wait for the main thread
// when called from another one.
#include "shell/gtk_shell.hpp"

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "core/commands.hpp"
#include "core/event_pump.hpp"
#include "core/startup.hpp"
#include "core/texts.hpp"
#include "core/update.hpp"
#include "shell/acl.hpp"
#include "shell/app_config.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/native_window.hpp"
#include "shell/placement.hpp"
#include "shell/texts.hpp"
#include "shell/tray_icon.hpp"
#include "shell/updater.hpp"

namespace kestrom::desktop::shell {
namespace {

// Runs the job on the main loop; safe from any thread.
void main_post(std::function<void()> job) {
  auto* heap = new std::function<void()>(std::move(job));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string own_origin_prefix() { return std::string(config::kAppOrigin) + "/"; }

// The session bus, or none when the session has no bus. The shell holds it for its whole life:
// GLib shares one session connection per process, so the tray library exports its item on this
// same connection, which is the one the shell may register that item from.
GDBusConnection* session_bus_open() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  g_clear_error(&error);
  return bus;
}

// An indicator host (the StatusNotifierWatcher) on the session bus; without one an
// AppIndicator would show nothing, and the older status icon serves.
bool indicator_host_running(GDBusConnection* bus) {
  if (bus == nullptr) return false;
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", texts::kWatcherName.data()), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  gboolean owned = FALSE;
  if (answer != nullptr) {
    g_variant_get(answer, "(b)", &owned);
    g_variant_unref(answer);
  }
  g_clear_error(&error);
  return owned != FALSE;
}

class Shell final : public AppHandle, public PopoverWindow, public ShellProbe {
 public:
  Shell(AppState& state, ShellOptions options)
      : state_(state),
        options_(std::move(options)),
        updaters_(updater_config_of_product(), curl_fetch(false)),
        main_thread_(std::this_thread::get_id()) {}

  ~Shell() override {
    if (session_bus_ != nullptr) g_object_unref(session_bus_);
    {
      const std::lock_guard guard(stop_lock_);
      stopping_ = true;
    }
    stop_wake_.notify_all();
  }

  Result<void, std::string> build() {
    window_build();
    KESTROM_TRY(tray_build());
    return {};
  }

  void update_checks_start() {
    state_.jobs.start([this] {
      update_available_notify(updaters_, *this, [this](std::chrono::seconds wait) {
        std::unique_lock guard(stop_lock_);
        return !stop_wake_.wait_for(guard, wait, [this] { return stopping_; });
      });
    });
  }

  int exit_status() const { return exit_status_; }

  // ---- AppHandle ----
  void emit(std::string_view event, const std::string& payload_json) override {
    std::string script = event_dispatch_script(event, payload_json);
    main_post([this, script = std::move(script)] {
      webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    });
  }
  void tray_tooltip_set(const std::string& text) override {
    run_on_main_thread([this, text] {
      if (indicator_ != nullptr) app_indicator_set_title(indicator_, text.c_str());
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      if (status_icon_ != nullptr) gtk_status_icon_set_tooltip_text(status_icon_, text.c_str());
      G_GNUC_END_IGNORE_DEPRECATIONS
    });
  }
  void run_on_main_thread(std::function<void()> job) override {
    if (std::this_thread::get_id() == main_thread_) {
      job();
      return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    main_post([job = std::move(job), done] {
      job();
      done->set_value();
    });
    finished.wait();
  }
  PopoverWindow* window_find(std::string_view label) override {
    return label == config::kMainWindow.label ? this : nullptr;
  }
  void exit_request(int status) override {
    exit_status_ = status;
    main_post([] { gtk_main_quit(); });
  }
  UpdaterSource* updater_source() override { return &updaters_; }

  // ---- PopoverWindow ----
  bool size_set(std::uint32_t width, std::uint32_t height) override {
    size_fix(static_cast<int>(width), static_cast<int>(height));
    return true;
  }
  void reposition() override {
    // A shown window takes a new size only once the X server has configured it: placed now, it
    // would sit where its old size belongs. The configure handler places it when the size is in.
    if (gtk_widget_get_mapped(window_) && logical_size() != size_requested_) {
      placement_waits_for_size_ = true;
      return;
    }
    reposition_now();
  }
  void reposition_now() {
    const PopoverAnchor anchor = guard_.anchor();
    if (const auto* icon = std::get_if<AnchorAtTrayIcon>(&anchor)) {
      place_at(icon->x, icon->y, icon->icon_height);
    } else {
      place_default();
    }
  }

  // ---- ShellProbe ----
  std::vector<std::string> commands_registered() override { return commands_registered_; }
  void page_run(const std::string& body, std::function<void(std::string)> done) override {
    auto* heap = new std::function<void(std::string)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(std::string)>> done(
              static_cast<std::function<void(std::string)>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &error);
          if (value == nullptr) {
            std::string message = std::string("error: ") + (error ? error->message : "");
            g_clear_error(&error);
            (*done)(message);
            return;
          }
          char* json = jsc_value_to_json(value, 0);
          (*done)(json != nullptr ? json : "null");
          g_free(json);
          g_object_unref(value);
        },
        heap);
  }
  void screenshot_save(const std::string& path, std::function<void(bool)> done) override {
    auto* heap = new std::pair<std::string, std::function<void(bool)>>(path, std::move(done));
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::pair<std::string, std::function<void(bool)>>> request(
              static_cast<std::pair<std::string, std::function<void(bool)>>*>(data));
          cairo_surface_t* surface =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          bool written = false;
          if (surface != nullptr) {
            written =
                cairo_surface_write_to_png(surface, request->first.c_str()) == CAIRO_STATUS_SUCCESS;
            cairo_surface_destroy(surface);
          }
          request->second(written);
        },
        heap);
  }
  std::pair<int, int> popover_size() override { return logical_size(); }
  unsigned long popover_native_window() override { return x11_window_of(window_); }
  std::vector<std::string> tray_menu_labels() override {
    std::vector<std::string> out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
    for (GList* it = children; it != nullptr; it = it->next) {
      const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(it->data));
      out.emplace_back(label != nullptr ? label : "");
    }
    g_list_free(children);
    return out;
  }
  void tray_menu_activate(const std::string& id) override {
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
    for (GList* it = children; it != nullptr; it = it->next) {
      const char* item =
          static_cast<const char*>(g_object_get_data(G_OBJECT(it->data), "kestrom-id"));
      if (item != nullptr && id == item) gtk_menu_item_activate(GTK_MENU_ITEM(it->data));
    }
    g_list_free(children);
  }
  std::optional<std::pair<int, int>> popover_position() override {
    if (!gtk_widget_get_visible(window_)) return std::nullopt;
    int x = 0;
    int y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    return std::pair{x, y};
  }
  void popover_show() override {
    guard_.anchor_set(AnchorCorner{});
    reposition();
    popover_present();
  }

 private:
  // ---- the window and its page ----
  void window_build() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(window_);
    const auto& settings = config::kMainWindow;
    gtk_window_set_title(window, std::string(settings.title).c_str());
    gtk_window_set_default_size(window, static_cast<int>(settings.width),
                                static_cast<int>(settings.height));
    // Not resizable by the person, yet the page sets its height: the size is fixed by equal
    // least and greatest sizes, which GTK keeps changeable (a non-resizable GtkWindow is not).
    (void)settings.resizable;
    size_fix(static_cast<int>(settings.width), static_cast<int>(settings.height));
    gtk_window_set_decorated(window, settings.decorations);
    gtk_window_set_keep_above(window, settings.always_on_top);
    gtk_window_set_skip_taskbar_hint(window, settings.skip_taskbar);
    gtk_window_set_skip_pager_hint(window, settings.skip_taskbar);
    gtk_window_set_accept_focus(window, settings.focus);
    // Closing the popover only hides it: it is never destroyed while the program runs.
    g_signal_connect(window_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    g_signal_connect(
        window_, "configure-event",
        G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* event, gpointer self) -> gboolean {
          static_cast<Shell*>(self)->size_configured({event->width, event->height});
          return FALSE;
        }),
        this);
    g_signal_connect(window_, "focus-out-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<Shell*>(self)->popover_focus_lost();
                       return FALSE;
                     }),
                     this);

    WebKitWebContext* context = webkit_web_context_new();
    // Every resource comes from the embedded table: the smallest caches serve.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(
        context, std::string(config::kAssetScheme).c_str(),
        [](WebKitURISchemeRequest* request, gpointer) { asset_request_answer(request); }, nullptr,
        nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(
        security, std::string(config::kAssetScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(
        security, std::string(config::kAssetScheme).c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* bridge = webkit_user_script_new(
        std::string(kBridgeScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    const std::string handler = std::string(kBridgeHandler);
    g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                       static_cast<Shell*>(self)->page_call(message, reply);
                       return TRUE;
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                           nullptr);
    for (const CommandRow& row : desktop_command_table()) {
      commands_registered_.emplace_back(row.name);
    }

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                         "user-content-manager", content, nullptr));
    g_object_unref(context);
    g_object_unref(content);
    // One small local page that is never navigated away from: no back-forward cache.
    WebKitSettings* page_settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_page_cache(page_settings, FALSE);
    // The page is a short list that software draws in time: without compositing the web
    // process keeps no GL context and no layer tiles while it idles.
    webkit_settings_set_hardware_acceleration_policy(page_settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) -> gboolean {
                       return navigation_decide(decision, type);
                     }),
                     nullptr);
    g_signal_connect(view_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       if (event == WEBKIT_LOAD_FINISHED) static_cast<Shell*>(self)->page_loaded();
                     }),
                     this);
    g_signal_connect_after(view_, "draw",
                           G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer self) -> gboolean {
                             static_cast<Shell*>(self)->page_drawn();
                             return FALSE;
                           }),
                           this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    // Realized now, hidden: the page loads and the monitor can be asked before the first show.
    gtk_widget_realize(window_);
    webkit_web_view_load_uri(view_, (own_origin_prefix() + std::string(settings.url)).c_str());
  }

  // The X server's answer to a move or a resize, with the size the window has now.
  void size_configured(std::pair<int, int> size) {
    if (!placement_waits_for_size_ || size != size_requested_) return;
    placement_waits_for_size_ = false;
    reposition_now();
  }

  // The size GTK gives: the configured one while the window is shown, else the one it will ask.
  std::pair<int, int> logical_size() const {
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    return {width, height};
  }

  void size_fix(int width, int height) {
    size_requested_ = {width, height};
    GdkGeometry hints{};
    hints.min_width = hints.max_width = width;
    hints.min_height = hints.max_height = height;
    gtk_window_set_geometry_hints(
        GTK_WINDOW(window_), nullptr, &hints,
        static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_window_resize(GTK_WINDOW(window_), width, height);
  }

  static void asset_request_answer(WebKitURISchemeRequest* request) {
    const AssetResponse answer =
        asset_response(embedded_asset_table(), webkit_uri_scheme_request_get_uri(request),
                       config::kAppOrigin, config::kContentSecurityPolicy);
    GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_content_type(response, answer.header("Content-Type").c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  // The popover shows our page only: a navigation elsewhere and every new window are refused.
  static gboolean navigation_decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri == nullptr || !std::string_view(uri).starts_with(own_origin_prefix())) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  void page_loaded() {
    if (page_loaded_reported_) return;
    page_loaded_reported_ = true;
    // The first load decompressed every asset and built the page; what it freed stays in the
    // allocator's arenas, which the idle program never fills again. Later, so the last
    // responses are consumed.
    g_timeout_add_seconds(
        2,
        [](gpointer) -> gboolean {
          os::heap_free_pages_return();
          return G_SOURCE_REMOVE;
        },
        nullptr);
    if (options_.page_loaded) options_.page_loaded(*this);
  }

  // One call of the page: checked against the grant, then a shell command answered here or one
  // of the program's commands handed to the dispatcher.
  void page_call(JSCValue* message, WebKitScriptMessageReply* reply) {
    webkit_script_message_reply_ref(reply);
    JSCContext* js = jsc_value_get_context(message);
    g_object_ref(js);
    auto answer = [reply, js](const std::string& envelope) {
      JSCValue* value = jsc_value_new_string(js, envelope.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    };
    char* json = jsc_value_to_json(message, 0);
    auto call = bridge_call_read(json != nullptr ? json : "");
    g_free(json);
    if (!call) {
      answer(bridge_reply_error(call.error()));
      return;
    }
    const char* uri = webkit_web_view_get_uri(view_);
    const CallerContent caller{
        uri != nullptr && std::string_view(uri).starts_with(own_origin_prefix()),
        config::kMainWindow.label};
    if (auto allowed = access_check(caller, call->command); !allowed) {
      answer(bridge_reply_error(allowed.error()));
      return;
    }
    if (is_shell_command(call->command)) {
      answer(bridge_reply_value(shell_command_run(*call)));
      return;
    }
    AppContext context{state_, *this};
    const std::string name = call->command;
    const bool handled = desktop_invoke_handler(
        context,
        Invocation{call->command, std::move(call->arguments), [this, answer](CommandResult result) {
                     std::string envelope =
                         result ? bridge_reply_value(*result) : bridge_reply_error(result.error());
                     main_post([this, answer, envelope] {
                       answer(envelope);
                       pointer_replay_soon();
                     });
                   }});
    if (!handled) answer(bridge_reply_error(command_not_found_text(name)));
  }

  // An answer may redraw what lies under a pointer resting on the page: a tile the person just
  // switched comes back with its new title. WebKit asks what is under the pointer (its tooltip
  // among it) only when the pointer moves, so the tooltip would keep the old title; shortly after
  // each answer, once the page has drawn it, the shell replays the pointer where it rests. A
  // loaded machine draws late: a replay that finds the tile still waiting for its answer shows no
  // tooltip at all, so the pointer is replayed again a little and a while later, and after each
  // draw of the page for a while after the answer: a machine slower than the last timer still
  // draws the tile at last, and that draw is the moment its title is there to be found.
  static constexpr std::array<guint, 3> kPointerReplayAfterMs = {100, 400, 1000};
  static constexpr gint64 kPointerReplayOnDrawForUs = 10'000'000;

  struct PointerReplaySlot {
    Shell* shell = nullptr;
    bool pending = false;
  };

  void pointer_replay_soon() {
    pointer_replay_on_draw_until_ = g_get_monotonic_time() + kPointerReplayOnDrawForUs;
    for (std::size_t i = 0; i < kPointerReplayAfterMs.size(); ++i) {
      PointerReplaySlot& slot = pointer_replay_slots_[i];
      if (slot.pending) continue;
      slot = {this, true};
      g_timeout_add(
          kPointerReplayAfterMs[i],
          [](gpointer data) -> gboolean {
            auto* fired = static_cast<PointerReplaySlot*>(data);
            fired->pending = false;
            fired->shell->pointer_replay();
            return G_SOURCE_REMOVE;
          },
          &slot);
    }
  }

  // Once per turn of the main loop at most: a replay that changes what the pointer hovers draws
  // the page again, and the replay after that draw finds nothing new and draws nothing.
  void page_drawn() {
    if (pointer_replay_after_draw_pending_ ||
        g_get_monotonic_time() > pointer_replay_on_draw_until_) {
      return;
    }
    pointer_replay_after_draw_pending_ = true;
    g_idle_add(
        [](gpointer self) -> gboolean {
          auto* shell = static_cast<Shell*>(self);
          shell->pointer_replay_after_draw_pending_ = false;
          shell->pointer_replay();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void pointer_replay() {
    GtkWidget* view = GTK_WIDGET(view_);
    GdkWindow* surface = gtk_widget_get_window(view);
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(view));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (!gtk_widget_get_mapped(window_) || surface == nullptr || pointer == nullptr) return;
    double x = 0;
    double y = 0;
    GdkModifierType buttons{};
    gdk_window_get_device_position_double(surface, pointer, &x, &y, &buttons);
    if (x < 0 || y < 0 || x >= gdk_window_get_width(surface) ||
        y >= gdk_window_get_height(surface)) {
      return;
    }
    int origin_x = 0;
    int origin_y = 0;
    gdk_window_get_origin(surface, &origin_x, &origin_y);
    GdkEvent* motion = gdk_event_new(GDK_MOTION_NOTIFY);
    motion->motion.window = GDK_WINDOW(g_object_ref(surface));
    motion->motion.send_event = TRUE;
    motion->motion.time = GDK_CURRENT_TIME;
    motion->motion.x = x;
    motion->motion.y = y;
    motion->motion.x_root = origin_x + x;
    motion->motion.y_root = origin_y + y;
    motion->motion.state = buttons;
    gdk_event_set_device(motion, pointer);
    gtk_widget_event(view, motion);
    gdk_event_free(motion);
  }

  // The granted shell commands the page has a use for; the others answer null.
  std::string shell_command_run(const BridgeCall& call) {
    if (call.command == "plugin:event|listen") return std::to_string(next_listener_++);
    if (call.command == "plugin:window|hide") {
      gtk_widget_hide(window_);
      return "null";
    }
    if (call.command == "plugin:app|version") {
      return json_write(Json::string(std::string(config::kVersion)));
    }
    if (call.command == "plugin:app|name") {
      return json_write(Json::string(std::string(config::kProductName)));
    }
    if (call.command == "plugin:app|identifier") {
      return json_write(Json::string(std::string(config::kIdentifier)));
    }
    return "null";
  }

  // ---- tray ----
  Result<void, std::string> tray_build() {
    menu_ = gtk_menu_new();
    struct Item {
      std::string_view id;
      std::string_view text;
    };
    const Item items[] = {{texts::kTrayOpenId, texts::kTrayOpen},
                          {texts::kTraySyncId, texts::kTraySync},
                          {texts::kTrayCheckUpdatesId, texts::kTrayCheckUpdates},
                          {{}, {}},
                          {texts::kTrayQuitId, texts::kTrayQuit}};
    for (const Item& item : items) {
      GtkWidget* widget = item.id.empty()
                              ? gtk_separator_menu_item_new()
                              : gtk_menu_item_new_with_label(std::string(item.text).c_str());
      if (!item.id.empty()) {
        g_object_set_data_full(G_OBJECT(widget), "kestrom-id",
                               g_strdup(std::string(item.id).c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* it, gpointer self) {
                           static_cast<Shell*>(self)->tray_menu_event(static_cast<const char*>(
                               g_object_get_data(G_OBJECT(it), "kestrom-id")));
                         }),
                         this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
    }
    gtk_widget_show_all(menu_);

    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    const auto png = tray_icon_image();
    GError* error = nullptr;
    if (loader == nullptr || !gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) ||
        !gdk_pixbuf_loader_close(loader, &error)) {
      std::string why = error != nullptr ? error->message : "png";
      g_clear_error(&error);
      if (loader != nullptr) g_object_unref(loader);
      return unexpected(fmt::format(fmt::runtime(texts::kTrayBuildFailed), why));
    }
    GdkPixbuf* picture = gdk_pixbuf_loader_get_pixbuf(loader);

    session_bus_ = session_bus_open();
    if (indicator_host_running(session_bus_)) {
      KESTROM_TRY(indicator_build(picture));
      indicator_registration_follow();
    } else {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      status_icon_ = gtk_status_icon_new_from_pixbuf(picture);
      gtk_status_icon_set_tooltip_text(status_icon_, std::string(texts::kTrayTooltip).c_str());
      gtk_status_icon_set_title(status_icon_, std::string(texts::kTrayTooltip).c_str());
      gtk_status_icon_set_name(status_icon_, std::string(texts::kTrayId).c_str());
      G_GNUC_END_IGNORE_DEPRECATIONS
      // "activate" is the left button's release; the menu opens on the right button only.
      g_signal_connect(status_icon_, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer self) {
                         static_cast<Shell*>(self)->tray_icon_clicked();
                       }),
                       this);
      g_signal_connect(status_icon_, "popup-menu",
                       G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer self) {
                         auto* shell = static_cast<Shell*>(self);
                         gtk_menu_popup_at_pointer(GTK_MENU(shell->menu_), nullptr);
                       }),
                       this);
    }
    g_object_unref(loader);
    return {};
  }

  // AppIndicator takes its picture by name from a folder: written to our private runtime
  // folder. It has no left click, so the menu's Open item is the way to the popover.
  Result<void, std::string> indicator_build(GdkPixbuf* picture) {
    const HostConnectionSettings& settings = state_.host_settings;
    const std::string folder = settings.runtime_dir.empty()
                                   ? os::temporary_folder(state_.environment)
                                   : settings.runtime_dir;
    if (auto ensured = os::private_folder_ensure(folder); !ensured) {
      return unexpected(
          fmt::format(fmt::runtime(texts::kTrayBuildFailed), ensured.error().message));
    }
    const auto png = tray_icon_image();
    const std::string path = os::path_join(folder, texts::kTrayIconFile);
    if (auto written = os::file_replace(
            path, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()), 0600);
        !written) {
      return unexpected(
          fmt::format(fmt::runtime(texts::kTrayBuildFailed), written.error().message));
    }
    (void)picture;
    indicator_ = app_indicator_new_with_path(
        std::string(texts::kTrayId).c_str(), std::string(texts::kTrayIconName).c_str(),
        APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder.c_str());
    app_indicator_set_title(indicator_, std::string(texts::kTrayTooltip).c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  // The tray library asks for the session bus and starts watching the panel's watcher at the same
  // time, both answered later on the main loop, and registers its item when the watcher appears.
  // On a busy computer (at sign-in, say) the watcher's answer can come first: the library then
  // makes its watcher proxy without a connection and gives up, without retrying or falling back,
  // and the tray shows nothing although the item is on the bus. So until the library reports
  // itself connected, the shell looks once a second whether the item answers on the bus and, once
  // it does, registers it with the watcher itself. A watcher keeps one record of an item, so a
  // registration that the library also made changes nothing.
  static constexpr guint kRegistrationFirstLookMs = 2000;
  static constexpr guint kRegistrationLookEveryMs = 1000;
  static constexpr int kRegistrationLooks = 60;
  static constexpr int kRegistrationCallTimeoutMs = 5000;

  void indicator_registration_follow() {
    g_signal_connect(indicator_, "connection-changed",
                     G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer self) {
                       static_cast<Shell*>(self)->indicator_connected_ = connected != FALSE;
                     }),
                     this);
    registration_looks_left_ = kRegistrationLooks;
    g_timeout_add(
        kRegistrationFirstLookMs,
        [](gpointer self) -> gboolean {
          auto* shell = static_cast<Shell*>(self);
          shell->indicator_registration_look();
          g_timeout_add(
              kRegistrationLookEveryMs,
              [](gpointer self) -> gboolean {
                return static_cast<Shell*>(self)->indicator_registration_look();
              },
              self);
          return G_SOURCE_REMOVE;
        },
        this);
  }

  // One look; gives whether to look again.
  gboolean indicator_registration_look() {
    if (indicator_connected_ || registered_by_shell_ || registration_looks_left_ <= 0) {
      return G_SOURCE_REMOVE;
    }
    if (registration_asking_) return G_SOURCE_CONTINUE;
    --registration_looks_left_;
    registration_asking_ = true;
    // Asked over the bus as the panel will ask: the item must answer before the watcher reads it.
    g_dbus_connection_call(
        session_bus_, g_dbus_connection_get_unique_name(session_bus_), texts::kTrayItemPath.data(),
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", texts::kItemInterface.data(), "Id"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kRegistrationCallTimeoutMs, nullptr,
        [](GObject* bus, GAsyncResult* result, gpointer self) {
          auto* shell = static_cast<Shell*>(self);
          GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
          if (answer == nullptr || shell->indicator_connected_) {
            if (answer != nullptr) g_variant_unref(answer);
            shell->registration_asking_ = false;
            return;
          }
          g_variant_unref(answer);
          shell->indicator_register_with_watcher();
        },
        this);
    return G_SOURCE_CONTINUE;
  }

  void indicator_register_with_watcher() {
    g_dbus_connection_call(
        session_bus_, texts::kWatcherName.data(), texts::kWatcherPath.data(),
        texts::kWatcherName.data(), "RegisterStatusNotifierItem",
        g_variant_new("(s)", texts::kTrayItemPath.data()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        kRegistrationCallTimeoutMs, nullptr,
        [](GObject* bus, GAsyncResult* result, gpointer self) {
          auto* shell = static_cast<Shell*>(self);
          GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
          shell->registered_by_shell_ = answer != nullptr;
          if (answer != nullptr) g_variant_unref(answer);
          shell->registration_asking_ = false;
        },
        this);
  }

  void tray_menu_event(std::string_view id) {
    if (id == texts::kTrayCheckUpdatesId) {
      state_.jobs.start([this] {
        tray_update_check(updaters_, *this, [this] { main_post([this] { popover_show(); }); });
      });
    } else if (id == texts::kTrayOpenId) {
      popover_show();
    } else if (id == texts::kTraySyncId) {
      AppContext context{state_, *this};
      tray_sync_start(context);
    } else if (id == texts::kTrayQuitId) {
      exit_request(0);
    }
  }

  void tray_icon_clicked() {
    switch (tray_click_decide(gtk_widget_get_visible(window_),
                              guard_.recently_hidden(PopoverFocusGuard::Clock::now()))) {
      case TrayClick::Hide:
        gtk_widget_hide(window_);
        return;
      case TrayClick::Ignore:
        return;
      case TrayClick::Open:
        break;
    }
    GdkRectangle area{};
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const bool known = gtk_status_icon_get_geometry(status_icon_, nullptr, &area, nullptr);
    G_GNUC_END_IGNORE_DEPRECATIONS
    const double scale = gtk_widget_get_scale_factor(window_);
    TrayIconClick click;
    click.units = IconUnits::Logical;
    if (known) {
      click.icon_x = area.x;
      click.icon_y = area.y;
      click.icon_width = area.width;
      click.icon_height = area.height;
    }
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    if (GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr) {
      int px = 0;
      int py = 0;
      gdk_device_get_position(pointer, nullptr, &px, &py);
      click.pointer_x = px * scale;
      click.pointer_y = py * scale;
    }
    const AnchorAtTrayIcon anchor = tray_icon_anchor(click, scale);
    guard_.anchor_set(anchor);
    reposition();
    popover_present();
  }

  void popover_focus_lost() {
    guard_.mark_hidden(PopoverFocusGuard::Clock::now());
    gtk_widget_hide(window_);
  }

  void popover_present() {
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
    emit(desktop::texts::kEventPopoverOpened, "null");
  }

  // ---- placement, in physical pixels; GTK moves in logical ones ----
  double scale() const { return gtk_widget_get_scale_factor(window_); }
  Rect physical(const GdkRectangle& r, double s) const {
    return Rect{static_cast<std::int32_t>(r.x * s), static_cast<std::int32_t>(r.y * s),
                static_cast<std::int32_t>(r.width * s), static_cast<std::int32_t>(r.height * s)};
  }
  std::optional<Size> window_size() const {
    const auto [width, height] = logical_size();
    if (width <= 0 || height <= 0) return std::nullopt;
    const double s = scale();
    return Size{static_cast<std::uint32_t>(width * s), static_cast<std::uint32_t>(height * s)};
  }
  std::optional<Rect> primary_monitor() const {
    GdkMonitor* primary = gdk_display_get_primary_monitor(gtk_widget_get_display(window_));
    if (primary == nullptr) return std::nullopt;
    GdkRectangle r;
    gdk_monitor_get_geometry(primary, &r);
    return physical(r, scale());
  }
  void move_to(const Point& point) {
    const double s = scale();
    gtk_window_move(GTK_WINDOW(window_), static_cast<int>(point.x / s),
                    static_cast<int>(point.y / s));
  }
  void place_at(std::int32_t x, std::int32_t y, std::uint32_t icon_height) {
    PlacementFacts facts;
    facts.scale = scale();
    facts.window_size = window_size();
    GdkDisplay* display = gtk_widget_get_display(window_);
    std::vector<Rect> monitors;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkRectangle r;
      gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
      monitors.push_back(physical(r, *facts.scale));
    }
    facts.monitors = std::move(monitors);
    facts.primary = primary_monitor();
    move_to(popover_place_position(facts, x, y, icon_height));
  }
  void place_default() {
    CurrentMonitor current;
    GdkWindow* surface = gtk_widget_get_window(window_);
    if (surface != nullptr) {
      GdkMonitor* monitor =
          gdk_display_get_monitor_at_window(gtk_widget_get_display(window_), surface);
      if (monitor == nullptr) {
        current.answer = CurrentMonitor::Answer::None;
      } else {
        GdkRectangle r;
        gdk_monitor_get_geometry(monitor, &r);
        current.answer = CurrentMonitor::Answer::On;
        current.bounds = physical(r, scale());
      }
    }
    if (auto point = popover_place_default_position(current, primary_monitor(), window_size())) {
      move_to(*point);
    }
  }

  AppState& state_;
  ShellOptions options_;
  ManifestUpdaterSource updaters_;
  PopoverFocusGuard guard_;
  std::thread::id main_thread_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GDBusConnection* session_bus_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  bool indicator_connected_ = false;
  bool registered_by_shell_ = false;
  bool registration_asking_ = false;
  int registration_looks_left_ = 0;
  GtkStatusIcon* status_icon_ = nullptr;
  std::vector<std::string> commands_registered_;
  // The size last asked for, and whether a placement waits for the window to reach it.
  std::pair<int, int> size_requested_{0, 0};
  bool placement_waits_for_size_ = false;
  std::array<PointerReplaySlot, kPointerReplayAfterMs.size()> pointer_replay_slots_{};
  gint64 pointer_replay_on_draw_until_ = 0;  // monotonic microseconds
  bool pointer_replay_after_draw_pending_ = false;
  bool page_loaded_reported_ = false;
  std::uint64_t next_listener_ = 1;
  std::atomic<int> exit_status_{0};
  std::mutex stop_lock_;
  std::condition_variable stop_wake_;
  bool stopping_ = false;
};

gboolean stop_signal_received(gpointer self) {
  static_cast<Shell*>(self)->exit_request(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int desktop_run(const ShellOptions& options) {
  if (!gtk_init_check(nullptr, nullptr)) return desktop_run_headless();
  AppState state;
  app_state_init(state, os::process_environment());
  Shell shell(state, options);
  if (auto built = shell.build(); !built) {
    std::fputs(fmt::format(fmt::runtime(texts::kFailedToSetup), built.error()).c_str(), stderr);
    os::process_end_now(1);
  }
  for (int number : {SIGINT, SIGTERM, SIGHUP})
    g_unix_signal_add(number, stop_signal_received, &shell);
  EngineEventPump pump(shell, state.host_settings, state.launcher);
  pump.start();
  shell.update_checks_start();
  gtk_main();
  // The pump and the commands still waiting on the engine end with the process, as quitting asks.
  os::process_end_now(shell.exit_status());
}

}  // namespace kestrom::desktop::shell
