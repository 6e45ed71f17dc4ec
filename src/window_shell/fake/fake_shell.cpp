/*
 * Implements the in-memory test shell: each fake writes every request into public lists a test
 * reads afterwards, and answers from knobs or from scripted queues that are used up front first.
 * FakeApp owns the windows by label, a FIFO of worker tasks that run only when run_tasks is
 * called, and the log of run events. A FakeWindow keeps a reference to its app and reports a
 * successful close to it, so closing the last window ends in exit(0). Page calls enter through
 * FakeApp::call, which builds a call site from the window's current address and passes it to
 * handle_page_call with a RecordingResponder whose Answer the test inspects.
 */
#include "src/window_shell/fake/fake_shell.h"

#include "src/base/task_pool.h"

namespace ws::fake {

FakeWindow::FakeWindow(FakeApp& app, WindowSettings settings)
    : app_(app), settings_(std::move(settings)) {
    // url() answers this address until navigate succeeds or a Started page load replaces it.
    current_url = settings_.url;
}

void FakeWindow::record(Asked::Kind kind, std::string text) {
    switch (kind) {
        case Asked::Kind::Op:
            ops.push_back(text);
            break;
        case Asked::Kind::Script:
            scripts.push_back(text);
            break;
        case Asked::Kind::Navigation:
            navigations.push_back(text);
            break;
    }
    // The move comes last because the kind's own list above copied text; moving first would leave
    // an empty string there.
    journal.push_back({kind, std::move(text)});
}

std::ostream& operator<<(std::ostream& out, const FakeWindow::Asked& asked) {
    switch (asked.kind) {
        case FakeWindow::Asked::Kind::Op:
            out << "op: ";
            break;
        case FakeWindow::Asked::Kind::Script:
            out << "script: ";
            break;
        case FakeWindow::Asked::Kind::Navigation:
            out << "navigation: ";
            break;
    }
    return out << asked.text;
}

Status FakeWindow::op(const char* name) {
    // Recording happens before the failure check, so a failed operation still shows in ops and the
    // journal.
    record(Asked::Kind::Op, name);
    return fail_ops ? Status::fail(std::string(name) + " failed") : Status::success();
}

std::optional<std::string> FakeWindow::url() {
    // A closed window has no address even when current_url is still set.
    if (closed) return std::nullopt;
    return current_url;
}

Status FakeWindow::eval(const std::string& script) {
    record(Asked::Kind::Script, script);
    return fail_ops ? Status::fail("eval failed") : Status::success();
}

Status FakeWindow::navigate(const std::string& url) {
    record(Asked::Kind::Navigation, url);
    // On failure the address is still recorded as asked, but current_url keeps its old value.
    if (fail_ops) return Status::fail("navigate failed");
    current_url = url;
    return Status::success();
}

Result<bool> FakeWindow::is_maximized() {
    // The query is journaled as an op; it fails through fail_state_query, independently of
    // fail_ops.
    record(Asked::Kind::Op, "is_maximized");
    if (fail_state_query) return Result<bool>::fail("state query failed");
    return Result<bool>::ok(maximized);
}

Status FakeWindow::maximize() {
    auto s = op("maximize");
    // The flag moves only on success, so with fail_ops set the window's state stays as it was.
    if (s) maximized = true;
    return s;
}

Status FakeWindow::unmaximize() {
    auto s = op("unmaximize");
    if (s) maximized = false;
    return s;
}

Status FakeWindow::minimize() {
    auto s = op("minimize");
    if (s) minimized = true;
    return s;
}

Status FakeWindow::unminimize() {
    auto s = op("unminimize");
    if (s) minimized = false;
    return s;
}

Status FakeWindow::show() {
    auto s = op("show");
    if (s) visible = true;
    return s;
}

Status FakeWindow::set_focus() { return op("set_focus"); }

Status FakeWindow::close() {
    auto s = op("close");
    if (s) {
        closed = true;
        // The app drops the window from its map, and if no window is left it exits with code 0.
        app_.window_closed(settings_.label);
    }
    return s;
}

Status FakeWindow::start_dragging() { return op("start_dragging"); }

Status FakeWindow::set_badge_count(std::optional<int64_t> count) {
    auto s = op("set_badge_count");
    // The count, std::nullopt included, is logged on the app, so a test sees the calls of every
    // window in one list.
    if (s) app_.badge_counts.push_back(count);
    return s;
}

bool FakeWindow::fire_navigation(const std::string& url, FrameScope scope) {
    // Answers the hook's verdict, or true when no hook is set.
    return settings_.on_navigation ? settings_.on_navigation(NavigationRequest{url, scope}) : true;
}

void FakeWindow::fire_page_load(PageLoadEvent::Kind kind, const std::string& url) {
    // current_url moves before the hook runs, so a hook calling url() already sees the new
    // address; other kinds leave it alone.
    if (kind == PageLoadEvent::Kind::Started) current_url = url;
    if (settings_.on_page_load) settings_.on_page_load(*this, PageLoadEvent{kind, url});
}

bool FakeWindow::fire_download(DownloadEvent& event) {
    return settings_.on_download ? settings_.on_download(*this, event) : true;
}

void RecordingResponder::send_value(Json value) {
    answer->answered = true;
    answer->value = std::move(value);
}

void RecordingResponder::send_error(std::string message) {
    answer->answered = true;
    // A rejection leaves value untouched; only answered, rejected and error change.
    answer->rejected = true;
    answer->error = std::move(message);
}

Status FakeOpener::open_url(const std::string& url) {
    opened_urls.push_back(url);
    // fail governs open_url, open_path and reveal_item; launch_default has its own flag,
    // fail_launch.
    return fail ? Status::fail("open failed") : Status::success();
}

Status FakeOpener::launch_default(const std::string& url) {
    launched_urls.push_back(url);
    return fail_launch ? Status::fail("launch failed") : Status::success();
}

Status FakeOpener::open_path(const std::filesystem::path& path) {
    opened_paths.push_back(path.string());
    return fail ? Status::fail("open failed") : Status::success();
}

Status FakeOpener::reveal_item(const std::filesystem::path& path) {
    revealed.push_back(path.string());
    return fail ? Status::fail("reveal failed") : Status::success();
}

std::optional<std::filesystem::path> FakeDialog::pick_folder(
    const std::optional<std::filesystem::path>& start, Window* parent) {
    starts.push_back(start);
    parents.push_back(parent ? parent->label() : std::string());
    // next_pick is returned on every call and is not used up.
    return next_pick;
}

void FakeNotifier::show(const std::string& title, const std::string& body) {
    shown.push_back({title, body});
}

FakeApp::FakeApp(Builder builder, ctx::AppContext context)
    : builder_(std::move(builder)), context_(std::move(context)) {}

WindowPtr FakeApp::get_window(const std::string& label) { return window(label); }

std::shared_ptr<FakeWindow> FakeApp::window(const std::string& label) {
    auto it = windows_.find(label);
    // Null for a label never created or already closed.
    return it == windows_.end() ? nullptr : it->second;
}

std::vector<WindowPtr> FakeApp::windows() {
    std::vector<WindowPtr> out;
    for (auto& [label, w] : windows_) out.push_back(w);
    return out;
}

Result<WindowPtr> FakeApp::create_window(WindowSettings settings) {
    // A duplicate label fails with nothing created or replaced.
    if (windows_.count(settings.label)) {
        return Result<WindowPtr>::fail("a window with the label `" + settings.label +
                                       "` already exists");
    }
    // The label is copied first because settings is moved into the window on the next line.
    auto label = settings.label;
    auto w = std::make_shared<FakeWindow>(*this, std::move(settings));
    windows_[label] = w;
    return Result<WindowPtr>::ok(w);
}

void FakeApp::window_closed(const std::string& label) {
    windows_.erase(label);
    // Only an empty map triggers the exit; exit ignores any later call once exit_code is set.
    if (windows_.empty()) exit(0);
}

void FakeApp::run_on_main(std::function<void()> task) { task(); }

bool FakeApp::run_on_main_within(std::function<void()> task, std::chrono::milliseconds limit) {
    // The limit is only recorded; a test reads main_waits to check what wait was asked for.
    main_waits.push_back(limit);
    if (main_stalled) {
        stalled_main_tasks.push_back(std::move(task));
        return false;
    }
    task();
    return true;
}

Status FakeProcesses::spawn(const std::vector<std::string>& argv) {
    spawned.push_back(argv);
    return spawn_error ? Status::fail(*spawn_error) : Status::success();
}

Result<ExitStatus> FakeProcesses::run(const std::vector<std::string>& argv) {
    ran.push_back(argv);
    // With nothing scripted, run answers a successful exit 0 with no second field.
    if (run_results.empty()) return Result<ExitStatus>::ok(ExitStatus{0, std::nullopt});
    auto next = std::move(run_results.front());
    run_results.pop_front();
    return next;
}

std::chrono::steady_clock::time_point FakeClock::monotonic() {
    std::lock_guard lock(mu_);
    // Both clocks add the same moved_ to their fixed starts, so advance(5s) moves monotonic and
    // wall by 5 seconds each.
    return mono_start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(moved_);
}

std::chrono::system_clock::time_point FakeClock::wall() {
    std::lock_guard lock(mu_);
    return wall_start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(moved_);
}

void FakeClock::sleep_for(std::chrono::nanoseconds duration) {
    {
        std::lock_guard lock(mu_);
        sleeps_.push_back(duration);
        moved_ += duration;
    }
    // The lock is released before on_sleep runs, so the callback can call monotonic, wall or
    // advance without deadlocking on the non-recursive mutex.
    if (on_sleep) on_sleep(duration);
}

void FakeClock::advance(std::chrono::nanoseconds duration) {
    std::lock_guard lock(mu_);
    moved_ += duration;
}

std::vector<std::chrono::nanoseconds> FakeClock::sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
}

Result<std::optional<Update>> FakeUpdater::check() {
    ++checks;
    // during_check runs before the queue is read, so it can push the result this very call
    // answers.
    if (during_check) during_check();
    if (check_results.empty()) return Result<std::optional<Update>>::ok(std::nullopt);
    auto next = std::move(check_results.front());
    check_results.pop_front();
    return next;
}

Result<std::vector<uint8_t>> FakeUpdater::download(const Update& update) {
    // The version is recorded even when no download is scripted and the call fails.
    downloaded.push_back(update.version);
    if (download_results.empty()) return Result<std::vector<uint8_t>>::fail("no download scripted");
    auto next = std::move(download_results.front());
    download_results.pop_front();
    return next;
}

Status FakeUpdater::install(const Update& update, const std::vector<uint8_t>& archive) {
    // The request is recorded before during_install and before the outcome is known, so failed
    // installs are listed too.
    installed.push_back({update.version, archive});
    if (during_install) during_install();
    if (install_results.empty()) return Status::fail("no install scripted");
    auto next = std::move(install_results.front());
    install_results.pop_front();
    return next;
}

Result<UpdaterPtr> FakeApp::updater() {
    // The counter rises even when updater_error makes the call fail; on success every caller gets
    // the same shared updater.
    ++updaters_obtained;
    if (updater_error) return Result<UpdaterPtr>::fail(*updater_error);
    return Result<UpdaterPtr>::ok(updater_);
}

void FakeApp::spawn(std::function<void()> task, std::string_view name) {
    task_names.emplace_back(name);
    // Tasks are only queued here; nothing runs until run_tasks.
    tasks_.push_back(std::move(task));
}

bool FakeApp::start_thread(const char* name, std::function<void()> body) {
    thread_names.emplace_back(name);
    // The name is recorded even when refused, and refuse_threads short-circuits so no real thread
    // starts.
    return !refuse_threads && base::start_named_thread(name, std::move(body));
}

void FakeApp::spawn_in_order(std::function<void()> task, std::string_view name) {
    in_order_task_names.emplace_back(name);
    // Going through spawn puts the task on the same FIFO, so it also lands in task_names and keeps
    // its place among all tasks.
    spawn(std::move(task), name);
}

void FakeApp::run_tasks() {
    // The emptiness check runs each pass, so tasks queued by a running task also run before this
    // returns.
    while (!tasks_.empty()) {
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        task();
    }
}

void FakeApp::exit(int code) {
    // A set exit_code makes later calls no-ops, so a run event is raised at most once per app;
    // exit_code is set between the two events, so an ExitRequested handler still sees it empty.
    if (exit_code) return;
    run_events.push_back(RunEvent::ExitRequested);
    if (on_event) on_event(*this, RunEvent::ExitRequested);
    exit_code = code;
    run_events.push_back(RunEvent::Exit);
    if (on_event) on_event(*this, RunEvent::Exit);
}

void FakeApp::restart() {
    ++restarts;
    // Throwing keeps any code after restart from running, as the noreturn declaration requires.
    throw Restarted{};
}

std::shared_ptr<Answer> FakeApp::call(const std::string& label, const std::string& command,
                                      Json args) {
    auto responder = std::make_shared<RecordingResponder>();
    // The answer is taken before the responder moves into invoke, so the test keeps a handle to
    // what the call gets.
    auto answer = responder->answer;
    auto w = window(label);
    ctx::CallSite site;
    site.window_label = label;
    site.webview_label = label;
    // For an unknown label w is null and site.url stays empty, which page_kind_of then classifies.
    if (w && w->current_url) site.url = *w->current_url;
    site.kind = page_kind_of(site.url);
    Invoke invoke{command, w, this, responder};
    handle_page_call(*this, builder_.command_handler(), site, std::move(invoke), std::move(args));
    return answer;
}

void FakeApp::second_launch(std::vector<std::string> args, std::string cwd) {
    // Without a second-instance handler the launch is silently dropped.
    if (builder_.second_instance_handler()) {
        builder_.second_instance_handler()(*this, std::move(args), std::move(cwd));
    }
}

int FakeApplication::run(RunEventHandler on_event) {
    // The handler is stored before Ready so that events raised during setup, such as an exit,
    // reach it too.
    app_->on_event = std::move(on_event);
    app_->run_events.push_back(RunEvent::Ready);
    if (app_->on_event) app_->on_event(*app_, RunEvent::Ready);
    if (const auto& setup = app_->builder().setup_handler()) {
        // A setup that answers false makes run return 1.
        if (!setup(*app_)) return 1;
    }
    return 0;
}

Result<std::unique_ptr<Application>> build(Builder builder, ctx::AppContext context) {
    // Building the fake never fails.
    auto app = std::make_unique<FakeApp>(std::move(builder), std::move(context));
    return Result<std::unique_ptr<Application>>::ok(
        std::make_unique<FakeApplication>(std::move(app)));
}

}  // namespace ws::fake
