#include "src/window_shell/task_pool.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace ws {

namespace {

// A worker with nothing to do for this long ends; the pool starts it again
// when work comes.
constexpr auto WORKER_IDLE_END = std::chrono::seconds(10);
// Dropped tasks are reported at the first and then at every this many.
constexpr size_t DROPS_PER_REPORT = 1000;

void run_reporting(const std::string& name, std::function<void()>& task) {
    try {
        task();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "task %s failed: %s\n", name.c_str(), e.what());
    } catch (...) {
        std::fprintf(stderr, "task %s failed: an exception of unknown type\n", name.c_str());
    }
}

}  // namespace

struct TaskPool::State {
    struct Queued {
        uint64_t order = 0;
        std::function<void()> task;
    };
    struct Kind {
        std::deque<Queued> queue;
        size_t running = 0;
        size_t dropped = 0;
    };
    struct Picked {
        std::string name;
        std::function<void()> task;
    };

    State(Limits l, ThreadStarter s) : limits(l), start(std::move(s)) {}

    const Limits limits;
    const ThreadStarter start;
    std::mutex mu;
    std::condition_variable work;
    std::map<std::string, Kind, std::less<>> kinds;
    uint64_t next_order = 0;
    size_t threads = 0;
    size_t idle = 0;
    size_t starting = 0;  // started and not yet looking for work
    bool closed = false;

    // The kind whose oldest waiting task came first, among the kinds below
    // their running limit. Caller holds mu.
    Kind* runnable(std::string* name_out) {
        Kind* best = nullptr;
        for (auto& [name, kind] : kinds) {
            if (kind.queue.empty() || kind.running >= limits.running_per_name) continue;
            if (!best || kind.queue.front().order < best->queue.front().order) {
                best = &kind;
                if (name_out) *name_out = name;
            }
        }
        return best;
    }

    std::optional<Picked> pick() {
        Picked picked;
        Kind* kind = runnable(&picked.name);
        if (!kind) return std::nullopt;
        picked.task = std::move(kind->queue.front().task);
        kind->queue.pop_front();
        ++kind->running;
        return picked;
    }

    // Whether one more worker should start now: work waits that no idle or
    // starting worker will take, and the pool is below its size. Workers are
    // started one at a time, each by the one before once it has taken its
    // task, so a burst of tasks of one kind starts only as many threads as
    // that kind may run. Caller holds mu.
    bool wants_worker() {
        return idle == 0 && starting == 0 && threads < limits.threads &&
               runnable(nullptr) != nullptr;
    }

    // Starts a worker; the caller holds `lock` and gets it back held.
    static void start_worker(const std::shared_ptr<State>& s, std::unique_lock<std::mutex>& lock,
                             std::string_view for_name) {
        ++s->threads;
        ++s->starting;
        lock.unlock();
        const bool started = s->start([s] { worker(s); });
        lock.lock();
        if (started) return;
        --s->threads;
        --s->starting;
        const size_t alive = s->threads;
        lock.unlock();
        std::fprintf(stderr, "task %.*s waits: the system refused a worker thread (%zu running)\n",
                     static_cast<int>(for_name.size()), for_name.data(), alive);
        lock.lock();
    }

    static void worker(const std::shared_ptr<State>& s) {
        std::unique_lock lock(s->mu);
        --s->starting;
        for (;;) {
            auto picked = s->pick();
            if (picked && s->wants_worker()) start_worker(s, lock, picked->name);
            if (!picked) {
                if (s->closed) break;
                ++s->idle;
                const bool woke = s->work.wait_for(lock, WORKER_IDLE_END, [&] {
                    return s->closed || s->runnable(nullptr) != nullptr;
                });
                --s->idle;
                if (!woke) break;
                continue;
            }
            lock.unlock();
            run_reporting(picked->name, picked->task);
            picked->task = nullptr;  // what the task held goes before the lock is taken
            lock.lock();
            --s->kinds[picked->name].running;
        }
        --s->threads;
    }
};

bool start_named_thread(const char* name, std::function<void()> body) {
    try {
        std::thread([name, body = std::move(body)] {
            pthread_setname_np(pthread_self(), name);
            body();
        }).detach();
        return true;
    } catch (...) {  // refused by the system, or no memory for the thread's task
        return false;
    }
}

bool TaskPool::start_detached(std::function<void()> body) {
    return start_named_thread(WORKER_THREAD_NAME, std::move(body));
}

TaskPool::TaskPool(Limits limits, ThreadStarter start)
    : state_(std::make_shared<State>(limits, std::move(start))) {}

TaskPool::~TaskPool() {
    std::map<std::string, State::Kind, std::less<>> dropped;
    {
        std::lock_guard lock(state_->mu);
        state_->closed = true;
        for (auto& [name, kind] : state_->kinds) {
            dropped[name].queue = std::move(kind.queue);
            kind.queue.clear();
        }
    }
    state_->work.notify_all();
}

bool TaskPool::post(std::string_view name, std::function<void()> task) {
    auto& s = *state_;
    std::unique_lock lock(s.mu);
    if (s.closed) return false;
    auto it = s.kinds.find(name);
    if (it == s.kinds.end()) it = s.kinds.emplace(std::string(name), State::Kind{}).first;
    State::Kind& kind = it->second;
    if (kind.queue.size() >= s.limits.queued_per_name) {
        const size_t dropped = ++kind.dropped;
        const size_t waiting = kind.queue.size();
        lock.unlock();
        if (dropped % DROPS_PER_REPORT == 1) {
            std::fprintf(stderr, "task %.*s dropped: %zu of its kind are waiting (%zu dropped)\n",
                         static_cast<int>(name.size()), name.data(), waiting, dropped);
        }
        return false;
    }
    kind.queue.push_back({s.next_order++, std::move(task)});
    if (s.idle > 0) {
        s.work.notify_one();
    } else if (s.wants_worker()) {
        State::start_worker(state_, lock, name);
    }
    return true;
}

size_t TaskPool::threads() const {
    std::lock_guard lock(state_->mu);
    return state_->threads;
}

}  // namespace ws
