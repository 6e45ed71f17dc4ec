#include <gtest/gtest.h>

#include "json_print.h"
#include "lib_fixture.h"
#include "src/lib/window_commands.h"

namespace yelt {
namespace {

using Json = nlohmann::json;
using testing::HOSTED_PAGE;
using testing::started_app;

TEST(WindowCommands, BadgeCount) {
    struct Case {
        uint32_t n;
        std::optional<int64_t> shown;
    };
    const Case cases[] = {
        {0, std::nullopt}, {1, 1}, {9999, 9999}, {10000, 9999}, {4294967295u, 9999},
    };
    for (const auto& c : cases) {
        auto app = started_app();
        app->fake().window("main")->current_url = HOSTED_PAGE;
        auto answer = app->fake().call("main", "badge", Json{{"n", c.n}});
        EXPECT_EQ(answer->value, nullptr);
        ASSERT_EQ(app->fake().badge_counts.size(), 1u) << c.n;
        EXPECT_EQ(app->fake().badge_counts[0], c.shown) << c.n;
    }
}

TEST(WindowCommands, BadgeFromASoloWindowSetsTheSameBadge) {
    auto app = started_app();
    ASSERT_TRUE(app->fake().create_window(
        ws::WindowSettings{.label = "solo-1700000000000", .url = HOSTED_PAGE}));
    app->fake().call("solo-1700000000000", "badge", Json{{"n", 7}});
    EXPECT_EQ(app->fake().badge_counts, (std::vector<std::optional<int64_t>>{7}));
}

TEST(WindowCommands, NotifyShowsTitleAndBodyOnly) {
    struct Case {
        const char* args;
        const char* title;
        const char* body;
    };
    const Case cases[] = {
        {R"({"title":"새 메시지","body":"안녕"})", "새 메시지", "안녕"},
        {R"({"title":"t","body":"b","url":"/s/1/chat/2","icon":[137,80,78,71]})", "t", "b"},
        {R"({"title":"","body":""})", "", ""},
    };
    for (const auto& c : cases) {
        auto app = started_app();
        app->fake().window("main")->current_url = HOSTED_PAGE;
        auto answer = app->fake().call("main", "notify", ctx::parse_json(c.args));
        EXPECT_EQ(answer->value, nullptr);
        ASSERT_EQ(app->fake().notifier_.shown.size(), 1u) << c.args;
        EXPECT_EQ(app->fake().notifier_.shown[0].title, c.title);
        EXPECT_EQ(app->fake().notifier_.shown[0].body, c.body);
    }
}

TEST(WindowCommands, MaxToggle) {
    struct Case {
        const char* name;
        bool maximized;
        bool query_fails;
        std::vector<std::string> ops;
    };
    const Case cases[] = {
        {"maximized window unmaximizes", true, false, {"is_maximized", "unmaximize"}},
        {"normal window maximizes", false, false, {"is_maximized", "maximize"}},
        {"unreadable state maximizes", true, true, {"is_maximized", "maximize"}},
    };
    for (const auto& c : cases) {
        auto app = started_app();
        auto main = app->fake().window("main");
        main->current_url = HOSTED_PAGE;
        main->maximized = c.maximized;
        main->fail_state_query = c.query_fails;
        EXPECT_EQ(app->fake().call("main", "win_max_toggle")->value, nullptr) << c.name;
        EXPECT_EQ(main->ops, c.ops) << c.name;
    }
}

TEST(WindowCommands, StateIsFalseUnlessKnownMaximized) {
    struct Case {
        bool maximized;
        bool query_fails;
        bool answer;
    };
    for (const auto& c :
         {Case{true, false, true}, Case{false, false, false}, Case{true, true, false}}) {
        auto app = started_app();
        auto main = app->fake().window("main");
        main->current_url = HOSTED_PAGE;
        main->maximized = c.maximized;
        main->fail_state_query = c.query_fails;
        EXPECT_EQ(app->fake().call("main", "win_state")->value, c.answer);
    }
}

TEST(WindowCommands, FailedOperationsStillAnswerNull) {
    for (const char* command : {"win_min", "win_close", "win_drag", "win_max_toggle"}) {
        auto app = started_app();
        auto main = app->fake().window("main");
        main->current_url = HOSTED_PAGE;
        main->fail_ops = true;
        auto answer = app->fake().call("main", command);
        EXPECT_FALSE(answer->rejected) << command;
        EXPECT_EQ(answer->value, nullptr) << command;
        EXPECT_FALSE(main->ops.empty()) << command;
    }
}

TEST(WindowCommands, OperationsActOnTheCallingWindow) {
    struct Case {
        const char* command;
        const char* op;
    };
    for (const auto& c : {Case{"win_min", "minimize"}, Case{"win_close", "close"},
                          Case{"win_drag", "start_dragging"}}) {
        auto app = started_app();
        ASSERT_TRUE(
            app->fake().create_window(ws::WindowSettings{.label = "solo-1", .url = HOSTED_PAGE}));
        auto solo = app->fake().window("solo-1");
        app->fake().call("solo-1", c.command);
        EXPECT_EQ(solo->ops, (std::vector<std::string>{c.op})) << c.command;
        EXPECT_TRUE(app->fake().window("main")->ops.empty()) << c.command;
    }
}

}  // namespace
}  // namespace yelt
