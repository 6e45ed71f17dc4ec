// The workers of the application's background tasks: a flood of tasks keeps
// the thread count bounded, a kind of task that holds its workers leaves room
// for the others, neither a refused thread nor a failing task ends anything,
// tasks given in order keep it, and the end of the pool waits for the tasks
// that run.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "src/base/task_pool.h"

namespace base {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Holds tasks until it is opened.
class Gate {
public:
    void wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return open_; });
    }
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Real threads, counted while they live. Workers end on their own after the
// pool has gone, so the counts are shared with them.
struct CountingStarter {
    struct Counts {
        std::atomic<int> live{0};
        std::atomic<int> most{0};
        std::atomic<int> started{0};
        std::atomic<bool> refuse{false};
    };
    std::shared_ptr<Counts> counts = std::make_shared<Counts>();

    TaskPool::ThreadStarter starter() const {
        return [counts = counts](std::function<void()> body) {
            if (counts->refuse) return false;
            ++counts->started;
            return TaskPool::start_detached([counts, body = std::move(body)] {
                const int now = ++counts->live;
                int seen = counts->most.load();
                while (now > seen && !counts->most.compare_exchange_weak(seen, now)) {
                }
                body();
                --counts->live;
            });
        };
    }
};

TEST(TaskPool, TwentyThousandTasksOfOneKindKeepTheThreadCountBounded) {
    CountingStarter threads;
    std::atomic<int> ran{0};
    std::atomic<int> running{0};
    std::atomic<int> most_running{0};
    int taken = 0;
    {
        TaskPool pool(TaskLimits{}, threads.starter());
        for (int i = 0; i < 20000; ++i) {
            const bool took = pool.post("check_update", [&] {
                const int now = ++running;
                int seen = most_running.load();
                while (now > seen && !most_running.compare_exchange_weak(seen, now)) {
                }
                --running;
                ++ran;  // last: the test may end once every task has counted
            });
            if (took) ++taken;
        }
        EXPECT_TRUE(eventually([&] { return ran.load() == taken; }));
    }
    EXPECT_GE(taken, static_cast<int>(TaskLimits{}.queued_per_name));
    EXPECT_LE(most_running.load(), static_cast<int>(TaskLimits{}.running_per_name));
    EXPECT_LE(threads.counts->started.load(), static_cast<int>(TaskLimits{}.running_per_name))
        << "workers are kept, not started per task, and no more than the kind may use";
}

// What tells the application's workers from the engine's threads when the
// process is looked at from outside, as the flood scenario does.
TEST(TaskPool, WorkersCarryTheirName) {
    struct Seen {
        std::mutex mu;
        std::condition_variable cv;
        std::string name;
    };
    auto seen = std::make_shared<Seen>();
    TaskPool pool;
    ASSERT_TRUE(pool.post("name", [seen] {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard lock(seen->mu);
        seen->name = name;
        seen->cv.notify_all();
    }));
    std::unique_lock lock(seen->mu);
    ASSERT_TRUE(seen->cv.wait_for(lock, 10s, [&] { return !seen->name.empty(); }));
    EXPECT_EQ(seen->name, WORKER_THREAD_NAME);
}

TEST(TaskPool, TasksThatHoldTheirWorkersLeaveRoomForOtherKinds) {
    struct Case {
        const char* what;
        int holders;  // tasks of one kind that never finish during the test
    };
    const Case cases[] = {
        {"the life-long loop", 1},
        {"as many open pickers as one kind may run", 4},
        {"more open pickers than any kind may run", 40},
        {"more open pickers than there are workers", 100},
    };
    // Shared with the tasks, which may finish after the test has moved on.
    struct Held {
        Gate gate;
        std::atomic<int> holding{0};
        std::atomic<int> done{0};
        std::atomic<bool> other_ran{false};
    };
    for (const Case& c : cases) {
        auto held = std::make_shared<Held>();
        TaskPool pool;
        for (int i = 0; i < c.holders; ++i) {
            pool.post("dl_choose", [held] {
                ++held->holding;
                held->gate.wait();
                ++held->done;
            });
        }
        EXPECT_TRUE(eventually([&] { return held->holding.load() == std::min(c.holders, 4); }))
            << c.what;
        pool.post("check_update", [held] { held->other_ran = true; });
        EXPECT_TRUE(eventually([&] { return held->other_ran.load(); }, 2s)) << c.what;
        EXPECT_LE(pool.threads(), TaskLimits{}.threads) << c.what;
        held->gate.open();
        EXPECT_TRUE(eventually([&] { return held->done.load() == c.holders; })) << c.what;
    }
}

TEST(TaskPool, ARefusedThreadEndsNothingAndTheTaskRunsLater) {
    CountingStarter threads;
    threads.counts->refuse = true;
    std::atomic<int> ran{0};
    TaskPool pool(TaskLimits{}, threads.starter());
    testing::internal::CaptureStderr();
    EXPECT_TRUE(pool.post("check_update", [&] { ++ran; })) << "queued, not dropped";
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("task check_update waits: the system refused a worker thread"),
              std::string::npos)
        << said;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(pool.threads(), 0u);

    threads.counts->refuse = false;
    EXPECT_TRUE(pool.post("check_update", [&] { ++ran; }));
    EXPECT_TRUE(eventually([&] { return ran.load() == 2; }))
        << "both tasks run once a thread starts";
}

TEST(TaskPool, AFailingTaskIsReportedByNameAndTheWorkerGoesOn) {
    struct Case {
        const char* name;
        std::function<void()> task;
        std::string line;
    };
    const Case cases[] = {
        {"update_loop",
         [] { throw std::runtime_error("[json.exception.type_error.316] invalid UTF-8"); },
         "task update_loop failed: [json.exception.type_error.316] invalid UTF-8\n"},
        {"dl_choose", [] { throw 42; }, "task dl_choose failed: an exception of unknown type\n"},
    };
    for (const Case& c : cases) {
        TaskPool pool(TaskLimits{1, 1, 10});
        std::atomic<bool> after{false};
        testing::internal::CaptureStderr();
        pool.post(c.name, c.task);
        pool.post(c.name, [&] { after = true; });
        EXPECT_TRUE(eventually([&] { return after.load(); })) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    }
}

TEST(TaskPool, AKindWithAFullQueueIsDroppedAndOthersAreStillTaken) {
    auto held = std::make_shared<Gate>();
    std::atomic<int> ran{0};
    std::atomic<bool> first_running{false};
    {
        TaskPool pool(TaskLimits{4, 1, 2});
        testing::internal::CaptureStderr();
        EXPECT_TRUE(pool.post("check_update", [held, &ran, &first_running] {
            first_running = true;
            held->wait();
            ++ran;
        }));
        // Out of the queue, so the queue's two places are free.
        ASSERT_TRUE(eventually([&] { return first_running.load(); }));
        std::vector<bool> taken;
        for (int i = 0; i < 5; ++i) taken.push_back(pool.post("check_update", [&] { ++ran; }));
        EXPECT_EQ(taken, (std::vector<bool>{true, true, false, false, false}));
        EXPECT_TRUE(pool.post("dl_choose", [&] { ++ran; }));
        EXPECT_TRUE(eventually([&] { return ran.load() == 1; })) << "the other kind runs";
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("task check_update dropped: 2 of its kind are waiting (1 dropped)"),
                  std::string::npos)
            << said;
        held->open();
        EXPECT_TRUE(eventually([&] { return ran.load() == 4; }));
    }
}

// The application owns its workers and goes at quit; a task still running
// then reads the application's state (an update check announcing what it
// found). The pool's end waits for it, so that state goes only after it.
TEST(TaskPool, ItsOwnerGoesOnlyAfterTheTasksThatRun) {
    struct Owner {
        std::vector<int> state = std::vector<int>(16, 0);  // goes after the pool
        TaskPool pool;
    };
    struct Seen {
        std::atomic<bool> running{false};
        std::atomic<bool> done{false};
    };
    auto seen = std::make_shared<Seen>();
    auto owner = std::make_unique<Owner>();
    ASSERT_TRUE(owner->pool.post("check_update", [seen, state = &owner->state] {
        seen->running = true;
        std::this_thread::sleep_for(300ms);
        (*state)[0] = 1;
        seen->done = true;
    }));
    ASSERT_TRUE(eventually([&] { return seen->running.load(); }));
    owner.reset();
    EXPECT_TRUE(seen->done.load()) << "the owner went while its task ran";
    // Otherwise the task writes into what has gone: seen by the sanitizers.
    EXPECT_TRUE(eventually([&] { return seen->done.load(); }));
}

TEST(TaskPool, ClosingWaitsForRunningTasksAtMostItsLimit) {
    auto gate = std::make_shared<Gate>();
    auto ran = std::make_shared<std::atomic<int>>(0);
    auto running = std::make_shared<std::atomic<bool>>(false);
    TaskPool pool;
    ASSERT_TRUE(pool.post("check_update", [gate, ran, running] {
        *running = true;
        gate->wait();
        ++*ran;
    }));
    ASSERT_TRUE(eventually([&] { return running->load(); }));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(pool.close(200ms)) << "a task that does not end within the limit";
    const auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, 2s);
    EXPECT_FALSE(pool.post("check_update", [ran] { ++*ran; })) << "a closed pool takes nothing";
    gate->open();
    EXPECT_TRUE(eventually([&] { return ran->load() == 1; }));
    EXPECT_TRUE(pool.close(1s)) << "nothing runs any more";
}

// The update loop sleeps between checks for hours on a worker of its own: a
// quit does not wait for it, and once the pool is closed it never wakes to
// touch what has gone.
TEST(TaskPool, ARestingTaskIsNotWaitedForAndNeverWakesAfterTheEnd) {
    struct Seen {
        std::atomic<int> rests{0};
        std::atomic<bool> woke_after_end{false};
    };
    auto seen = std::make_shared<Seen>();
    auto pool = std::make_unique<TaskPool>();
    TaskPool* raw = pool.get();
    ASSERT_TRUE(pool->post("update_loop", [seen, raw] {
        raw->rest_for(20ms);  // a short rest ends by itself
        ++seen->rests;
        raw->rest_for(std::chrono::hours(6));
        seen->woke_after_end = true;
    }));
    ASSERT_TRUE(eventually([&] { return seen->rests.load() == 1; }));
    std::this_thread::sleep_for(20ms);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(pool->close(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    pool.reset();
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(seen->woke_after_end.load());
}

TEST(TaskPool, TasksGivenInOrderRunOneAtATimeInThatOrder) {
    struct Seen {
        std::mutex mu;
        std::vector<int> order;
        std::atomic<int> running{0};
        std::atomic<int> most{0};
        std::atomic<bool> other_ran{false};
    };
    auto seen = std::make_shared<Seen>();
    constexpr int N = 40;
    TaskPool pool;
    for (int i = 0; i < N; ++i) {
        ASSERT_TRUE(pool.post_in_order("download record", [seen, i] {
            const int now = ++seen->running;
            int most = seen->most.load();
            while (now > most && !seen->most.compare_exchange_weak(most, now)) {
            }
            // The first ones take longest: run side by side, they would end
            // in the other order.
            std::this_thread::sleep_for(std::chrono::milliseconds(i < 4 ? 40 - 10 * i : 0));
            {
                std::lock_guard lock(seen->mu);
                seen->order.push_back(i);
            }
            --seen->running;
        }));
    }
    EXPECT_TRUE(pool.has_in_order_work());
    ASSERT_TRUE(pool.post("check_update", [seen] { seen->other_ran = true; }));
    EXPECT_TRUE(eventually([&] { return seen->other_ran.load(); }, 2s))
        << "other kinds are not held up";
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(seen->mu);
        return seen->order.size() == N;
    }));
    std::vector<int> expected(N);
    for (int i = 0; i < N; ++i) expected[i] = i;
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->order, expected);
    EXPECT_EQ(seen->most.load(), 1);
    EXPECT_TRUE(eventually([&] { return !pool.has_in_order_work(); }));
}

// A quit drops the tasks that wait, but not those given in order: they are
// records that would otherwise be lost.
TEST(TaskPool, ClosingRunsTheTasksGivenInOrderAndDropsTheOthers) {
    struct Seen {
        std::mutex mu;
        std::vector<std::string> ran;
    };
    auto seen = std::make_shared<Seen>();
    auto gate = std::make_shared<Gate>();
    auto note = [seen](std::string what) {
        return [seen, what] {
            std::lock_guard lock(seen->mu);
            seen->ran.push_back(what);
        };
    };
    auto holding = std::make_shared<std::atomic<bool>>(false);
    TaskPool pool(TaskLimits{1, 4, 100});  // one worker, held below
    ASSERT_TRUE(pool.post("hold", [gate, holding] {
        *holding = true;
        gate->wait();
    }));
    ASSERT_TRUE(eventually([&] { return holding->load(); }));
    for (const char* what : {"record a", "record b", "record c"}) {
        ASSERT_TRUE(pool.post_in_order("download record", note(what)));
    }
    ASSERT_TRUE(pool.post("check_update", note("check")));
    std::thread release([gate] {
        std::this_thread::sleep_for(100ms);
        gate->open();
    });
    EXPECT_TRUE(pool.close(5s));
    release.join();
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->ran, (std::vector<std::string>{"record a", "record b", "record c"}));
}

}  // namespace
}  // namespace base
