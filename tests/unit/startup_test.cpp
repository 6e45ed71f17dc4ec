#include <gtest/gtest.h>

#include "lib_fixture.h"
#include "src/lib/updates.h"

namespace yelt {
namespace {

using testing::started_app;

TEST(Startup, FacilitiesAreAddedSingleInstanceFirst) {
    using F = ws::Builder::Facility;
    const auto builder = assemble();
    EXPECT_EQ(builder.facilities(), (std::vector<F>{F::SingleInstance, F::WindowState, F::Opener,
                                                    F::Dialog, F::Notification, F::Updater}));
    EXPECT_EQ(builder.window_state_settings().filename, ".window-state.json");
    EXPECT_EQ(builder.window_state_settings().flags, 0x2Fu);
}

TEST(Startup, StateStartsEmpty) {
    auto app = started_app();
    auto& st = app->handle().state<St>();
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
    main->fail_ops = true;
    focus_main_window(app->handle());
    EXPECT_EQ(main->ops, (std::vector<std::string>{"unminimize", "show", "set_focus"}));
}

TEST(Startup, SecondLaunchWithoutMainWindowDoesNothing) {
    auto app = started_app();
    ASSERT_TRUE(app->fake().create_window(ws::WindowSettings{.label = "solo-1"}));
    ASSERT_TRUE(app->fake().window("main")->close());
    auto solo = app->fake().window("solo-1");
    app->fake().second_launch({}, "/");
    EXPECT_TRUE(solo->ops.empty());
}

TEST(Startup, ClosingTheLastWindowRaisesTheExitRequest) {
    auto app = started_app();
    ASSERT_TRUE(app->fake().window("main")->close());
    using E = ws::RunEvent;
    EXPECT_EQ(app->fake().run_events, (std::vector<E>{E::Ready, E::ExitRequested, E::Exit}));
    EXPECT_EQ(app->fake().exit_code, 0);
}

TEST(Startup, QuittingWithNothingPendingInstallsNothing) {
    auto app = started_app();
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

}  // namespace
}  // namespace yelt
