// One native window with its one web view. The GTK and WebKit objects live on
// the main thread; every operation from another thread is carried there and
// waited for. After the window is closed every operation fails and url()
// answers nothing.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "src/window_shell/gtk/committed_page.h"
#include "src/window_shell/gtk/page_call_reader.h"
#include "src/window_shell/window_shell.h"
#include "src/window_shell/window_state.h"

namespace ws::gtk {

class ShellApp;

class ShellWindow final : public Window, public std::enable_shared_from_this<ShellWindow> {
public:
    // Main thread. Builds the window and its web view, gives back what the
    // window-state facility saved for the label, shows it and starts loading.
    static Result<std::shared_ptr<ShellWindow>> create(ShellApp& app, WindowSettings settings);
    ~ShellWindow() override;

    const std::string& label() const override { return settings_.label; }
    std::optional<std::string> url() override;
    // From the page as of its last committed load.
    bool shows_page_of(const url::Origin& origin) override;
    Status eval(const std::string& script) override;
    Status navigate(const std::string& url) override;
    Result<bool> is_maximized() override;
    Status maximize() override;
    Status unmaximize() override;
    Status minimize() override;
    Status unminimize() override;
    Status show() override;
    Status set_focus() override;
    Status close() override;
    Status start_dragging() override;
    Status set_badge_count(std::optional<int64_t> count) override;

    // Main thread.
    WebKitWebView* web_view() const { return view_; }
    GtkWindow* gtk_window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }
    const WindowSettings& settings() const { return settings_; }
    void save_state();
    // Closes the window at the end of the application, without the exit
    // request that closing the last window raises.
    void destroy();

private:
    ShellWindow(ShellApp& app, WindowSettings settings, std::string token);
    void build();
    void note_state_change();
    void teardown();
    window_state::Snapshot snapshot() const;
    // Runs op on the main thread while the window is open.
    Status on_main(const std::function<Status(GtkWindow*, WebKitWebView*)>& op);
    // The navigation hook's answer for an address; no hook or no address: yes.
    bool may_load(const char* uri);

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroyed(GtkWidget*, gpointer self);
    static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_window_state(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer self);
    static gboolean on_state_save_due(gpointer self);

    ShellApp& app_;
    WindowSettings settings_;
    std::string token_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    guint state_save_timer_ = 0;
    bool shown_ = false;
    // Main thread: the page calls are judged against, set when a load
    // commits, and the reader of their messages.
    CommittedPage page_;
    PageCallReader calls_;
};

}  // namespace ws::gtk
