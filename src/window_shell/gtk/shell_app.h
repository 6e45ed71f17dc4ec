// The GTK application: the App handle and the runnable Application in one.
// It owns the label table of windows, the facilities and the event loop.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/window_shell/gtk/desktop_services.h"
#include "src/window_shell/gtk/folder_picker.h"
#include "src/window_shell/gtk/main_thread.h"
#include "src/window_shell/gtk/processes.h"
#include "src/window_shell/gtk/session_bus.h"
#include "src/window_shell/gtk/single_instance.h"
#include "src/window_shell/gtk/window_state_store.h"
#include "src/base/task_pool.h"
#include "src/window_shell/window_shell.h"

namespace ws::gtk {

class ShellWindow;

// The computer's clocks, with sleeps that rest on the task pool: a quit does
// not wait for a task asleep, and one asleep when the application ends never
// wakes to touch it.
class RestingClock final : public Clock {
public:
    explicit RestingClock(base::TaskPool& pool) : pool_(pool) {}
    std::chrono::steady_clock::time_point monotonic() override {
        return system_clock().monotonic();
    }
    std::chrono::system_clock::time_point wall() override { return system_clock().wall(); }
    void sleep_for(std::chrono::nanoseconds duration) override { pool_.rest_for(duration); }

private:
    base::TaskPool& pool_;
};

class ShellApp final : public App, public Application {
public:
    ShellApp(Builder builder, ctx::AppContext context, std::vector<std::string> argv,
             std::string exe_path);
    ~ShellApp() override;

    // Facilities in the builder's order, then the display and the engine.
    // A second launch does not come back from here (exit status 0).
    Status start();

    // App
    const ctx::AppContext& context() const override { return context_; }
    WindowPtr get_window(const std::string& label) override;
    std::vector<WindowPtr> windows() override;
    Result<WindowPtr> create_window(WindowSettings settings) override;
    void run_on_main(std::function<void()> task) override;
    bool run_on_main_within(std::function<void()> task, std::chrono::milliseconds limit) override;
    void spawn(std::function<void()> task, std::string_view name) override;
    void spawn_in_order(std::function<void()> task, std::string_view name) override;
    bool start_thread(const char* name, std::function<void()> body) override;
    void exit(int code) override;
    [[noreturn]] void restart() override;
    std::optional<std::filesystem::path> app_data_dir() override;
    std::optional<std::filesystem::path> app_config_dir() override;
    std::optional<std::filesystem::path> download_dir() override;
    std::filesystem::path temp_dir() override;
    Opener& opener() override { return *opener_; }
    Dialog& dialog() override { return *dialog_; }
    Notifier& notifier() override { return *notifier_; }
    Processes& processes() override { return processes_; }
    Clock& clock() override { return clock_; }
    const PlatformNames& platform_names() const override;
    Result<UpdaterPtr> updater() override;

    // Application
    App& handle() override { return *this; }
    int run(RunEventHandler on_event) override;
    bool end_tasks(std::chrono::milliseconds limit) override;

    // For the windows, main thread.
    MainThread& main() { return main_; }
    WebKitWebContext* web_context() const { return web_context_; }
    const CommandHandler& command_handler() const { return builder_.command_handler(); }
    WindowStateStore* window_state() { return window_state_.get(); }
    LauncherBadge& badge() { return *badge_; }
    void window_closed(ShellWindow& window);
    std::shared_ptr<ShellWindow> window_of(WebKitWebView* view);

protected:
    void* managed_state(std::type_index type) override { return builder_.managed(type); }

private:
    void request_exit(int code);
    void end_loop_once_downloads_end();
    bool quit_may_end() const;
    static gboolean on_quit_poll(gpointer self);
    void run_setup();
    void save_all_window_states();
    void install_default_icon();
    GtkWindow* active_window();
    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self);

    Builder builder_;
    ctx::AppContext context_;
    std::vector<std::string> argv_;
    std::string exe_path_;
    MainThread main_;

    std::unique_ptr<SingleInstance> single_instance_;
    std::unique_ptr<WindowStateStore> window_state_;
    SessionBus bus_;
    std::unique_ptr<Opener> opener_;
    std::unique_ptr<Dialog> dialog_;
    std::unique_ptr<Notifier> notifier_;
    std::unique_ptr<LauncherBadge> badge_;
    SpawnedProcesses processes_;
    base::TaskPool tasks_;
    RestingClock clock_{tasks_};
    bool updater_added_ = false;

    WebKitWebContext* web_context_ = nullptr;

    std::mutex windows_mu_;
    std::map<std::string, std::shared_ptr<ShellWindow>> windows_;

    GMainLoop* loop_ = nullptr;
    RunEventHandler on_event_;
    bool running_ = false;
    bool exiting_ = false;
    bool fatal_ = false;
    int exit_code_ = 0;
    // A quit that waits for downloads under way: until when it looks for
    // downloads the engine has yet to report, until when it waits, and
    // whether it has given up on them and cancelled them.
    std::chrono::steady_clock::time_point quit_settled_;
    std::chrono::steady_clock::time_point quit_until_;
    bool quit_cancelled_ = false;
};

}  // namespace ws::gtk
