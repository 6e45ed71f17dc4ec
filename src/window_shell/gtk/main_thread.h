// The main thread of the GTK backend: the thread that built the application
// and runs its event loop. Everything GTK and WebKit happens there; other
// threads post small closures to it and, where they need an answer, wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace ws::gtk {

class MainThread {
public:
    MainThread() : id_(std::this_thread::get_id()) {}

    bool is_current() const { return std::this_thread::get_id() == id_; }

    // Queues the task on the main loop; dropped once the loop has ended.
    void post(std::function<void()> task);

    // Runs fn on the main thread and answers its result: at once on the main
    // thread, else by posting and waiting without a time limit. Empty when the
    // event loop has ended before fn ran.
    template <class F>
    auto call(F&& fn) -> std::optional<std::invoke_result_t<F>> {
        return call_and_wait(std::forward<F>(fn),
                             [this](auto& lock, auto ready) { cv_.wait(lock, ready); });
    }

    // Like call, but waits at most `limit`; empty when fn did not finish in
    // time (it may still run later, so it must own what it touches).
    template <class F, class Rep, class Period>
    auto call_within(F&& fn, std::chrono::duration<Rep, Period> limit)
        -> std::optional<std::invoke_result_t<F>> {
        return call_and_wait(std::forward<F>(fn), [this, limit](auto& lock, auto ready) {
            cv_.wait_for(lock, limit, ready);
        });
    }

    // After the event loop has ended: wakes every waiter with no answer and
    // drops later posts.
    void close();
    bool closed() const;

private:
    template <class F, class Wait>
    auto call_and_wait(F&& fn, Wait wait) -> std::optional<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        if (is_current()) return std::optional<R>(fn());
        struct Pending {
            std::optional<R> result;
            bool done = false;
        };
        auto pending = std::make_shared<Pending>();
        post([this, pending, f = std::forward<F>(fn)]() mutable {
            std::optional<R> value(f());
            std::lock_guard lock(mu_);
            pending->result = std::move(value);
            pending->done = true;
            cv_.notify_all();
        });
        std::unique_lock lock(mu_);
        wait(lock, [&] { return pending->done || closed_; });
        if (!pending->done) return std::nullopt;
        return std::move(pending->result);
    }

    std::thread::id id_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool closed_ = false;
};

}  // namespace ws::gtk
