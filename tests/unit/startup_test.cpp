/*
 * Tests the application's start-up and quit path against the fake shell. assemble() gives the
 * builder's facility order and window-state settings, and started_app() runs setup and returns a
 * handle whose St state and fake windows the tests inspect. run_with() drives a Backend to an exit
 * code. Second launches and focus_main_window act only on the window labelled "main". WorkingShell
 * puts a real TaskPool under the fake, so the bounded wait of end_tasks at quit can be set against
 * an update check that is still running.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "lib_fixture.h"
#include "src/lib/updates.h"
#include "src/base/task_pool.h"

namespace yelt {
namespace {

using testing::started_app;

// The vector is compared whole, so reordering, adding or removing any facility fails this test,
// not only a change to the first one.
TEST(Startup, FacilitiesAreAddedSingleInstanceFirst) {
    using F = ws::Builder::Facility;
    const auto builder = assemble();
    EXPECT_EQ(builder.facilities(), (std::vector<F>{F::SingleInstance, F::WindowState, F::Opener,
                                                    F::Dialog, F::Notification, F::Updater}));
    EXPECT_EQ(builder.window_state_settings().filename, ".window-state.json");
    // The flags are compared as one raw mask, so any change to a single bit fails this check.
    EXPECT_EQ(builder.window_state_settings().flags, 0x2Fu);
}

TEST(Startup, StateStartsEmpty) {
    auto app = started_app();
    auto& st = app->handle().state<St>();
    // Each field of St must read as unset on a fresh app; later tests set pending_update
    // themselves.
    EXPECT_FALSE(st.login_url.get());
    EXPECT_FALSE(st.pending_update.get());
    EXPECT_FALSE(st.update_checking.get());
    EXPECT_FALSE(st.in_app_login_at.get());
    EXPECT_FALSE(st.login_handed_off.get());
}

TEST(Startup, SetupOpensTheMainWindowOnTheHostedOrigin) {
    auto app = started_app();
    auto main = app->fake().window("main");
    ASSERT_TRUE(main);
    const auto& settings = main->settings();
    EXPECT_EQ(settings.url, "https://www.yeltos.kr/");
    EXPECT_EQ(settings.title, "yeltOS™");
    EXPECT_EQ(settings.inner_size.width, 1280);
    EXPECT_EQ(settings.inner_size.height, 840);
    EXPECT_EQ(settings.min_inner_size.width, 900);
    EXPECT_EQ(settings.min_inner_size.height, 600);
    EXPECT_TRUE(settings.decorations);
    EXPECT_TRUE(settings.on_navigation && settings.on_page_load && settings.on_download);
    // Exactly one window exists after setup, so setup opens no window besides main.
    EXPECT_EQ(app->fake().windows().size(), 1u);
}

TEST(Startup, SetupFailsWhenTheMainWindowCannotBeBuilt) {
    auto app = started_app();
    // A second setup meets the label that already exists.
    EXPECT_FALSE(setup(app->handle()));
}

TEST(Startup, SecondLaunchBringsTheMinimizedMainWindowBack) {
    auto app = started_app();
    auto main = app->fake().window("main");
    // Both flags are set so that each expected op can be seen undoing one of them: unminimize
    // clears minimized and show sets visible.
    main->minimized = true;
    main->visible = false;
    app->fake().second_launch({"yeltos", "https://elsewhere.example/"}, "/home/u");
    EXPECT_EQ(main->ops, (std::vector<std::string>{"unminimize", "show", "set_focus"}));
    EXPECT_FALSE(main->minimized);
    EXPECT_TRUE(main->visible);
    // The arguments are not used: nothing was opened or navigated.
    EXPECT_TRUE(main->navigations.empty());
    EXPECT_TRUE(app->fake().opener_.opened_urls.empty());
}

TEST(Startup, FocusTriesEveryStepWhenOneFails) {
    auto app = started_app();
    auto main = app->fake().window("main");
    // With every window op failing, all three ops still appear in order, so a failure in one step
    // does not skip the steps after it.
    main->fail_ops = true;
    focus_main_window(app->handle());
    EXPECT_EQ(main->ops, (std::vector<std::string>{"unminimize", "show", "set_focus"}));
}

TEST(Startup, SecondLaunchWithoutMainWindowDoesNothing) {
    auto app = started_app();
    ASSERT_TRUE(app->fake().create_window(ws::WindowSettings{.label = "solo-1"}));
    // Once main is closed, solo-1 is the only window left, and second_launch must not fall back to
    // focusing it.
    ASSERT_TRUE(app->fake().window("main")->close());
    auto solo = app->fake().window("solo-1");
    app->fake().second_launch({}, "/");
    EXPECT_TRUE(solo->ops.empty());
}

TEST(Startup, ClosingTheLastWindowRaisesTheExitRequest) {
    auto app = started_app();
    // Closing the only window ends the fake's loop: the exit request is followed by the exit
    // itself with code 0, so nothing holds the exit back.
    ASSERT_TRUE(app->fake().window("main")->close());
    using E = ws::RunEvent;
    EXPECT_EQ(app->fake().run_events, (std::vector<E>{E::Ready, E::ExitRequested, E::Exit}));
    EXPECT_EQ(app->fake().exit_code, 0);
}

TEST(Startup, QuittingWithNothingPendingInstallsNothing) {
    auto app = started_app();
    // With no pending_update in St, install_pending answers false, and the exit after it neither
    // restarts nor changes the code.
    EXPECT_FALSE(install_pending(app->handle()));
    app->fake().exit(0);
    EXPECT_EQ(app->fake().restarts, 0);
    EXPECT_EQ(app->fake().exit_code, 0);
}

TEST(Startup, ContextIsBuiltOnItsOwnThread) {
    auto context = build_context_on_thread(ctx::embedded_assets());
    ASSERT_TRUE(context);
    EXPECT_EQ(context->config.version, "1.0.10");
    ASSERT_TRUE(context->assets);
    EXPECT_TRUE(context->assets->get("/index.html"));
}

TEST(Startup, BuildFailureStopsWithTheFixedMessage) {
    // A failed Result from the Backend makes run_with write the fixed line with the error text to
    // stderr and return 101 instead of running a loop.
    Backend failing = [](ws::Builder, ctx::AppContext) {
        return ws::Result<std::unique_ptr<ws::Application>>::fail("no display");
    };
    ::testing::internal::CaptureStderr();
    const int code = run_with(failing);
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 101);
    EXPECT_EQ(err, "yeltOS™ 앱을 띄우지 못했습니다: no display\n");
}

TEST(Startup, StartsOneUpdateTaskAfterTheMainWindow) {
    // keep_tasks leaves posted tasks queued, so a count of exactly one shows that setup posts the
    // update loop once.
    auto app = started_app(/*keep_tasks=*/true);
    // The update loop runs for the life of the process; here it waits queued.
    EXPECT_EQ(app->fake().pending_tasks(), 1u);
}

TEST(Startup, RunOverAWorkingShellAnswersTheLoopsExitCode) {
    Backend fake = [](ws::Builder b, ctx::AppContext c) {
        return ws::fake::build(std::move(b), std::move(c));
    };
    EXPECT_EQ(run_with(fake), 0);
}

// The fake's application with background work on real workers, as the
// platform's shell runs it: the pool is declared first, so that without the
// end of the tasks the application would go while they run.
class WorkingShell final : public ws::Application {
public:
    // The fields are atomic because the worker writes them while the test thread reads them; the
    // struct is shared so it outlives the shell.
    struct Seen {
        std::atomic<bool> running{false};
        std::atomic<bool> announced{false};
    };

    WorkingShell(ws::Builder builder, ctx::AppContext context, std::chrono::milliseconds check,
                 std::chrono::milliseconds end_limit, std::shared_ptr<Seen> seen)
        : check_(check), end_limit_(end_limit), seen_(std::move(seen)) {
        auto built = ws::fake::build(std::move(builder), std::move(context));
        inner_ = std::move(*built.value);
    }
    ws::App& handle() override { return inner_->handle(); }
    int run(ws::RunEventHandler on_event) override {
        // The fake's loop runs to its end first; only then is the update stored and the check
        // posted, so the check overlaps the quit.
        const int code = inner_->run(std::move(on_event));
        ws::App& app = handle();
        app.state<St>().pending_update.set(PendingUpdate{ws::Update{.version = "1.0.11"}, {1}});
        // An update check that finds its update as the user quits.
        (void)pool_.post("check_update", [&app, seen = seen_, check = check_] {
            seen->running = true;
            std::this_thread::sleep_for(check);
            announce_update(app);
            seen->announced = true;
        });
        while (!seen_->running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return code;
    }
    bool end_tasks(std::chrono::milliseconds limit) override {
        // The shorter of the caller's limit and the case's limit applies; a false answer means a
        // task still ran when the wait ended.
        return pool_.close(std::min(limit, end_limit_));
    }

private:
    base::TaskPool pool_;
    std::unique_ptr<ws::Application> inner_;
    std::chrono::milliseconds check_, end_limit_;
    std::shared_ptr<Seen> seen_;
};

TEST(Startup, QuittingWhileACheckRunsLeavesTheApplicationToIt) {
    using std::chrono::milliseconds;
    struct Case {
        const char* what;
        milliseconds check;      // how long the check still runs at the quit
        milliseconds end_limit;  // how long the end of the tasks may wait
        bool ended_first;        // the check ended before run_with returned
        std::string said;
    };
    // First case: a 300 ms check must end within TASKS_END_WAIT, so it has announced before
    // run_with returns and nothing is written. Second case: a 500 ms check against a 50 ms wait
    // leaves close false, and run_with still answers 0 but writes TASKS_LEFT_MESSAGE.
    const Case cases[] = {
        {"a check that ends in time", milliseconds(300), TASKS_END_WAIT, true, ""},
        {"a check that outlasts the wait", milliseconds(500), milliseconds(50), false,
         std::string(TASKS_LEFT_MESSAGE) + "\n"},
    };
    for (const Case& c : cases) {
        auto seen = std::make_shared<WorkingShell::Seen>();
        // The lambda captures c and seen by reference and is used only within this iteration.
        Backend shell = [&](ws::Builder b, ctx::AppContext context) {
            return ws::Result<std::unique_ptr<ws::Application>>::ok(std::make_unique<WorkingShell>(
                std::move(b), std::move(context), c.check, c.end_limit, seen));
        };
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(run_with(shell), 0) << c.what;
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(seen->announced.load(), c.ended_first) << c.what;
        EXPECT_NE(said.find(c.said), std::string::npos) << c.what << ": " << said;
        // An empty c.said is found in any text, so absence of the message is checked separately.
        if (c.said.empty()) {
            EXPECT_EQ(said.find(TASKS_LEFT_MESSAGE), std::string::npos) << said;
        }
        // The check announces into the application, gone or not.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // In the second case the check finishes after run_with has returned; this waits up to 10 s
        // for it, so each case ends with its announcement made.
        while (!seen->announced && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(5));
        }
        EXPECT_TRUE(seen->announced.load()) << c.what;
    }
}

}  // namespace
}  // namespace yelt
