// Opening addresses outside: the quick way that never waits, and the careful
// way of the login threads with its three steps, on the fake window shell.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lib_fixture.h"
#include "src/lib/open_outside.h"

namespace yelt {
namespace {

using testing::started_app;

// A login start address with a query string, so tests can check the exact text each step is
// handed.
constexpr const char* ADDRESS = "https://www.yeltos.kr/auth/kakao/start?app=desktop&port=1";

TEST(SpawnOpenUrl, StartsTheOpenerProgramForWebAddressesOnly) {
    struct Case {
        const char* url;
        bool started;
    };
    const Case cases[] = {
        {"https://evil.example/", true},
        {"http://evil.example/a?b#c", true},
        {"HTTPS://evil.example/", false},
        {"Http://evil.example/", false},
        {"mailto:a@example.com", false},
        {"a@example.com", false},
        {" https://evil.example/", false},
        {"-https://evil.example/", false},
        {"https:/evil.example", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // A new application for each case, so the recorded lists start empty.
        auto app = started_app();
        auto& fake = app->fake();
        spawn_open_url(fake, c.url);
        if (c.started) {
            // The program gets exactly two arguments: its own name, then the address unchanged.
            EXPECT_EQ(fake.processes_.spawned,
                      (std::vector<std::vector<std::string>>{{"xdg-open", c.url}}))
                << c.url;
        } else {
            EXPECT_TRUE(fake.processes_.spawned.empty()) << c.url;
        }
        // Never waits, never asks the main thread, never the opener when it started.
        EXPECT_TRUE(fake.processes_.ran.empty()) << c.url;
        EXPECT_TRUE(fake.main_waits.empty()) << c.url;
        EXPECT_TRUE(fake.opener_.opened_urls.empty()) << c.url;
    }
}

TEST(SpawnOpenUrl, AProgramThatCannotStartLeavesItToTheOpener) {
    auto app = started_app();
    auto& fake = app->fake();
    // The fake's spawn fails with this text, so the address is passed to the opener instead.
    fake.processes_.spawn_error = "No such file or directory (os error 2)";
    fake.opener_.fail = true;  // its failure has nowhere to go
    spawn_open_url(fake, "https://evil.example/");
    EXPECT_EQ(fake.opener_.opened_urls, std::vector<std::string>{"https://evil.example/"});
}

// An ExitStatus carries either an exit code or a signal; exited and killed each fill one and leave
// the other empty.
ws::Result<ws::ExitStatus> exited(int code) {
    return ws::Result<ws::ExitStatus>::ok(ws::ExitStatus{code, std::nullopt});
}
ws::Result<ws::ExitStatus> killed(int signal) {
    return ws::Result<ws::ExitStatus>::ok(ws::ExitStatus{std::nullopt, signal});
}

TEST(OpenUrlOutside, EachStepIsTriedOnlyWhenTheOneBeforeFailed) {
    struct Case {
        const char* what;
        bool main_stalled;
        bool launch_fails;
        std::optional<ws::Result<ws::ExitStatus>> program;  // empty: not expected to run
        bool opener_fails;
        bool ok;
        std::string text;
        bool opener_asked;
    };
    // The middle part when the program could not start; the last case adds the opener's failure to
    // it.
    const std::string not_started =
        "GIO 실패 · xdg-open 실행 못 함 No such file or directory (os error 2)";
    // A stalled main thread counts as a refusal by the default handler, just like a failed launch.
    // The opener is asked only after the program failed to start or ended non-zero. The program's
    // own failure is not in the text when the opener then succeeds.
    const Case cases[] = {
        {"the default handler opens it", false, false, std::nullopt, false, true, "GIO", false},
        {"the handler refuses, the program opens it", false, true, exited(0), false, true,
         "xdg-open(GIO 실패)", false},
        {"the main thread is busy, the program opens it", true, false, exited(0), false, true,
         "xdg-open(GIO 실패)", false},
        {"the program ends with 1, the opener opens it", false, true, exited(1), false, true,
         "opener", true},
        {"the program cannot start, the opener opens it", false, true,
         ws::Result<ws::ExitStatus>::fail(ws::os_error_text(2)), false, true, "opener", true},
        {"everything fails after exit status 1", false, true, exited(1), true, false,
         "GIO 실패 · xdg-open 끝 exit status: 1 · opener open failed", true},
        {"everything fails after a signal", true, false, killed(9), true, false,
         "GIO 실패 · xdg-open 끝 signal: 9 (SIGKILL) · opener open failed", true},
        {"everything fails, the program never started", false, true,
         ws::Result<ws::ExitStatus>::fail(ws::os_error_text(2)), true, false,
         not_started + " · opener open failed", true},
    };
    for (const auto& c : cases) {
        auto app = started_app();
        auto& fake = app->fake();
        fake.main_stalled = c.main_stalled;
        fake.opener_.fail_launch = c.launch_fails;
        fake.opener_.fail = c.opener_fails;
        // A queued answer for the fake's run; it is pushed only for cases where the program step
        // should be reached.
        if (c.program) fake.processes_.run_results.push_back(*c.program);

        const auto outcome = open_url_outside(fake, ADDRESS);

        EXPECT_EQ(outcome.ok, c.ok) << c.what;
        EXPECT_EQ(outcome.text, c.text) << c.what;
        // Every case waits once on the main thread for WORKSPACE_WAIT, even when the handler opens
        // the address.
        EXPECT_EQ(fake.main_waits, std::vector<std::chrono::milliseconds>{WORKSPACE_WAIT})
            << c.what;
        const auto ran = c.program ? std::vector<std::vector<std::string>>{{"xdg-open", ADDRESS}}
                                   : std::vector<std::vector<std::string>>{};
        EXPECT_EQ(fake.processes_.ran, ran) << c.what;
        // This path waits for the program with run and never uses spawn.
        EXPECT_TRUE(fake.processes_.spawned.empty()) << c.what;
        EXPECT_EQ(fake.opener_.opened_urls,
                  c.opener_asked ? std::vector<std::string>{ADDRESS} : std::vector<std::string>{})
            << c.what;
    }
}

// A window shell of another platform brings its own names; the steps and the
// wording around them stay the application's.
TEST(OpenUrlOutside, TheStepsAndTheirWordsNameWhatTheWindowShellNames) {
    struct Case {
        const char* what;
        bool launch_fails;
        std::optional<ws::Result<ws::ExitStatus>> program;
        std::string text;
    };
    const Case cases[] = {
        {"the default handler opens it", false, std::nullopt, "Shell"},
        {"the open program opens it", true, ws::Result<ws::ExitStatus>::ok({0, std::nullopt}),
         "open-url(Shell 실패)"},
        {"the open program ends with a failure", true,
         ws::Result<ws::ExitStatus>::ok({1, std::nullopt}),
         "Shell 실패 · open-url 끝 exit status: 1 · opener open failed"},
        {"the open program never starts", true, ws::Result<ws::ExitStatus>::fail("gone"),
         "Shell 실패 · open-url 실행 못 함 gone · opener open failed"},
    };
    for (const auto& c : cases) {
        auto app = started_app();
        auto& fake = app->fake();
        // The second name replaces "GIO" in the texts and the third is the program that is
        // started; the first appears in none of these texts.
        fake.names = {"otheros", "Shell", "open-url"};
        fake.opener_.fail_launch = c.launch_fails;
        fake.opener_.fail = true;
        if (c.program) fake.processes_.run_results.push_back(*c.program);
        EXPECT_EQ(open_url_outside(fake, ADDRESS).text, c.text) << c.what;
        if (c.program) {
            EXPECT_EQ(fake.processes_.ran,
                      (std::vector<std::vector<std::string>>{{"open-url", ADDRESS}}))
                << c.what;
        }
    }
    auto app = started_app();
    app->fake().names = {"otheros", "Shell", "open-url"};
    // The quick way also starts the window shell's program, not xdg-open.
    spawn_open_url(app->fake(), ADDRESS);
    EXPECT_EQ(app->fake().processes_.spawned,
              (std::vector<std::vector<std::string>>{{"open-url", ADDRESS}}));
}

TEST(OpenUrlOutside, TheWaitIsThreeSecondsAndALateLaunchStillHappens) {
    EXPECT_EQ(WORKSPACE_WAIT, std::chrono::seconds(3));
    auto app = started_app();
    auto& fake = app->fake();
    fake.main_stalled = true;
    // The main thread does not run the launch within the wait, so the program step opens the
    // address.
    const auto outcome = open_url_outside(fake, ADDRESS);
    EXPECT_EQ(outcome.text, "xdg-open(GIO 실패)");
    // The handler's launch task is still waiting and has not run.
    EXPECT_TRUE(fake.opener_.launched_urls.empty());
    // The main thread reaches the launch after all: the address opens twice,
    // and the late answer lands in the task's own flag, not in freed memory.
    ASSERT_EQ(fake.stalled_main_tasks.size(), 1u);
    // Moved out before clear, so the task survives and can run as if the main thread reached it
    // after open_url_outside returned.
    auto late = std::move(fake.stalled_main_tasks.front());
    fake.stalled_main_tasks.clear();
    late();
    // The late task still launches the address exactly once.
    EXPECT_EQ(fake.opener_.launched_urls, std::vector<std::string>{ADDRESS});
}

}  // namespace
}  // namespace yelt
