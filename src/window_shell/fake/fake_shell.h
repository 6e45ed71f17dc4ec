// An in-memory window shell for unit tests: it records what it was asked and
// lets a test drive page calls, page loads, downloads and run events.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/window_shell/window_shell.h"

namespace ws::fake {

class FakeApp;

class FakeWindow final : public Window {
public:
    FakeWindow(FakeApp& app, WindowSettings settings);

    const std::string& label() const override { return settings_.label; }
    std::optional<std::string> url() override;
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

    // What the window was built with and asked to do.
    const WindowSettings& settings() const { return settings_; }
    std::vector<std::string> ops;      // window operations in order ("maximize", ...)
    std::vector<std::string> scripts;  // evaluated scripts
    std::vector<std::string> navigations;
    // All of the above in the one order they were asked for.
    struct Asked {
        enum class Kind { Op, Script, Navigation };
        Kind kind;
        std::string text;  // the operation's name, the script or the address
        bool operator==(const Asked&) const = default;
    };
    std::vector<Asked> journal;

    // Knobs a test turns.
    std::optional<std::string> current_url;  // empty: the address query fails
    bool maximized = false;
    bool minimized = false;
    bool visible = true;
    bool fail_state_query = false;
    bool fail_ops = false;
    bool closed = false;

    // Drives the window's hooks as the web view would.
    bool fire_navigation(const std::string& url, FrameScope scope = FrameScope::TopLevel);
    void fire_page_load(PageLoadEvent::Kind kind, const std::string& url);
    bool fire_download(DownloadEvent& event);

private:
    Status op(const char* name);
    // Writes what was asked into its kind's list and the journal.
    void record(Asked::Kind kind, std::string text);
    FakeApp& app_;
    WindowSettings settings_;
};

// For test failure messages: "script: …", "navigation: …", "op: …".
std::ostream& operator<<(std::ostream& out, const FakeWindow::Asked& asked);

// The answer a page call got.
struct Answer {
    bool answered = false;
    bool rejected = false;
    Json value;         // when resolved
    std::string error;  // when rejected
};

class RecordingResponder final : public Responder {
public:
    std::shared_ptr<Answer> answer = std::make_shared<Answer>();

protected:
    void send_value(Json value) override;
    void send_error(std::string message) override;
};

class FakeOpener final : public Opener {
public:
    Status open_url(const std::string& url) override;
    Status launch_default(const std::string& url) override;
    Status open_path(const std::filesystem::path& path) override;
    Status reveal_item(const std::filesystem::path& path) override;
    std::vector<std::string> opened_urls, opened_paths, revealed;
    std::vector<std::string> launched_urls;  // through launch_default
    bool fail = false;
    bool fail_launch = false;
};

class FakeDialog final : public Dialog {
public:
    std::optional<std::filesystem::path> pick_folder(
        const std::optional<std::filesystem::path>& start, Window* parent) override;
    std::optional<std::filesystem::path> next_pick;
    std::vector<std::optional<std::filesystem::path>> starts;
    std::vector<std::string> parents;  // labels of the windows it was modal to ("" for none)
};

class FakeNotifier final : public Notifier {
public:
    void show(const std::string& title, const std::string& body) override;
    struct Shown {
        std::string title, body;
    };
    std::vector<Shown> shown;
};

class FakeProcesses final : public Processes {
public:
    Status spawn(const std::vector<std::string>& argv) override;
    Result<ExitStatus> run(const std::vector<std::string>& argv) override;
    std::vector<std::vector<std::string>> spawned, ran;
    std::optional<std::string> spawn_error;      // set: every spawn fails with it
    std::deque<Result<ExitStatus>> run_results;  // next answers of run; exit 0 when empty
};

// Time that moves only when a test (or a sleep) moves it.
class FakeClock final : public Clock {
public:
    std::chrono::steady_clock::time_point monotonic() override;
    std::chrono::system_clock::time_point wall() override;
    // Moves both clocks at once instead of waiting.
    void sleep_for(std::chrono::nanoseconds duration) override;
    void advance(std::chrono::nanoseconds duration);
    std::vector<std::chrono::nanoseconds> sleeps() const;
    // Runs after each sleep; a test may throw from it to leave a loop that
    // would otherwise sleep forever.
    std::function<void(std::chrono::nanoseconds)> on_sleep;

private:
    mutable std::mutex mu_;
    std::chrono::nanoseconds moved_{0};
    std::vector<std::chrono::nanoseconds> sleeps_;
    const std::chrono::steady_clock::time_point mono_start_ =
        std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
    const std::chrono::system_clock::time_point wall_start_ =
        std::chrono::system_clock::time_point{} + std::chrono::seconds(1'700'000'000);
};

// An updater that answers what a test scripted, one answer per call, and
// records what it was asked.
class FakeUpdater final : public Updater {
public:
    Result<std::optional<Update>> check() override;
    Result<std::vector<uint8_t>> download(const Update& update) override;
    Status install(const Update& update, const std::vector<uint8_t>& archive) override;

    // Next answers. When none is left: nothing newer; download and install fail.
    std::deque<Result<std::optional<Update>>> check_results;
    std::deque<Result<std::vector<uint8_t>>> download_results;
    std::deque<Status> install_results;
    // Run inside check and install before they answer, so a test can act
    // while a check or an install runs.
    std::function<void()> during_check;
    std::function<void()> during_install;

    int checks = 0;
    std::vector<std::string> downloaded;  // versions, in order
    struct Installed {
        std::string version;
        std::vector<uint8_t> archive;
    };
    std::vector<Installed> installed;  // every install asked for, failed ones included
};

class FakeApp final : public App {
public:
    FakeApp(Builder builder, ctx::AppContext context);

    const ctx::AppContext& context() const override { return context_; }
    WindowPtr get_window(const std::string& label) override;
    std::vector<WindowPtr> windows() override;
    Result<WindowPtr> create_window(WindowSettings settings) override;
    void run_on_main(std::function<void()> task) override;
    // Runs the task at once, unless main_stalled: then it is kept in
    // stalled_main_tasks and the wait counts as missed.
    bool run_on_main_within(std::function<void()> task, std::chrono::milliseconds limit) override;
    void spawn(std::function<void()> task, std::string_view name) override;
    // Queued with the others, which run one by one in order; the name is
    // noted in in_order_task_names as well.
    void spawn_in_order(std::function<void()> task, std::string_view name) override;
    // Notes the name in thread_names; then starts a real thread, unless
    // refuse_threads says the system refuses it.
    bool start_thread(const char* name, std::function<void()> body) override;
    void exit(int code) override;
    [[noreturn]] void restart() override;
    std::optional<std::filesystem::path> app_data_dir() override { return data_dir; }
    std::optional<std::filesystem::path> app_config_dir() override { return config_dir; }
    std::optional<std::filesystem::path> download_dir() override { return downloads_dir; }
    std::filesystem::path temp_dir() override { return tmp_dir; }
    Opener& opener() override { return opener_; }
    Dialog& dialog() override { return dialog_; }
    Notifier& notifier() override { return notifier_; }
    Processes& processes() override { return real_processes ? *real_processes : processes_; }
    Clock& clock() override { return clock_; }
    const PlatformNames& platform_names() const override { return names; }
    // The one fake updater, or updater_error when set.
    Result<UpdaterPtr> updater() override;

    std::shared_ptr<FakeWindow> window(const std::string& label);

    // A page call from the window with this label, through the permission
    // gate, as the real backend delivers it. The page is local when its
    // address has the shell's own scheme.
    std::shared_ptr<Answer> call(const std::string& label, const std::string& command,
                                 Json args = Json::object());
    // Runs queued worker tasks (and what they post) until none are left.
    void run_tasks();
    size_t pending_tasks() const { return tasks_.size(); }
    // Forgets queued tasks without running them; answers how many there were.
    size_t drop_tasks() {
        const size_t n = tasks_.size();
        tasks_.clear();
        return n;
    }
    // Raises a second launch as the single-instance facility would.
    void second_launch(std::vector<std::string> args, std::string cwd);

    const Builder& builder() const { return builder_; }
    // The names of the tasks spawned so far, in order.
    std::vector<std::string> task_names;
    // The names of those that were to keep their order.
    std::vector<std::string> in_order_task_names;
    // The names of the threads asked for, in order.
    std::vector<std::string> thread_names;
    bool refuse_threads = false;
    // Those of the Linux desktop the fake stands in for; a test may name
    // another platform.
    PlatformNames names{"linux", "GIO", "xdg-open"};
    std::vector<RunEvent> run_events;
    std::optional<int> exit_code;
    int restarts = 0;
    std::optional<std::filesystem::path> data_dir, config_dir, downloads_dir;
    std::filesystem::path tmp_dir = "/tmp";
    std::vector<std::optional<int64_t>> badge_counts;
    FakeOpener opener_;
    FakeDialog dialog_;
    FakeNotifier notifier_;
    FakeProcesses processes_;
    Processes* real_processes = nullptr;  // set: programs really start, in place of processes_
    FakeClock clock_;
    std::shared_ptr<FakeUpdater> updater_ = std::make_shared<FakeUpdater>();
    std::optional<std::string> updater_error;
    int updaters_obtained = 0;
    bool main_stalled = false;
    std::vector<std::function<void()>> stalled_main_tasks;
    std::vector<std::chrono::milliseconds> main_waits;
    RunEventHandler on_event;

    void window_closed(const std::string& label);

protected:
    void* managed_state(std::type_index type) override { return builder_.managed(type); }

private:
    Builder builder_;
    ctx::AppContext context_;
    std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
    std::deque<std::function<void()>> tasks_;
};

// Thrown out of FakeApp::restart so a test can see that the program would
// have been replaced; never crosses a module boundary of the program.
struct Restarted {};

class FakeApplication final : public Application {
public:
    explicit FakeApplication(std::unique_ptr<FakeApp> app) : app_(std::move(app)) {}
    App& handle() override { return *app_; }
    FakeApp& fake() { return *app_; }
    // Calls setup; answers 0, or 1 when setup failed.
    int run(RunEventHandler on_event) override;

private:
    std::unique_ptr<FakeApp> app_;
};

// The fake's build: never fails unless told to.
Result<std::unique_ptr<Application>> build(Builder builder, ctx::AppContext context);

}  // namespace ws::fake
