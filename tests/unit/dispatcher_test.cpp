/*
 * Checks the command dispatcher on the fake window shell: which argument shapes each command
 * accepts, how argument errors read, what a page away from the hosted origin gets back, how names
 * are matched, and how the update commands behave on the local placeholder page. Most tests go
 * through fake().call, which applies the permission tables first. The others build a ws::Invoke
 * with a RecordingResponder and call dispatch_command directly, which skips those tables, as if
 * the address changed after their check. Commands that work on a worker answer only once run_tasks
 * runs.
 */
#include <gtest/gtest.h>

#include "context/acl.h"
#include "json_print.h"
#include "lib_fixture.h"
#include "src/lib/dispatcher.h"

namespace yelt {
namespace {

using Json = nlohmann::json;
using testing::HOSTED_PAGE;
using testing::started_app;

// One row of the argument table: the command to call, its arguments as JSON text parsed only when
// the row runs, and whether the dispatcher must accept them.
struct ArgCase {
    const char* name;
    const char* command;
    const char* args;  // JSON
    bool accepted;
};

// The table fixes the accepted shapes. The badge n must be a JSON unsigned integer within 32 bits,
// so 4294967295 passes and 4294967296 fails, while 5.0 and 1e3 fail because the JSON library reads
// them as floating values though they are whole. Keys a command does not read are ignored. The
// notify url and icon may be absent or null, and icon bytes must lie in 0..255. Flags must be real
// booleans, and idleMs may reach the largest 64-bit value.
TEST(Dispatcher, ArgumentKinds) {
    const ArgCase cases[] = {
        {"badge integer", "badge", R"({"n":5})", true},
        {"badge zero", "badge", R"({"n":0})", true},
        {"badge u32 max", "badge", R"({"n":4294967295})", true},
        {"badge fraction", "badge", R"({"n":2.5})", false},
        {"badge whole fraction", "badge", R"({"n":5.0})", false},
        {"badge exponent", "badge", R"({"n":1e3})", false},
        {"badge negative", "badge", R"({"n":-1})", false},
        {"badge overflow", "badge", R"({"n":4294967296})", false},
        {"badge string", "badge", R"({"n":"5"})", false},
        {"badge null", "badge", R"({"n":null})", false},
        {"badge missing", "badge", R"({})", false},
        {"badge extra keys ignored", "badge", R"({"n":1,"x":[1,2]})", true},
        {"notify url and icon missing", "notify", R"({"title":"t","body":"b"})", true},
        {"notify url and icon null", "notify", R"({"title":"t","body":"b","url":null,"icon":null})",
         true},
        {"notify icon bytes", "notify", R"({"title":"t","body":"b","icon":[0,137,255]})", true},
        {"notify icon string", "notify", R"({"title":"t","body":"b","icon":"abc"})", false},
        {"notify icon 256", "notify", R"({"title":"t","body":"b","icon":[1,256]})", false},
        {"notify icon negative", "notify", R"({"title":"t","body":"b","icon":[-1]})", false},
        {"notify url number", "notify", R"({"title":"t","body":"b","url":3})", false},
        {"notify title missing", "notify", R"({"body":"b"})", false},
        {"notify body null", "notify", R"({"title":"t","body":null})", false},
        {"dl_has id", "dl_has", R"({"id":"x"})", true},
        {"dl_has id number", "dl_has", R"({"id":7})", false},
        {"dl_ask flag", "dl_ask", R"({"on":true})", true},
        {"dl_ask string flag", "dl_ask", R"({"on":"true"})", false},
        {"dl_ask number flag", "dl_ask", R"({"on":1})", false},
        {"update_idle u64 max", "update_idle", R"({"idleMs":18446744073709551615,"busy":false})",
         true},
        {"update_idle u64 overflow", "update_idle",
         R"({"idleMs":18446744073709551616,"busy":false})", false},
        {"update_idle busy missing", "update_idle", R"({"idleMs":1})", false},
        {"update_idle idle fraction", "update_idle", R"({"idleMs":1.5,"busy":true})", false},
        {"window command ignores arguments", "win_state", R"({"anything":[1]})", true},
        {"open_link url", "open_link", R"({"url":"https://www.yeltos.kr/x"})", true},
        {"login_in_app provider missing", "login_in_app", R"({})", false},
    };
    // Each row gets a new application so a badge count or notification from an earlier row cannot
    // affect a later one; the hosted page means only the argument check can refuse.
    for (const auto& c : cases) {
        auto app = started_app();
        app->fake().window("main")->current_url = HOSTED_PAGE;
        auto answer = app->fake().call("main", c.command, ctx::parse_json(c.args));
        ASSERT_TRUE(answer->answered) << c.name;
        // The row's expectation is compared with the negated rejection flag; the error text is
        // printed so a failing row shows why it was refused.
        EXPECT_EQ(!answer->rejected, c.accepted) << c.name << ": " << answer->error;
        if (!c.accepted) {
            // The error names the command so the page's developer can find it.
            EXPECT_NE(answer->error.find(c.command), std::string::npos) << c.name;
        }
    }
}

// The string "5" is given where an unsigned integer is expected; the message must quote both the
// key and the command name between backticks.
TEST(Dispatcher, ArgumentErrorNamesKeyAndCommand) {
    auto app = started_app();
    app->fake().window("main")->current_url = HOSTED_PAGE;
    auto answer = app->fake().call("main", "badge", Json{{"n", "5"}});
    ASSERT_TRUE(answer->rejected);
    EXPECT_NE(answer->error.find("`n`"), std::string::npos) << answer->error;
    EXPECT_NE(answer->error.find("`badge`"), std::string::npos) << answer->error;
}

TEST(Dispatcher, ArgumentErrorWithTextThatIsNotUtf8) {
    // The error quotes the wrong value; bytes that are not UTF-8 must not
    // turn that quote into an exception.
    const Json wrong[] = {Json{{"n", "5\xFF"}}, Json{{"n", Json::array({"\xC3"})}}};
    // One row puts a bad byte in a string value, the other inside an array; in both, the error
    // must contain the UTF-8 bytes of the replacement character U+FFFD.
    for (const auto& args : wrong) {
        auto app = started_app();
        app->fake().window("main")->current_url = HOSTED_PAGE;
        // Declared outside the macro so the assignment can sit inside ASSERT_NO_THROW and the
        // answer can still be read after it.
        std::shared_ptr<ws::fake::Answer> answer;
        ASSERT_NO_THROW(answer = app->fake().call("main", "badge", args));
        ASSERT_TRUE(answer->rejected);
        EXPECT_NE(answer->error.find("\xEF\xBF\xBD"), std::string::npos) << answer->error;
    }
}

// An icon value of 256 rejects the whole call: the notification is not shown, not even without its
// icon.
TEST(Dispatcher, NotifyWithBadIconShowsNothing) {
    auto app = started_app();
    app->fake().window("main")->current_url = HOSTED_PAGE;
    app->fake().call("main", "notify", ctx::parse_json(R"({"title":"t","body":"b","icon":[256]})"));
    EXPECT_TRUE(app->fake().notifier_.shown.empty());
}

// A command with arguments that pass the check, and the value it answers with when the page is off
// the hosted origin: null for actions, false for the yes-or-no queries win_state and dl_has.
struct EmptyCase {
    const char* command;
    const char* args;
    Json empty;
};

const EmptyCase WINDOW_COMMANDS[] = {
    {"badge", R"({"n":3})", nullptr},
    {"notify", R"({"title":"t","body":"b"})", nullptr},
    {"win_min", "{}", nullptr},
    {"win_max_toggle", "{}", nullptr},
    {"win_close", "{}", nullptr},
    {"win_drag", "{}", nullptr},
    {"win_state", "{}", false},
    {"dl_has", R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e"})", false},
    {"dl_show", R"({"id":"x"})", nullptr},
    {"dl_open", R"({"id":"x"})", nullptr},
    {"dl_show_last", R"({"id":"x"})", nullptr},
    {"dl_prefs", "{}", nullptr},
    {"dl_reset", "{}", nullptr},
    {"dl_ask", R"({"on":true})", nullptr},
    {"dl_choose", "{}", nullptr},
    {"open_link", R"({"url":"https://www.yeltos.kr/"})", nullptr},
    {"login_in_app", R"({"provider":"kakao"})", nullptr},
};

TEST(Dispatcher, PageOfAnotherOriginGetsEmptyValuesAndChangesNothing) {
    // Pages that moved away from the hosted origin: the tables may not have
    // refused them (a local page), or the address changed after the check.
    const char* elsewhere[] = {
        "https://accounts.google.com/signin",
        "http://www.yeltos.kr/",
        "https://www.yeltos.kr:8443/",
        "yelt://localhost/index.html",
        "about:blank",
    };
    // The addresses differ from the hosted page by host, scheme or port, or they are the local
    // placeholder page or a blank page; every address is tried with every command on a fresh
    // application.
    for (const char* address : elsewhere) {
        for (const auto& c : WINDOW_COMMANDS) {
            auto app = started_app();
            auto main = app->fake().window("main");
            main->current_url = address;
            // Maximized is set so win_state would report true if it read the window; an answer of
            // false shows it did not.
            main->maximized = true;
            // Built by hand so the call skips the permission tables that fake().call applies.
            ws::Invoke call{c.command, main, &app->handle(),
                            std::make_shared<ws::fake::RecordingResponder>()};
            // The answer record is shared with the responder, so this copy sees what dispatch
            // writes later.
            auto answer = static_cast<ws::fake::RecordingResponder&>(*call.responder).answer;
            ASSERT_TRUE(dispatch_command(call, ctx::parse_json(c.args))) << c.command;
            // Lets commands that answer from a worker, such as dl_choose, answer before the
            // checks.
            app->fake().run_tasks();
            ASSERT_TRUE(answer->answered) << c.command << " at " << address;
            // Being off the origin is not an error: the page gets an ordinary answer holding the
            // empty value.
            EXPECT_FALSE(answer->rejected) << c.command;
            EXPECT_EQ(answer->value, c.empty) << c.command << " at " << address;
            // Only the address was read; no window operation ran.
            EXPECT_TRUE(main->ops.empty()) << c.command << " at " << address;
            EXPECT_TRUE(app->fake().badge_counts.empty());
            EXPECT_TRUE(app->fake().notifier_.shown.empty());
            EXPECT_TRUE(app->fake().opener_.opened_urls.empty());
        }
    }
}

// Even on a refused address, an argument that fails the check gives a rejection instead of the
// empty answer.
TEST(Dispatcher, RefusedCallerWithBadArgumentGetsTheArgumentError) {
    auto app = started_app();
    auto main = app->fake().window("main");
    main->current_url = "https://evil.example/";
    ws::Invoke call{"badge", main, &app->handle(),
                    std::make_shared<ws::fake::RecordingResponder>()};
    auto answer = static_cast<ws::fake::RecordingResponder&>(*call.responder).answer;
    dispatch_command(call, Json{{"n", -1}});
    EXPECT_TRUE(answer->rejected);
}

// On the local placeholder page the window commands answer their empty values: win_state answers
// false, and badge answers null with no badge set. The update commands run. check_update answers
// null at once and leaves one task queued. update_ready answers the version of the pending update.
// update_idle with 5 ms of idle time installs nothing.
TEST(Dispatcher, PlaceholderPageRunsTheApplicationCommands) {
    auto app = started_app();
    app->fake().window("main")->current_url = "yelt://localhost/index.html";
    EXPECT_EQ(app->fake().call("main", "win_state")->value, false);
    EXPECT_EQ(app->fake().call("main", "badge", Json{{"n", 2}})->value, nullptr);
    EXPECT_TRUE(app->fake().badge_counts.empty());

    auto check = app->fake().call("main", "check_update");
    EXPECT_FALSE(check->rejected);
    EXPECT_EQ(check->value, nullptr);
    EXPECT_EQ(app->fake().pending_tasks(), 1u);  // the check runs as its own task

    auto& st = app->handle().state<St>();
    // The pending update is placed directly in the shared state St so update_ready has a version
    // to report.
    st.pending_update.set(PendingUpdate{ws::Update{.version = "1.0.11"}, {1, 2, 3}});
    EXPECT_EQ(app->fake().call("main", "update_ready")->value, "1.0.11");
    EXPECT_EQ(app->fake().call("main", "update_idle", Json{{"idleMs", 5}, {"busy", false}})->value,
              nullptr);
    EXPECT_TRUE(st.pending_update.get());  // too early to install
    // The install fails in this build, so nothing restarts and the answer is null.
    EXPECT_EQ(app->fake().call("main", "update_now")->value, nullptr);
    // update_now took the pending update off even though the install failed, which is why
    // update_ready answers null below.
    EXPECT_FALSE(st.pending_update.get());
    EXPECT_EQ(app->fake().restarts, 0);
    EXPECT_EQ(app->fake().call("main", "update_ready")->value, nullptr);
}

// Changed case, a trailing space or newline, the empty name and a plugin-style name are all
// unknown: dispatch_command returns false and answers nothing.
TEST(Dispatcher, NamesAreMatchedWholeAndCaseSensitive) {
    auto app = started_app();
    auto main = app->fake().window("main");
    main->current_url = HOSTED_PAGE;
    for (const char* name : {"Badge", "badge ", "win_state\n", "", "plugin:window|close"}) {
        ws::Invoke call{name, main, &app->handle(),
                        std::make_shared<ws::fake::RecordingResponder>()};
        auto answer = static_cast<ws::fake::RecordingResponder&>(*call.responder).answer;
        EXPECT_FALSE(dispatch_command(call, Json::object())) << name;
        EXPECT_FALSE(answer->answered) << name;
    }
}

// Every name in ctx::COMMANDS must be recognised with empty arguments. Only the return value is
// checked, since some of these calls are rejected for missing arguments.
TEST(Dispatcher, EveryCommandOfTheVocabularyIsHandled) {
    auto app = started_app();
    auto main = app->fake().window("main");
    main->current_url = HOSTED_PAGE;
    for (auto name : ctx::COMMANDS) {
        if (name == "win_close" || name == "update_now") continue;  // would end the fixture
        ws::Invoke call{std::string(name), main, &app->handle(),
                        std::make_shared<ws::fake::RecordingResponder>()};
        EXPECT_TRUE(dispatch_command(call, Json::object())) << name;
    }
}

// The host only begins like the hosted one, so the tables refuse it with this exact message and
// notify never runs; an unknown name gets the same message.
TEST(Dispatcher, RefusedByTheTablesNeverReachesACommand) {
    auto app = started_app();
    auto main = app->fake().window("main");
    main->current_url = "https://www.yeltos.kr.evil.example/";
    auto answer = app->fake().call("main", "notify", Json{{"title", "t"}, {"body", "b"}});
    EXPECT_TRUE(answer->rejected);
    EXPECT_EQ(answer->error, "Command notify not allowed by ACL");
    EXPECT_TRUE(app->fake().notifier_.shown.empty());

    auto unknown = app->fake().call("main", "Badge", Json{{"n", 1}});
    EXPECT_EQ(unknown->error, "Command Badge not allowed by ACL");
}

// An Invoke with no window is still recognised, so dispatch returns true, and the call is then
// rejected.
TEST(Dispatcher, CallWithoutWindowIsRejected) {
    auto app = started_app();
    ws::Invoke call{"win_state", nullptr, &app->handle(),
                    std::make_shared<ws::fake::RecordingResponder>()};
    auto answer = static_cast<ws::fake::RecordingResponder&>(*call.responder).answer;
    EXPECT_TRUE(dispatch_command(call, Json::object()));
    EXPECT_TRUE(answer->rejected);
}

TEST(Dispatcher, ChooseFolderAnswersFromItsTask) {
    auto app = started_app();
    app->fake().window("main")->current_url = HOSTED_PAGE;
    auto answer = app->fake().call("main", "dl_choose");
    EXPECT_FALSE(answer->answered);  // the picker runs on a worker
    app->fake().run_tasks();
    EXPECT_TRUE(answer->answered);
}

}  // namespace
}  // namespace yelt
