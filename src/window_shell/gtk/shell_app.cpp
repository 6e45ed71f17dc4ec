#include "src/window_shell/gtk/shell_app.h"

#include <glib-unix.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "src/window_shell/gtk/downloads.h"
#include "src/window_shell/gtk/local_scheme.h"
#include "src/window_shell/gtk/shell_window.h"
#include "src/window_shell/updater/updater.h"

namespace ws::gtk {

namespace {

constexpr const char* APPLICATION_NAME = "yeltOS";
constexpr const char* DUPLICATE_LABEL_TEXT = "a window with the label {} already exists";
constexpr const char* NOT_MAIN_TEXT = "the application has ended";
constexpr const char* DOWNLOADS_FOLDER = "Downloads";
constexpr int SETUP_FAILED_EXIT = 1;
constexpr int NOT_ANSWERED_EXIT = 1;
constexpr const char* NOT_ANSWERED_TEXT =
    "yeltOS is already running but did not take this launch; try again in a moment";
constexpr int QUIT_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};
// A quit waits this long for downloads under way and for their records.
constexpr auto QUIT_WAIT = std::chrono::seconds(5);
// The engine reports a download once its response has come, which can be
// after its last byte has left the server: a quit looks at least this long
// for such downloads before it finds none under way.
constexpr auto QUIT_SETTLE = std::chrono::milliseconds(150);
// Then the downloads it gave up on have this long to be cancelled, the
// engine removing what it wrote of them.
constexpr auto CANCEL_WAIT = std::chrono::seconds(2);
// How often a waiting quit looks again.
constexpr guint QUIT_LOOK_MS = 20;
constexpr const char* QUIT_GAVE_UP_TEXT =
    "quit: downloads under way or their records did not end within %lld s; %zu download(s) "
    "cancelled\n";

std::string with_label(std::string_view text, const std::string& label) {
    const size_t at = text.find("{}");
    std::string out(text.substr(0, at));
    out += label;
    out += text.substr(at + 2);
    return out;
}

std::optional<std::filesystem::path> under(const char* base, const std::string& name) {
    if (!base || !*base || name.empty()) return std::nullopt;
    return std::filesystem::path(base) / name;
}

// Between the realizing of one window and the next, the default icon's pixels
// need not be in memory: a megabyte of the program's constant data, read
// back from the program file when the next window is realized.
gboolean release_icon_pages(GSignalInvocationHint*, guint n_params, const GValue* params,
                            gpointer data) {
    if (n_params == 0 || !GTK_IS_WINDOW(g_value_get_object(&params[0]))) return TRUE;
    const auto* icon = static_cast<const ctx::Icon*>(data);
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<uintptr_t>(icon->rgba);
    // Whole pages of pixels only: the bytes around them are other constants.
    const uintptr_t first = (start + page - 1) & ~(page - 1);
    const uintptr_t end = (start + icon->size) & ~(page - 1);
    // Advice only: when it is not taken, the pages stay as they were.
    if (end > first) (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
    return TRUE;  // stays for the next window
}

}  // namespace

ShellApp::ShellApp(Builder builder, ctx::AppContext context, std::vector<std::string> argv,
                   std::string exe_path)
    : builder_(std::move(builder)),
      context_(std::move(context)),
      argv_(std::move(argv)),
      exe_path_(std::move(exe_path)),
      opener_(std::make_unique<AbsentOpener>()),
      dialog_(std::make_unique<AbsentDialog>()),
      notifier_(std::make_unique<AbsentNotifier>()) {}

ShellApp::~ShellApp() {
    if (single_instance_) single_instance_->close();
    if (loop_) g_main_loop_unref(loop_);
}

Status ShellApp::start() {
    const std::string bundle_id = context_.config.identifier;
    for (const Builder::Facility facility : builder_.facilities()) {
        switch (facility) {
            case Builder::Facility::SingleInstance: {
                g_autofree gchar* cwd = g_get_current_dir();
                Handoff self{argv_, cwd ? cwd : ""};
                auto started = SingleInstance::start(bundle_id, self);
                if (started.outcome == SingleInstance::Outcome::HandedOver) std::exit(0);
                if (started.outcome == SingleInstance::Outcome::NotAnswered) {
                    // Never a second instance beside one that is busy.
                    std::fprintf(stderr, "%s\n", NOT_ANSWERED_TEXT);
                    std::exit(NOT_ANSWERED_EXIT);
                }
                single_instance_ = std::move(started.instance);
                break;
            }
            case Builder::Facility::WindowState: {
                auto dir = app_config_dir();
                if (dir) {
                    window_state_ = std::make_unique<WindowStateStore>(
                        *dir / builder_.window_state_settings().filename,
                        builder_.window_state_settings().flags);
                }
                break;
            }
            case Builder::Facility::Opener:
                opener_ = std::make_unique<DesktopOpener>(main_, bus_);
                break;
            case Builder::Facility::Dialog:
                dialog_ = std::make_unique<FolderPicker>(main_, [this] { return active_window(); });
                break;
            case Builder::Facility::Notification:
                notifier_ = std::make_unique<DesktopNotifier>(main_, bus_, bundle_id);
                break;
            case Builder::Facility::Updater:
                // Built on demand from the configuration record's settings.
                updater_added_ = true;
                break;
        }
    }
    badge_ = std::make_unique<LauncherBadge>(main_, bus_, bundle_id);
    bus_.start();

    // The bundle identifier names the engine's data folders and the window
    // class, which the desktop entry of the same name (StartupWMClass) and
    // its launcher badge are matched by.
    const char* program = bundle_id.empty() ? APPLICATION_NAME : bundle_id.c_str();
    g_set_prgname(program);
    gdk_set_program_class(program);
    g_set_application_name(APPLICATION_NAME);
    if (!gtk_init_check(nullptr, nullptr)) return Status::fail("cannot open the display");

    web_context_ = webkit_web_context_get_default();
    register_local_scheme(web_context_, *context_.assets);
    g_signal_connect(web_context_, "download-started", G_CALLBACK(on_download_started), this);
    install_default_icon();

    if (single_instance_) {
        single_instance_->listen([this](Handoff handoff) {
            if (const auto& handler = builder_.second_instance_handler()) {
                handler(*this, std::move(handoff.args), std::move(handoff.cwd));
            }
        });
    }
    return Status::success();
}

void ShellApp::install_default_icon() {
    const ctx::Icon& icon = context_.default_window_icon;
    const size_t expected = size_t{icon.width} * icon.height * 4;
    if (!icon.rgba || icon.width == 0 || icon.height == 0 || icon.size != expected) return;
    // The pixels stay where the context keeps them (the program's own
    // embedded bytes, alive as long as the application): no second copy.
    g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new_from_data(
        icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
        static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
    if (!pixbuf) return;
    gtk_window_set_default_icon(pixbuf);
    // A window reads the pixels as it is realized, to hand them to the
    // window system; the hook runs after that, for every window.
    g_signal_add_emission_hook(g_signal_lookup("realize", GTK_TYPE_WIDGET), 0, release_icon_pages,
                               new ctx::Icon(icon),
                               [](gpointer data) { delete static_cast<ctx::Icon*>(data); });
}

WindowPtr ShellApp::get_window(const std::string& label) {
    std::lock_guard lock(windows_mu_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

std::vector<WindowPtr> ShellApp::windows() {
    std::lock_guard lock(windows_mu_);
    std::vector<WindowPtr> out;
    for (const auto& [label, window] : windows_) out.push_back(window);
    return out;
}

std::shared_ptr<ShellWindow> ShellApp::window_of(WebKitWebView* view) {
    std::lock_guard lock(windows_mu_);
    for (const auto& [label, window] : windows_) {
        if (window->web_view() == view) return window;
    }
    return nullptr;
}

Result<WindowPtr> ShellApp::create_window(WindowSettings settings) {
    auto made = main_.call([this, settings = std::move(settings)]() mutable -> Result<WindowPtr> {
        {
            std::lock_guard lock(windows_mu_);
            if (windows_.count(settings.label)) {
                return Result<WindowPtr>::fail(with_label(DUPLICATE_LABEL_TEXT, settings.label));
            }
        }
        const std::string label = settings.label;
        auto window = ShellWindow::create(*this, std::move(settings));
        if (!window) return Result<WindowPtr>::fail(window.error.message);
        std::lock_guard lock(windows_mu_);
        windows_[label] = *window.value;
        return Result<WindowPtr>::ok(*window.value);
    });
    return made ? std::move(*made) : Result<WindowPtr>::fail(NOT_MAIN_TEXT);
}

void ShellApp::window_closed(ShellWindow& window) {
    bool last = false;
    {
        std::lock_guard lock(windows_mu_);
        auto it = windows_.find(window.label());
        if (it != windows_.end() && it->second.get() == &window) windows_.erase(it);
        last = windows_.empty();
    }
    // Windows that go with the application keep their entries as they are.
    if (window_state_ && !exiting_) window_state_->closed(window.label());
    // Before the loop runs there is nothing to end yet.
    if (last && running_ && !exiting_) request_exit(0);
}

GtkWindow* ShellApp::active_window() {
    GtkWindow* fallback = nullptr;
    for (const auto& window : windows()) {
        auto* shell = static_cast<ShellWindow*>(window.get());
        GtkWindow* win = shell->gtk_window();
        if (!win) continue;
        if (gtk_window_is_active(win)) return win;
        if (!fallback) fallback = win;
    }
    return fallback;
}

void ShellApp::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
    auto* app = static_cast<ShellApp*>(self);
    if (app->quit_cancelled_) {
        // Too late to be saved and recorded before the program ends.
        webkit_download_cancel(download);
        return;
    }
    auto window = app->window_of(webkit_download_get_web_view(download));
    if (!window) return;
    const auto dir = app->download_dir();
    watch_download(download, window, dir ? *dir : app->temp_dir());
}

void ShellApp::run_on_main(std::function<void()> task) { main_.post(std::move(task)); }

bool ShellApp::run_on_main_within(std::function<void()> task, std::chrono::milliseconds limit) {
    return main_
        .call_within(
            [task = std::move(task)] {
                task();
                return true;
            },
            limit)
        .has_value();
}

bool ShellApp::start_thread(const char* name, std::function<void()> body) {
    return base::start_named_thread(name, std::move(body));
}

const PlatformNames& ShellApp::platform_names() const {
    // The desktop's default-handler launch is GIO's; xdg-open is what every
    // freedesktop desktop provides besides.
    static constexpr PlatformNames NAMES{"linux", "GIO", "xdg-open"};
    return NAMES;
}

void ShellApp::spawn(std::function<void()> task, std::string_view name) {
    // A refused or dropped task is reported by the pool; the process goes on.
    (void)tasks_.post(name, std::move(task));
}

void ShellApp::spawn_in_order(std::function<void()> task, std::string_view name) {
    (void)tasks_.post_in_order(name, std::move(task));
}

bool ShellApp::end_tasks(std::chrono::milliseconds limit) { return tasks_.close(limit); }

void ShellApp::exit(int code) {
    if (main_.is_current()) {
        request_exit(code);
        return;
    }
    main_.post([this, code] { request_exit(code); });
}

void ShellApp::request_exit(int code) {
    if (exiting_) return;
    exiting_ = true;
    exit_code_ = code;
    // Geometry first: the handler may take its time.
    save_all_window_states();
    if (on_event_) on_event_(*this, RunEvent::ExitRequested);
    end_loop_once_downloads_end();
}

// The engine reports a download's end, and the application records it, only
// while the loop runs: the loop goes on until the downloads under way have
// ended and their records are written, at most QUIT_WAIT. A download still
// waiting for the user's answer to the save dialog is not waited for.
void ShellApp::end_loop_once_downloads_end() {
    cancel_unanswered_downloads();
    const auto now = std::chrono::steady_clock::now();
    quit_settled_ = now + QUIT_SETTLE;
    quit_until_ = now + QUIT_WAIT;
    g_timeout_add(QUIT_LOOK_MS, on_quit_poll, this);
}

bool ShellApp::quit_may_end() const {
    return downloads_under_way() == 0 && !tasks_.has_in_order_work();
}

gboolean ShellApp::on_quit_poll(gpointer self) {
    auto* app = static_cast<ShellApp*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (!app->quit_cancelled_ && !app->quit_may_end() && now >= app->quit_until_) {
        std::fprintf(stderr, QUIT_GAVE_UP_TEXT, static_cast<long long>(QUIT_WAIT.count()),
                     downloads_under_way());
        app->quit_cancelled_ = true;
        app->quit_until_ = now + CANCEL_WAIT;
        cancel_downloads_under_way();
        return G_SOURCE_CONTINUE;
    }
    // Once given up, records still waiting are left to the end of the tasks.
    const bool done = app->quit_cancelled_ ? downloads_under_way() == 0
                                           : now >= app->quit_settled_ && app->quit_may_end();
    if (!done && now < app->quit_until_) return G_SOURCE_CONTINUE;
    if (app->loop_) g_main_loop_quit(app->loop_);
    return G_SOURCE_REMOVE;
}

void ShellApp::save_all_window_states() {
    for (const auto& window : windows()) static_cast<ShellWindow*>(window.get())->save_state();
}

void ShellApp::restart() {
    if (main_.is_current()) save_all_window_states();
    // The next process must find the socket free to become the running
    // instance.
    if (single_instance_) single_instance_->close();
    std::vector<char*> args;
    for (auto& a : argv_) args.push_back(a.data());
    if (args.empty()) args.push_back(exe_path_.data());
    args.push_back(nullptr);
    std::fflush(nullptr);
    // By path, not through /proc/self/exe: an installed update has replaced
    // the file, and the new one is what must start.
    execv(exe_path_.c_str(), args.data());
    execv("/proc/self/exe", args.data());
    std::fprintf(stderr, "restart failed: %s\n", std::strerror(errno));
    std::_Exit(SETUP_FAILED_EXIT);
}

Result<UpdaterPtr> ShellApp::updater() {
    if (!updater_added_) return Result<UpdaterPtr>::fail("the updater facility was not added");
    const auto& plugins = context_.config.plugins;
    const auto settings = plugins ? plugins->find("updater") : Json::const_iterator{};
    if (!plugins || settings == plugins->end()) {
        return Result<UpdaterPtr>::fail("the configuration has no updater settings");
    }
    return updater::make_updater(*settings, context_.config.version, exe_path_,
                                 std::string(ctx::update_ca_file()));
}

std::optional<std::filesystem::path> ShellApp::app_data_dir() {
    return under(g_get_user_data_dir(), context_.config.identifier);
}

std::optional<std::filesystem::path> ShellApp::app_config_dir() {
    return under(g_get_user_config_dir(), context_.config.identifier);
}

std::optional<std::filesystem::path> ShellApp::download_dir() {
    if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir) {
        return std::filesystem::path(dir);
    }
    const char* home = g_get_home_dir();
    if (!home || !*home) return std::nullopt;
    return std::filesystem::path(home) / DOWNLOADS_FOLDER;
}

std::filesystem::path ShellApp::temp_dir() { return std::filesystem::path(g_get_tmp_dir()); }

void ShellApp::run_setup() {
    if (const auto& setup = builder_.setup_handler()) {
        const Status status = setup(*this);
        if (!status) {
            // Fatal: the error's text, and no run events.
            std::fprintf(stderr, "%s\n", status.error.message.c_str());
            fatal_ = true;
            exit_code_ = SETUP_FAILED_EXIT;
            exiting_ = true;
            if (loop_) g_main_loop_quit(loop_);
            return;
        }
    }
    if (on_event_) on_event_(*this, RunEvent::Ready);
}

int ShellApp::run(RunEventHandler on_event) {
    on_event_ = std::move(on_event);
    loop_ = g_main_loop_new(nullptr, FALSE);
    main_.post([this] { run_setup(); });
    // A session that ends, or an interrupt, is a quit like any other: the
    // exit request is raised and the geometry saved.
    guint signal_sources[std::size(QUIT_SIGNALS)] = {};
    for (size_t i = 0; i < std::size(QUIT_SIGNALS); ++i) {
        signal_sources[i] = g_unix_signal_add(
            QUIT_SIGNALS[i],
            [](gpointer self) -> gboolean {
                static_cast<ShellApp*>(self)->request_exit(0);
                return G_SOURCE_CONTINUE;
            },
            this);
    }
    running_ = true;
    if (!exiting_) g_main_loop_run(loop_);
    running_ = false;
    for (guint source : signal_sources) g_source_remove(source);
    // Also when the loop ended on an exit request: nothing waits on the main
    // thread any more.
    main_.close();
    if (!fatal_ && on_event_) on_event_(*this, RunEvent::Exit);
    for (const auto& window : windows()) static_cast<ShellWindow*>(window.get())->destroy();
    if (single_instance_) single_instance_->close();
    return exit_code_;
}

}  // namespace ws::gtk
