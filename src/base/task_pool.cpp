#include "src/base/task_pool.h"

#include <pthread.h>

#include <algorithm>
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

namespace base {

namespace {

// A worker with nothing to do for this long ends; the pool starts it again
// when work comes.
constexpr auto WORKER_IDLE_END = std::chrono::seconds(10);
// Dropped tasks are reported at the first and then at every this many.
constexpr size_t DROPS_PER_REPORT = 1000;
// The longest rest taken in one wait; a longer one is taken in several.
constexpr auto REST_STEP = std::chrono::hours(24);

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
        bool in_order = false;  // one at a time, in order, and kept at close
    };
    struct Picked {
        std::string name;
        std::function<void()> task;
    };

    State(Limits l, ThreadStarter s) : limits(l), start(std::move(s)) {}

    const Limits limits;
    const ThreadStarter start;
    mutable std::mutex mu;
    std::condition_variable work;
    std::condition_variable ended;  // a task ended or began to rest
    std::condition_variable rest;   // the pool closed: rests end
    std::map<std::string, Kind, std::less<>> kinds;
    uint64_t next_order = 0;
    size_t threads = 0;
    size_t idle = 0;
    size_t starting = 0;  // started and not yet looking for work
    size_t resting = 0;   // running tasks that rest in rest_for
    bool closed = false;

    size_t running_limit(const Kind& kind) const {
        return kind.in_order ? 1 : limits.running_per_name;
    }

    // Tasks a close waits for: those that run and do not rest, and those
    // posted in order that still wait. Caller holds mu.
    size_t outstanding() const {
        size_t n = 0;
        for (const auto& [name, kind] : kinds) {
            n += kind.running;
            if (kind.in_order) n += kind.queue.size();
        }
        return n - resting;
    }

    bool has_in_order_work() const {
        for (const auto& [name, kind] : kinds) {
            if (kind.in_order && (kind.running > 0 || !kind.queue.empty())) return true;
        }
        return false;
    }

    // The kind whose oldest waiting task came first, among the kinds below
    // their running limit. Caller holds mu.
    Kind* runnable(std::string* name_out) {
        Kind* best = nullptr;
        for (auto& [name, kind] : kinds) {
            if (kind.queue.empty() || kind.running >= running_limit(kind)) continue;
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
        current = s.get();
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
            s->ended.notify_all();
        }
        --s->threads;
    }

    bool post(const std::shared_ptr<State>& self, std::string_view name,
              std::function<void()> task, bool in_order);

    // The pool whose worker the calling thread is, if any.
    static thread_local const State* current;
};

thread_local const TaskPool::State* TaskPool::State::current = nullptr;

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
    bool closed = false;
    {
        std::lock_guard lock(state_->mu);
        closed = state_->closed;
    }
    // A task still running after END_WAIT is left to its own thread.
    if (!closed) (void)close(END_WAIT);
}

bool TaskPool::close(std::chrono::milliseconds limit) {
    auto& s = *state_;
    std::map<std::string, State::Kind, std::less<>> dropped;  // freed outside the lock
    std::unique_lock lock(s.mu);
    s.closed = true;
    for (auto& [name, kind] : s.kinds) {
        if (kind.in_order) continue;
        dropped[name].queue = std::move(kind.queue);
        kind.queue.clear();
    }
    // Tasks that must still run get a worker of their own if none is free.
    if (s.wants_worker()) State::start_worker(state_, lock, "in order");
    s.work.notify_all();
    s.rest.notify_all();
    const bool done = s.ended.wait_for(lock, limit, [&] { return s.outstanding() == 0; });
    lock.unlock();
    return done;
}

bool TaskPool::post(std::string_view name, std::function<void()> task) {
    return state_->post(state_, name, std::move(task), false);
}

bool TaskPool::post_in_order(std::string_view name, std::function<void()> task) {
    return state_->post(state_, name, std::move(task), true);
}

bool TaskPool::State::post(const std::shared_ptr<State>& self, std::string_view name,
                           std::function<void()> task, bool in_order) {
    std::unique_lock lock(mu);
    if (closed) return false;
    auto it = kinds.find(name);
    if (it == kinds.end()) it = kinds.emplace(std::string(name), Kind{}).first;
    Kind& kind = it->second;
    kind.in_order = kind.in_order || in_order;
    if (kind.queue.size() >= limits.queued_per_name) {
        const size_t dropped = ++kind.dropped;
        const size_t waiting = kind.queue.size();
        lock.unlock();
        if (dropped % DROPS_PER_REPORT == 1) {
            std::fprintf(stderr, "task %.*s dropped: %zu of its kind are waiting (%zu dropped)\n",
                         static_cast<int>(name.size()), name.data(), waiting, dropped);
        }
        return false;
    }
    kind.queue.push_back({next_order++, std::move(task)});
    if (idle > 0) {
        work.notify_one();
    } else if (wants_worker()) {
        start_worker(self, lock, name);
    }
    return true;
}

bool TaskPool::has_in_order_work() const {
    std::lock_guard lock(state_->mu);
    return state_->has_in_order_work();
}

void TaskPool::rest_for(std::chrono::nanoseconds duration) {
    // The pool's state is held for the rest: the pool itself may go meanwhile.
    const std::shared_ptr<State> s = state_;
    std::unique_lock lock(s->mu);
    const bool worker = State::current == s.get();
    if (worker) {
        ++s->resting;
        s->ended.notify_all();
    }
    auto left = duration;
    while (!s->closed && left > std::chrono::nanoseconds::zero()) {
        const auto step = std::min<std::chrono::nanoseconds>(left, REST_STEP);
        const auto until = std::chrono::steady_clock::now() + step;
        s->rest.wait_until(lock, until, [&] { return s->closed; });
        left -= step;
    }
    // After the end nothing the task would go on to touch is there any more:
    // it stays here until the process ends.
    while (s->closed) s->rest.wait(lock);
    if (worker) --s->resting;
}

size_t TaskPool::threads() const {
    std::lock_guard lock(state_->mu);
    return state_->threads;
}

}  // namespace base
