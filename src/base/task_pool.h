// The workers that run the application's background tasks (App::spawn): a
// small pool that grows on demand up to a fixed number of threads and queues
// what it cannot start yet. Pages can ask for tasks without limit (an update
// check per call), and some tasks hold their worker for a long time (the
// update loop for the life of the process, a folder picker while it is open),
// so no one kind of task, known by its name, may hold more than a few of the
// workers or fill the queue for the others. Some kinds keep an order (the
// records of finished downloads) and must not be lost at quit; and the
// application that owns the pool goes only once no task runs any more.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace base {

// Starts body on a detached thread named name (at most 15 characters: the
// system keeps no more), so that a look at the process (top -H, a debugger, a
// test) tells the application's threads from the engine's; false when the
// system refused a thread.
bool start_named_thread(const char* name, std::function<void()> body);

// What the pool's workers are called.
inline constexpr const char* WORKER_THREAD_NAME = "yelt-worker";

struct TaskLimits {
    size_t threads = 16;             // workers alive at once
    size_t running_per_name = 4;     // tasks of one name running at once
    size_t queued_per_name = 10000;  // tasks of one name waiting; more are dropped
};

class TaskPool {
public:
    using Limits = TaskLimits;

    // Starts body on a thread of its own that nobody joins; false when the
    // system refused a thread. Tests put a starter of their own here.
    using ThreadStarter = std::function<bool(std::function<void()> body)>;
    static bool start_detached(std::function<void()> body);

    // How long the pool's end waits for its running tasks when its owner did
    // not close it first.
    static constexpr std::chrono::milliseconds END_WAIT{5000};

    TaskPool() : TaskPool(Limits{}) {}
    explicit TaskPool(Limits limits, ThreadStarter start = start_detached);
    // Closes the pool, unless its owner did, waiting at most END_WAIT.
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Queues the task under its name and answers whether it was taken. A task
    // that throws ends with one line on standard error naming it and the
    // error; the worker goes on. When no thread can be started the task waits
    // for a worker that frees up or for a later post that can start one.
    bool post(std::string_view name, std::function<void()> task);
    // As post, for a kind whose tasks must keep their order and not be lost:
    // tasks posted under this name run one at a time, in the order posted,
    // and closing the pool still runs those that wait.
    bool post_in_order(std::string_view name, std::function<void()> task);
    // Whether tasks posted in order wait or run.
    bool has_in_order_work() const;

    // Stops taking tasks. Waiting tasks are dropped, except those posted in
    // order; then waits at most `limit` for them and for every running task
    // that is not resting. Answers whether all have ended. Later calls wait
    // again for what is left.
    bool close(std::chrono::milliseconds limit);

    // Waits this long on behalf of the calling task, as a sleep that a quit
    // need not wait for: a task resting here does not count as running for
    // close, and once the pool is closed it never wakes again, so it never
    // touches what its owner had. From any thread.
    void rest_for(std::chrono::nanoseconds duration);

    // Workers alive now (for tests and diagnostics).
    size_t threads() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace base
