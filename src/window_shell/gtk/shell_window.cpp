#include "src/window_shell/gtk/shell_window.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <variant>

#include "context/acl.h"
#include "src/window_shell/gtk/invoke_message.h"
#include "src/window_shell/gtk/random_token.h"
#include "src/window_shell/gtk/reply_responder.h"
#include "src/window_shell/gtk/shell_app.h"
#include "src/window_shell/gtk/shell_script.h"
#include "src/window_shell/gtk/x11_time.h"

namespace ws::gtk {

namespace {

// Moves and resizes come in bursts; the file is written once they settle.
constexpr guint STATE_SAVE_DELAY_MS = 400;

constexpr const char* CLOSED_TEXT = "window is closed";
constexpr const char* LOOP_ENDED_TEXT = "the application has ended";
constexpr const char* NO_BUTTON_TEXT = "no mouse button is held";

int32_t logical_px(double value) {
    if (!std::isfinite(value)) return 1;
    return static_cast<int32_t>(
        std::clamp<double>(std::lround(value), 1, window_state::EXTENT_MAX));
}

void add_top_frame_script(WebKitUserContentManager* content, const std::string& source) {
    g_autoptr(WebKitUserScript) script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
}

// Whether a JavaScript string is longer than `units` UTF-16 code units, which
// its UTF-8 text never undercuts; empty when the engine cannot say. Asked
// without converting the string, as a script would ask: whether the string
// has a unit at index `units`. The engine answers an index past the end with
// `undefined`, whose wrapper is held here, so the usual answer makes no new
// wrapper object, as a count read from "length" would for every message.
// Main thread only: the script context the engine delivers messages in is
// held, or the engine would make its wrapper anew for each message; holding
// it also means a context at the same address is always the same one.
std::optional<bool> js_string_longer_than(JSCValue* value, size_t units) {
    static JSCContext* held = nullptr;
    static JSCValue* undefined = nullptr;
    JSCContext* context = jsc_value_get_context(value);
    if (!context || units > G_MAXUINT) return std::nullopt;
    if (context != held) {
        g_clear_object(&undefined);
        g_set_object(&held, context);
        undefined = jsc_value_new_undefined(context);
    }
    g_autoptr(JSCValue) unit =
        jsc_value_object_get_property_at_index(value, static_cast<guint>(units));
    if (!unit) return std::nullopt;
    if (jsc_value_is_undefined(unit)) return false;
    if (jsc_value_is_string(unit)) return true;
    return std::nullopt;
}

}  // namespace

ShellWindow::ShellWindow(ShellApp& app, WindowSettings settings, std::string token)
    : app_(app), settings_(std::move(settings)), token_(std::move(token)) {}

ShellWindow::~ShellWindow() = default;

Result<std::shared_ptr<ShellWindow>> ShellWindow::create(ShellApp& app, WindowSettings settings) {
    auto token = random_token();
    if (!token)
        return Result<std::shared_ptr<ShellWindow>>::fail("the system's random source failed");
    std::shared_ptr<ShellWindow> window(
        new ShellWindow(app, std::move(settings), std::move(*token)));
    window->build();
    return Result<std::shared_ptr<ShellWindow>>::ok(std::move(window));
}

void ShellWindow::build() {
    content_ = webkit_user_content_manager_new();
    const std::string handler(INVOKE_HANDLER_NAME);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content_, handler.c_str(), nullptr);
    // The shell's own script first, so the application's script finds the
    // invoke function in place.
    add_top_frame_script(content_, shell_script(token_));
    if (!settings_.init_script.empty()) add_top_frame_script(content_, settings_.init_script);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.web_context(),
                                         "user-content-manager", content_, nullptr));
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(window_);
    gtk_window_set_title(win, settings_.title.c_str());
    gtk_window_set_decorated(win, settings_.decorations);

    const int32_t min_w = logical_px(settings_.min_inner_size.width);
    const int32_t min_h = logical_px(settings_.min_inner_size.height);
    if (settings_.min_inner_size.width > 0 || settings_.min_inner_size.height > 0) {
        GdkGeometry hints{};
        hints.min_width = settings_.min_inner_size.width > 0 ? min_w : 1;
        hints.min_height = settings_.min_inner_size.height > 0 ? min_h : 1;
        gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_default_size(win, logical_px(settings_.inner_size.width),
                                logical_px(settings_.inner_size.height));
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroyed), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    const std::string signal = "script-message-with-reply-received::" + handler;
    g_signal_connect(content_, signal.c_str(), G_CALLBACK(on_script_message), this);

    bool visible = true;
    if (auto* store = app_.window_state()) {
        std::vector<window_state::Rect> areas;
        GdkDisplay* display = gdk_display_get_default();
        const int monitors = display ? gdk_display_get_n_monitors(display) : 0;
        for (int i = 0; i < monitors; ++i) {
            GdkRectangle area;
            gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &area);
            areas.push_back({area.x, area.y, area.width, area.height});
        }
        const auto plan = window_state::plan_restore(
            store->saved(settings_.label), store->flags(),
            {logical_px(settings_.inner_size.width), logical_px(settings_.inner_size.height)},
            areas);
        if (plan.size) gtk_window_set_default_size(win, plan.size->width, plan.size->height);
        if (plan.position) gtk_window_move(win, plan.position->x, plan.position->y);
        if (plan.decorated) gtk_window_set_decorated(win, *plan.decorated);
        if (plan.maximized.value_or(false)) gtk_window_maximize(win);
        if (plan.fullscreen.value_or(false)) gtk_window_fullscreen(win);
        if (plan.visible) visible = *plan.visible;
        store->opened(settings_.label);
    }

    gtk_widget_show(GTK_WIDGET(view_));
    if (!settings_.url.empty()) webkit_web_view_load_uri(view_, settings_.url.c_str());
    if (visible) gtk_widget_show(window_);
}

void ShellWindow::teardown() {
    if (state_save_timer_) {
        g_source_remove(state_save_timer_);
        state_save_timer_ = 0;
    }
    if (content_) {
        g_signal_handlers_disconnect_by_data(content_, this);
        g_clear_object(&content_);
    }
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    if (window_) g_signal_handlers_disconnect_by_data(window_, this);
    view_ = nullptr;
    window_ = nullptr;
}

void ShellWindow::destroy() {
    if (!window_) return;
    save_state();
    gtk_widget_destroy(window_);
}

window_state::Snapshot ShellWindow::snapshot() const {
    window_state::Snapshot now;
    GtkWindow* win = GTK_WINDOW(window_);
    gtk_window_get_size(win, &now.width, &now.height);
    gtk_window_get_position(win, &now.x, &now.y);
    GdkWindow* gdk = gtk_widget_get_window(window_);
    const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    now.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    now.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    now.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    now.visible = gtk_widget_get_visible(window_);
    now.decorated = gtk_window_get_decorated(win);
    return now;
}

void ShellWindow::save_state() {
    auto* store = app_.window_state();
    if (!store || !window_) return;
    if (state_save_timer_) {
        g_source_remove(state_save_timer_);
        state_save_timer_ = 0;
    }
    // A window that was never shown has no place of its own yet.
    if (!gtk_widget_get_realized(window_)) return;
    store->remember(settings_.label, snapshot());
    store->write();
}

void ShellWindow::note_state_change() {
    auto* store = app_.window_state();
    if (!store || !gtk_widget_get_realized(window_)) return;
    // Taken as each event arrives, not when the write falls due: a maximize
    // that follows a resize within the delay, or that waits in the queue of a
    // busy main loop, must not leave the normal size unrecorded.
    store->remember(settings_.label, snapshot());
    if (state_save_timer_) g_source_remove(state_save_timer_);
    state_save_timer_ = g_timeout_add(STATE_SAVE_DELAY_MS, on_state_save_due, this);
}

gboolean ShellWindow::on_state_save_due(gpointer self) {
    auto* w = static_cast<ShellWindow*>(self);
    w->state_save_timer_ = 0;  // this source ends by returning REMOVE
    w->save_state();
    return G_SOURCE_REMOVE;
}

gboolean ShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<ShellWindow*>(self)->save_state();
    return FALSE;  // nothing holds a close back
}

void ShellWindow::on_destroyed(GtkWidget*, gpointer self) {
    auto* w = static_cast<ShellWindow*>(self);
    auto keep = w->shared_from_this();
    w->teardown();
    w->app_.window_closed(*w);
}

gboolean ShellWindow::on_configure(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<ShellWindow*>(self)->note_state_change();
    return FALSE;
}

gboolean ShellWindow::on_window_state(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<ShellWindow*>(self)->note_state_change();
    return FALSE;
}

namespace {

const char* request_uri(WebKitNavigationAction* action) {
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    return request ? webkit_uri_request_get_uri(request) : nullptr;
}

}  // namespace

bool ShellWindow::may_load(const char* uri) {
    const NavigationHook hook = settings_.on_navigation;
    return !hook || !uri || hook(NavigationRequest{uri, FrameScope::Unknown});
}

gboolean ShellWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer self) {
    // Every navigation of the page, of the top-level document and of embedded
    // frames alike, is put to the hook. The engine's navigation action does
    // not say which frame navigates, so the scope stays unknown. A link's
    // request for a new window is put to it too and then dropped: the hook's
    // refusal is what takes a foreign address to the browser.
    const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && !new_window) return FALSE;
    auto* w = static_cast<ShellWindow*>(self);
    auto keep = w->shared_from_this();
    const bool allowed =
        w->may_load(request_uri(webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision))));
    if (allowed && !new_window) return FALSE;  // the engine's own handling loads it
    // Ignored, the document stays as it was and no history entry is made.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

GtkWidget* ShellWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
    // A script's window.open that the page bridge did not take (in a frame,
    // say) ends here. The engine never opens a window of its own; the
    // address is put to the hook like a navigation, so a foreign one reaches
    // the browser.
    auto* w = static_cast<ShellWindow*>(self);
    auto keep = w->shared_from_this();
    (void)w->may_load(request_uri(action));
    return nullptr;
}

void ShellWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    auto* w = static_cast<ShellWindow*>(self);
    if (event == WEBKIT_LOAD_COMMITTED) {
        // From here on the new document is the one that calls; a call the
        // old one sent is judged against it.
        const char* uri = webkit_web_view_get_uri(view);
        w->page_.commit(uri ? uri : "", w->settings_.label);
    }
    if (!w->settings_.on_page_load) return;
    PageLoadEvent page;
    if (event == WEBKIT_LOAD_STARTED) {
        page.kind = PageLoadEvent::Kind::Started;
    } else if (event == WEBKIT_LOAD_FINISHED) {
        page.kind = PageLoadEvent::Kind::Finished;
    } else {
        return;
    }
    const char* uri = webkit_web_view_get_uri(view);
    page.url = uri ? uri : "";
    auto keep = w->shared_from_this();
    const PageLoadHook hook = w->settings_.on_page_load;
    hook(*w, page);
}

gboolean ShellWindow::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                        WebKitScriptMessageReply* reply, gpointer self) {
    auto* w = static_cast<ShellWindow*>(self);
    auto keep = w->shared_from_this();
    auto responder =
        std::make_shared<ReplyResponder>(w->app_.main(), reply, jsc_value_get_context(value));
    // Turning a string into text costs a pass over all of it, which for the
    // largest messages a frame can post holds the main thread for long; the
    // engine is asked first whether it is longer than any call.
    if (!w->view_ || !jsc_value_is_string(value) ||
        js_string_longer_than(value, INVOKE_MESSAGE_MAX_BYTES).value_or(true)) {
        responder->reject(MALFORMED_CALL_TEXT);
        return TRUE;
    }
    // The engine's own copy of the text, bytes and length, read in place.
    g_autoptr(GBytes) bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const auto* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
    auto read =
        w->calls_.read(data ? std::string_view(data, size) : std::string_view(), w->token_);
    if (auto* refused = std::get_if<CallRefused>(&read)) {
        responder->reject(std::move(refused->message));
        return TRUE;
    }
    auto& call = std::get<PageCallView>(read);
    // Judged against the page that committed last: a call its predecessor
    // sent, arriving after another origin committed, is refused.
    if (!w->page_.admits_sender(call.sender_url)) {
        responder->reject(ctx::acl_refusal(call.command));
        return TRUE;
    }
    Invoke invoke;
    invoke.command = call.command;
    invoke.window = std::move(keep);
    invoke.app = &w->app_;
    invoke.responder = std::move(responder);
    handle_page_call(w->app_, w->app_.command_handler(), w->page_.site(), std::move(invoke),
                     std::move(call.args));
    return TRUE;
}

Status ShellWindow::on_main(const std::function<Status(GtkWindow*, WebKitWebView*)>& op) {
    auto result = app_.main().call([self = shared_from_this(), op]() -> Status {
        if (!self->window_ || !self->view_) return Status::fail(CLOSED_TEXT);
        return op(GTK_WINDOW(self->window_), self->view_);
    });
    return result ? *result : Status::fail(LOOP_ENDED_TEXT);
}

std::optional<std::string> ShellWindow::url() {
    auto result = app_.main().call([self = shared_from_this()]() -> std::optional<std::string> {
        if (!self->view_) return std::nullopt;
        const char* uri = webkit_web_view_get_uri(self->view_);
        return std::string(uri ? uri : "");
    });
    return result ? *result : std::nullopt;
}

bool ShellWindow::shows_page_of(const url::Origin& origin) {
    if (app_.main().is_current()) return view_ && page_.is_of(origin);
    // A task the loop runs after its waiter gave up must own what it reads.
    const auto result = app_.main().call([self = shared_from_this(), origin] {
        return self->view_ && self->page_.is_of(origin);
    });
    return result.value_or(false);
}

Status ShellWindow::eval(const std::string& script) {
    return on_main([script](GtkWindow*, WebKitWebView* view) {
        webkit_web_view_evaluate_javascript(view, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
        return Status::success();
    });
}

Status ShellWindow::navigate(const std::string& url) {
    return on_main([url](GtkWindow*, WebKitWebView* view) {
        webkit_web_view_load_uri(view, url.c_str());
        return Status::success();
    });
}

Result<bool> ShellWindow::is_maximized() {
    auto result = app_.main().call([self = shared_from_this()]() -> Result<bool> {
        if (!self->window_) return Result<bool>::fail(CLOSED_TEXT);
        return Result<bool>::ok(gtk_window_is_maximized(GTK_WINDOW(self->window_)));
    });
    return result ? *result : Result<bool>::fail(LOOP_ENDED_TEXT);
}

Status ShellWindow::maximize() {
    return on_main([](GtkWindow* win, WebKitWebView*) {
        gtk_window_maximize(win);
        return Status::success();
    });
}

Status ShellWindow::unmaximize() {
    return on_main([](GtkWindow* win, WebKitWebView*) {
        gtk_window_unmaximize(win);
        return Status::success();
    });
}

Status ShellWindow::minimize() {
    return on_main([](GtkWindow* win, WebKitWebView*) {
        gtk_window_iconify(win);
        return Status::success();
    });
}

Status ShellWindow::unminimize() {
    return on_main([](GtkWindow* win, WebKitWebView*) {
        gtk_window_deiconify(win);
        return Status::success();
    });
}

Status ShellWindow::show() {
    return on_main([](GtkWindow* win, WebKitWebView*) {
        gtk_widget_show(GTK_WIDGET(win));
        return Status::success();
    });
}

Status ShellWindow::set_focus() {
    return on_main([](GtkWindow* win, WebKitWebView*) {
        // Window managers refuse focus requests without a recent timestamp
        // (a hand-over from a second launch comes without a user event), so
        // the X server's own clock stands in.
        guint32 timestamp = gtk_get_current_event_time();
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(win));
        if (timestamp == GDK_CURRENT_TIME) timestamp = x11_server_time(gdk);
        gtk_window_present_with_time(win, timestamp);
        return Status::success();
    });
}

Status ShellWindow::close() {
    return on_main([](GtkWindow* win, WebKitWebView*) {
        gtk_window_close(win);
        return Status::success();
    });
}

Status ShellWindow::start_dragging() {
    return on_main([](GtkWindow* win, WebKitWebView*) {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(win));
        if (!gdk) return Status::fail("window is not on screen");
        GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return Status::fail("no pointer");
        gint root_x = 0, root_y = 0;
        gdk_device_get_position(pointer, nullptr, &root_x, &root_y);
        GdkModifierType mask = GdkModifierType(0);
        gdk_window_get_device_position(gdk, pointer, nullptr, nullptr, &mask);
        const int button = (mask & GDK_BUTTON1_MASK)   ? 1
                           : (mask & GDK_BUTTON2_MASK) ? 2
                           : (mask & GDK_BUTTON3_MASK) ? 3
                                                       : 0;
        // Without a held button the move would never end.
        if (button == 0) return Status::fail(NO_BUTTON_TEXT);
        gtk_window_begin_move_drag(win, button, root_x, root_y, gtk_get_current_event_time());
        return Status::success();
    });
}

Status ShellWindow::set_badge_count(std::optional<int64_t> count) {
    return app_.badge().set(count);
}

}  // namespace ws::gtk
