#include "src/window_shell/gtk/processes.h"

#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>

#include "src/base/task_pool.h"

extern char** environ;

namespace ws::gtk {

namespace {

constexpr const char* EMPTY_COMMAND_TEXT = "no program to start";

// A child starts with every signal unblocked and at its default, whatever
// the calling thread had blocked or ignored.
struct SpawnAttributes {
    posix_spawnattr_t attr;
    SpawnAttributes() {
        posix_spawnattr_init(&attr);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
};

// Starts argv; answers the child's pid or the os error's number.
Result<pid_t> start(const std::vector<std::string>& argv) {
    if (argv.empty() || argv.front().empty()) return Result<pid_t>::fail(EMPTY_COMMAND_TEXT);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    SpawnAttributes attributes;
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], nullptr, &attributes.attr, args.data(), environ);
    if (rc != 0) return Result<pid_t>::fail(os_error_text(rc));
    return Result<pid_t>::ok(pid);
}

void reap(GPid pid, gint, gpointer) { g_spawn_close_pid(pid); }

// Reaps the child when it ends, on the loop of `context`.
void watch_child(pid_t pid, GMainContext* context) {
    g_autoptr(GSource) watch = g_child_watch_source_new(pid);
    g_source_set_callback(watch, G_SOURCE_FUNC(reap), nullptr, nullptr);
    g_source_attach(watch, context);
}

}  // namespace

// A thread with an event loop of its own that starts the programs asked for,
// one at a time in the order asked, and reaps them. A start holds its thread
// until the new program is loaded, and each child watched on a loop is looked
// at on every turn of it: here neither costs the thread that asked.
struct SpawnedProcesses::Launcher {
    struct Job {
        std::vector<std::string> argv;
        IfNotStarted if_not_started;
    };

    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);

    std::mutex mu;
    std::condition_variable ended_cv;
    std::deque<Job> queue;
    bool thread_started = false;
    bool draining = false;  // a drain source is on the loop
    bool closing = false;
    bool ended = false;

    Launcher() = default;
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;
    ~Launcher() {
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    // The thread's body; the thread holds the launcher while it runs.
    void run() {
        g_main_context_push_thread_default(context);
        g_main_loop_run(loop);
        g_main_context_pop_thread_default(context);
        std::lock_guard lock(mu);
        ended = true;
        ended_cv.notify_all();
    }

    // Puts the drain on the loop. Caller holds mu.
    void schedule_drain() {
        draining = true;
        g_autoptr(GSource) source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        // The source lives on the loop, which runs only while the thread
        // holds the launcher.
        g_source_set_callback(source, drain_one, this, nullptr);
        g_source_attach(source, context);
    }

    // Starts the oldest launch asked for: one per turn of the loop, so that
    // ended children are reaped in between. Once none is left, the drain
    // goes, and at the end of the application the loop with it.
    static gboolean drain_one(gpointer data) {
        auto& self = *static_cast<Launcher*>(data);
        Job job;
        {
            std::lock_guard lock(self.mu);
            if (self.queue.empty()) {
                self.draining = false;
                if (self.closing) g_main_loop_quit(self.loop);
                return G_SOURCE_REMOVE;
            }
            job = std::move(self.queue.front());
            self.queue.pop_front();
        }
        self.start_one(job);
        return G_SOURCE_CONTINUE;
    }

    void start_one(Job& job) {
        auto child = start(job.argv);
        if (child) {
            watch_child(*child.value, context);
            return;
        }
        if (!job.if_not_started) return;
        try {
            job.if_not_started(child.error);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "launcher: after a failed start: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "launcher: after a failed start: an exception of unknown type\n");
        }
    }
};

SpawnedProcesses::SpawnedProcesses() : launcher_(std::make_shared<Launcher>()) {}

SpawnedProcesses::~SpawnedProcesses() {
    auto& l = *launcher_;
    std::unique_lock lock(l.mu);
    l.closing = true;
    if (!l.thread_started) return;
    if (!l.draining) l.schedule_drain();
    if (l.ended_cv.wait_for(lock, LAUNCHES_AT_END_WAIT, [&] { return l.ended; })) return;
    // The thread ends by itself once the start under way is done.
    if (!l.queue.empty()) {
        std::fprintf(stderr, "launcher: %zu programs not started before the end\n", l.queue.size());
        l.queue.clear();
    }
}

void SpawnedProcesses::launch(std::vector<std::string> argv, IfNotStarted if_not_started) {
    auto& l = *launcher_;
    std::unique_lock lock(l.mu);
    if (!l.thread_started) {
        l.thread_started =
            base::start_named_thread(LAUNCHER_THREAD_NAME, [self = launcher_] { self->run(); });
        if (!l.thread_started) {
            // No thread for it: started here, as late as a launch may be.
            lock.unlock();
            Processes::launch(std::move(argv), std::move(if_not_started));
            return;
        }
    }
    l.queue.push_back(Launcher::Job{std::move(argv), std::move(if_not_started)});
    if (!l.draining) l.schedule_drain();
}

Status SpawnedProcesses::spawn(const std::vector<std::string>& argv) {
    auto child = start(argv);
    if (!child) return Status::fail(child.error.message);
    // The main loop reaps the child when it ends; the watch is safe to add
    // from any thread.
    watch_child(*child.value, g_main_context_default());
    return Status::success();
}

Result<ExitStatus> SpawnedProcesses::run(const std::vector<std::string>& argv) {
    auto child = start(argv);
    if (!child) return Result<ExitStatus>::fail(child.error.message);
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(*child.value, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) return Result<ExitStatus>::fail(os_error_text(errno));
    ExitStatus exit;
    if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
    return Result<ExitStatus>::ok(exit);
}

}  // namespace ws::gtk
