// The window shell: native windows with one web view each, the page-side
// invoke channel, the event loop and the facilities (single instance, window
// state, opener, dialog, notification, updater). The application talks to the platform
// only through this header; the GTK backend and the in-memory fake implement it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "context/context.h"

namespace ws {

using Json = nlohmann::json;

// A failure that the window shell reports back: a short human-readable text.
struct Error {
    std::string message;
};

template <class T>
struct Result {
    std::optional<T> value;
    Error error;
    static Result ok(T v) { return Result{std::move(v), {}}; }
    static Result fail(std::string m) { return Result{std::nullopt, Error{std::move(m)}}; }
    explicit operator bool() const { return value.has_value(); }
};

struct Status {
    bool ok = true;
    Error error;
    static Status success() { return {}; }
    static Status fail(std::string m) { return Status{false, Error{std::move(m)}}; }
    explicit operator bool() const { return ok; }
};

struct LogicalSize {
    double width = 0;
    double height = 0;
};

class Window;
class App;
using WindowPtr = std::shared_ptr<Window>;

struct PageLoadEvent {
    enum class Kind { Started, Finished };
    Kind kind = Kind::Started;
    std::string url;
};

struct DownloadEvent {
    enum class Kind { Requested, Finished };
    Kind kind = Kind::Requested;
    std::string url;  // the source address
    std::filesystem::path
        destination;  // Requested: the proposed destination; the hook may change it
    std::optional<std::filesystem::path> path;  // Finished: the saved file, when there is one
    bool success = false;                       // Finished: whether it completed
    // Requested: the hook leaves the destination to the user, who is asked
    // for it, starting from `destination`; declining cancels the download.
    bool ask_user = false;
};

// Which document of a window a navigation belongs to. The engine does not
// always say: WebKitGTK puts top-level and embedded-frame navigations to the
// same hook without telling them apart.
enum class FrameScope { TopLevel, Embedded, Unknown };

// A navigation about to happen in a window's web view, of its top-level page
// or of a frame embedded in it. A page's request for a new window is put to
// the hook as well; the web view never opens that window itself, whatever
// the answer.
struct NavigationRequest {
    std::string url;
    FrameScope scope = FrameScope::Unknown;
};

// Called for every navigation of the top-level page and of embedded frames
// alike: true lets the web view load it; false leaves that document as it was.
using NavigationHook = std::function<bool(const NavigationRequest& request)>;
using PageLoadHook = std::function<void(Window& window, const PageLoadEvent& event)>;
// Answers whether the download may go ahead.
using DownloadHook = std::function<bool(Window& window, DownloadEvent& event)>;

// What a window is built with. Dropped files always reach the page as its
// own drag-and-drop events, and the frame's shadow is the window manager's.
struct WindowSettings {
    std::string label;
    std::string url;  // an outside web address
    std::string title;
    LogicalSize inner_size;
    LogicalSize min_inner_size;
    bool decorations = true;
    std::string init_script;  // main frame only, at document start
    NavigationHook on_navigation;
    PageLoadHook on_page_load;
    DownloadHook on_download;
};

// One native window with its one web view. Operations called off the main
// thread are carried out on it.
class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;

    // The current top-level address of the page. Served on the main thread;
    // a caller on another thread waits for it. Empty when the window is gone.
    virtual std::optional<std::string> url() = 0;
    // Whether the page the window shows now is of this tuple origin, as the
    // URL module decides; false when the window is gone. This default reads
    // url(); a backend that keeps its page's origin answers from it.
    virtual bool shows_page_of(const url::Origin& origin);
    // Runs a script in the page; the result is not awaited.
    virtual Status eval(const std::string& script) = 0;
    virtual Status navigate(const std::string& url) = 0;

    virtual Result<bool> is_maximized() = 0;
    virtual Status maximize() = 0;
    virtual Status unmaximize() = 0;
    virtual Status minimize() = 0;
    virtual Status unminimize() = 0;
    virtual Status show() = 0;
    virtual Status set_focus() = 0;
    virtual Status close() = 0;
    virtual Status start_dragging() = 0;
    // The application's one launcher badge; nullopt removes it.
    virtual Status set_badge_count(std::optional<int64_t> count) = 0;
};

// One answer per call: the first resolve or reject wins, later ones are dropped.
class Responder {
public:
    virtual ~Responder() = default;
    void resolve(Json value);
    // The simple answers, for callers that build no JSON value of their own.
    void resolve_null();
    void resolve_bool(bool value);
    void resolve_text(std::string text);
    void reject(std::string message) {
        if (claim()) send_error(std::move(message));
    }
    bool answered() const;

protected:
    virtual void send_value(Json value) = 0;
    virtual void send_error(std::string message) = 0;

private:
    bool claim();
    mutable std::mutex mu_;
    bool answered_ = false;
};
using ResponderPtr = std::shared_ptr<Responder>;

// A command call from a page, admitted by the permission tables. Its
// arguments travel beside it, so that code which only routes or answers
// calls never compiles the JSON library.
struct Invoke {
    std::string command;
    WindowPtr window;  // the window whose one web view called; may be empty
    App* app = nullptr;
    ResponderPtr responder;
};
// Answers whether it handled the call (false: no such command). The
// arguments are always a JSON object.
using CommandHandler = std::function<bool(Invoke& call, const Json& args)>;

enum class RunEvent { Ready, ExitRequested, Exit };

// Facilities.
class Opener {
public:
    virtual ~Opener() = default;
    // Opens an address with its default handler (the browser for web pages).
    virtual Status open_url(const std::string& url) = 0;
    // Hands an address to the desktop's default handler for its scheme from
    // this process itself (GIO's default-handler launch): answers whether
    // the handler was started. Main thread only.
    virtual Status launch_default(const std::string& url) = 0;
    virtual Status open_path(const std::filesystem::path& path) = 0;
    virtual Status reveal_item(const std::filesystem::path& path) = 0;
};

class Dialog {
public:
    virtual ~Dialog() = default;
    // Blocking folder picker, modal to `parent` when given; call it off the
    // main thread. Empty when cancelled.
    virtual std::optional<std::filesystem::path> pick_folder(
        const std::optional<std::filesystem::path>& start, Window* parent) = 0;
};

class Notifier {
public:
    virtual ~Notifier() = default;
    // Shows a system notification without waiting for it; failures are dropped.
    virtual void show(const std::string& title, const std::string& body) = 0;
};

// How a program that was waited for ended.
struct ExitStatus {
    std::optional<int> code;    // it exited with this status
    std::optional<int> signal;  // it was ended by this signal
    bool success() const { return code && *code == 0; }
    // "exit status: N" or "signal: N (NAME)".
    std::string text() const;
};

// The text of an operating-system error: "{description} (os error N)".
std::string os_error_text(int error_number);

// What a launch does when its program cannot start: it is told why.
using IfNotStarted = std::function<void(const Error& error)>;

// Starting other programs. argv[0] is looked up in PATH.
class Processes {
public:
    virtual ~Processes() = default;
    // Starts the program and does not wait; the child is reaped when it ends,
    // so none is left behind as a zombie.
    virtual Status spawn(const std::vector<std::string>& argv) = 0;
    // Like spawn, but the caller does not even wait for the start: a backend
    // may start the program on a thread of its own, in the order asked, and
    // run if_not_started there. This one starts it at once.
    virtual void launch(std::vector<std::string> argv, IfNotStarted if_not_started);
    // Starts the program and waits for it to end. Call it off the main thread.
    virtual Result<ExitStatus> run(const std::vector<std::string>& argv) = 0;
};

// Time as the application sees it. The monotonic clock stands still while the
// computer sleeps; the fake backend moves both clocks by hand.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point monotonic() = 0;
    virtual std::chrono::system_clock::time_point wall() = 0;
    // Waits this long; the fake moves its clocks instead of waiting.
    virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

// The computer's own clocks, for real backends.
Clock& system_clock();

// The platform's own names, as the backend gives them: the application
// reports them and words its log lines with them, so that it names no
// platform itself.
struct PlatformNames {
    // What the page bridge reports as the platform ("linux").
    std::string_view platform;
    // What Opener::launch_default goes through ("GIO").
    std::string_view default_handler;
    // The desktop's program that opens an address with its default handler,
    // looked up in PATH ("xdg-open").
    std::string_view open_program;
};

// A newer version of the application, as the update server describes it.
struct Update {
    std::string version;  // semantic version text, e.g. "1.0.11"
    std::string notes;
    std::string pub_date;
    std::string url;        // the archive's https address
    std::string signature;  // base64 of the archive's minisign signature file
};

// The updater facility: finds a newer version, fetches and verifies it, and
// puts it in place on disk. Call it off the main thread, except install.
class Updater {
public:
    virtual ~Updater() = default;
    // A newer version, no value when there is nothing newer, or an error.
    virtual Result<std::optional<Update>> check() = 0;
    // The whole archive, its signature verified against the configured key.
    virtual Result<std::vector<uint8_t>> download(const Update& update) = 0;
    // Verifies the archive again, then replaces the installed program whole.
    // The running process goes on running the old version.
    virtual Status install(const Update& update, const std::vector<uint8_t>& archive) = 0;
};
using UpdaterPtr = std::shared_ptr<Updater>;

// The application handle.
class App {
public:
    virtual ~App() = default;

    virtual const ctx::AppContext& context() const = 0;

    virtual WindowPtr get_window(const std::string& label) = 0;
    virtual std::vector<WindowPtr> windows() = 0;
    // Main thread only.
    virtual Result<WindowPtr> create_window(WindowSettings settings) = 0;

    virtual void run_on_main(std::function<void()> task) = 0;
    // Runs the task on the main thread and waits for it at most `limit`;
    // answers whether it ran to its end within that time. A task that misses
    // its time may still run later, so it must own what it touches.
    virtual bool run_on_main_within(std::function<void()> task,
                                    std::chrono::milliseconds limit) = 0;
    // Starts a task on a worker (the runtime's blocking pool); not awaited.
    // The name says which task it is where its failure is reported.
    virtual void spawn(std::function<void()> task, std::string_view name) = 0;
    // As spawn, for work that must keep its order and not be lost: tasks of
    // one name given here run one at a time, in the order given, and a quit
    // waits for them (bounded) instead of dropping those still waiting. A
    // shell whose tasks run one by one in order anyway may simply spawn.
    virtual void spawn_in_order(std::function<void()> task, std::string_view name) {
        spawn(std::move(task), name);
    }

    // Starts body on a thread of its own that nobody joins, named `name` (at
    // most 15 characters) where the system lists threads; false when the
    // system refused a thread.
    virtual bool start_thread(const char* name, std::function<void()> body) = 0;

    // Raises the exit request, then ends the event loop with this code.
    virtual void exit(int code) = 0;
    // Starts the program anew and ends this process; does not return.
    [[noreturn]] virtual void restart() = 0;

    // Standard folders; empty when they cannot be resolved.
    virtual std::optional<std::filesystem::path> app_data_dir() = 0;
    virtual std::optional<std::filesystem::path> app_config_dir() = 0;
    virtual std::optional<std::filesystem::path> download_dir() = 0;
    virtual std::filesystem::path temp_dir() = 0;

    virtual Opener& opener() = 0;
    virtual Dialog& dialog() = 0;
    virtual Notifier& notifier() = 0;
    virtual Processes& processes() = 0;
    virtual Clock& clock() = 0;
    virtual const PlatformNames& platform_names() const = 0;
    // An updater built from the facility's settings in the configuration
    // record; an error when they do not hold or there is nothing to update,
    // and in a shell without the facility.
    virtual Result<UpdaterPtr> updater() {
        return Result<UpdaterPtr>::fail("this window shell has no updater facility");
    }

    // Managed state, registered with the builder before the build.
    template <class T>
    T& state() {
        return *static_cast<T*>(managed_state(std::type_index(typeid(T))));
    }

protected:
    virtual void* managed_state(std::type_index type) = 0;
};

namespace state_flags {
inline constexpr uint32_t SIZE = 0x01;
inline constexpr uint32_t POSITION = 0x02;
inline constexpr uint32_t MAXIMIZED = 0x04;
inline constexpr uint32_t VISIBLE = 0x08;
inline constexpr uint32_t DECORATIONS = 0x10;
inline constexpr uint32_t FULLSCREEN = 0x20;
// Everything but the decorations, which follow the application's own choice.
inline constexpr uint32_t ALL_BUT_DECORATIONS = SIZE | POSITION | MAXIMIZED | VISIBLE | FULLSCREEN;
}  // namespace state_flags

struct WindowStateSettings {
    std::string filename = ".window-state.json";
    uint32_t flags = state_flags::ALL_BUT_DECORATIONS;
};

using SecondInstanceHandler =
    std::function<void(App& app, std::vector<std::string> args, std::string cwd)>;
using SetupHandler = std::function<Status(App& app)>;
using RunEventHandler = std::function<void(App& app, RunEvent event)>;

// What the application hands the window shell before the build. Facilities
// are initialized in the order they were added.
class Builder {
public:
    enum class Facility { SingleInstance, WindowState, Opener, Dialog, Notification, Updater };

    Builder& single_instance(SecondInstanceHandler handler);
    Builder& window_state(WindowStateSettings settings);
    Builder& opener();
    Builder& dialog();
    Builder& notification();
    Builder& updater();
    template <class T>
    Builder& manage(std::shared_ptr<T> value) {
        managed_[std::type_index(typeid(T))] = std::move(value);
        return *this;
    }
    Builder& invoke_handler(CommandHandler handler);
    Builder& setup(SetupHandler handler);

    const std::vector<Facility>& facilities() const { return facilities_; }
    const SecondInstanceHandler& second_instance_handler() const { return on_second_instance_; }
    const WindowStateSettings& window_state_settings() const { return window_state_; }
    const CommandHandler& command_handler() const { return command_handler_; }
    const SetupHandler& setup_handler() const { return setup_; }
    void* managed(std::type_index type) const;

private:
    std::vector<Facility> facilities_;
    SecondInstanceHandler on_second_instance_;
    WindowStateSettings window_state_;
    CommandHandler command_handler_;
    SetupHandler setup_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> managed_;
};

// A built application, ready to run its event loop on the calling thread.
class Application {
public:
    virtual ~Application() = default;
    virtual App& handle() = 0;
    // Runs the event loop; answers the process exit code.
    virtual int run(RunEventHandler on_event) = 0;
    // After run: stops taking background tasks and waits at most `limit` for
    // those still running, which hold the handle. Answers whether none is
    // left, that is whether the application may go now.
    virtual bool end_tasks(std::chrono::milliseconds /*limit*/) { return true; }
};

// The shell's own scheme for the embedded pages ("yelt://localhost/index.html"):
// pages under it are the application's local pages for the permission check.
inline constexpr std::string_view LOCAL_SCHEME = "yelt";
ctx::PageKind page_kind_of(std::string_view top_level_url);

// The shell's gate in front of the command handler: the permission check,
// then the handler; answers an unhandled call as a missing command. Backends
// call it on the main thread for every page call.
void handle_page_call(App& app, const CommandHandler& handler, const ctx::CallSite& site,
                      Invoke call, Json args);

}  // namespace ws
