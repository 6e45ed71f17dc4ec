// The update cycle on the in-memory window shell with a scripted updater:
// when it checks, what it holds, whom it tells, when it installs and restarts.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "lib_fixture.h"
#include "src/lib/updates.h"

namespace yelt {
namespace {

using Json = nlohmann::json;
using testing::HOSTED_PAGE;
using testing::started_app;
using ws::Result;
using ws::fake::FakeApp;
using ws::fake::FakeUpdater;

// The exact script the main window should receive when version 1.0.11 is announced; the
// `window.__yeltUpdate &&` guard makes the page skip the call when it defines no such function.
const std::string ANNOUNCE_1_0_11 = R"(window.__yeltUpdate && window.__yeltUpdate("1.0.11"))";

// Builds the update a scripted check offers: the version is placed both in the field and in the
// download URL, which ends in the version plus ".tar.gz", and the signature is a fixed text that
// no test reads back.
ws::Update offered(const std::string& version) {
    ws::Update u;
    u.version = version;
    u.url = "https://releases.example/yeltos-" + version + ".tar.gz";
    u.signature = "c2ln";
    return u;
}

// Wraps offered() in a successful check result, the shape the scripted updater hands back when a
// check finds a newer version.
Result<std::optional<ws::Update>> newer(const std::string& version) {
    return Result<std::optional<ws::Update>>::ok(offered(version));
}

// The default three bytes {1, 2, 3} are what OneCheckFromWaiting expects to find stored in the
// pending slot after a successful download.
Result<std::vector<uint8_t>> archive(std::vector<uint8_t> bytes = {1, 2, 3}) {
    return Result<std::vector<uint8_t>>::ok(std::move(bytes));
}

// Counts occurrences of a substring anywhere in the text, not only whole lines. Each search
// restarts one past the last match, so overlapping matches count too: "aa" in "aaa" gives 2.
int count_lines(const std::string& text, const std::string& line) {
    int n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

// Members initialise in declaration order, and each later reference binds to something owned by
// app, so app must stay the first member. The updater_ pointer is dereferenced without a check, so
// the started app is expected to have one.
struct Cycle {
    std::unique_ptr<ws::fake::FakeApplication> app = started_app();
    FakeApp& fake = app->fake();
    FakeUpdater& updater = *fake.updater_;
    St& st = app->handle().state<St>();
    std::shared_ptr<ws::fake::FakeWindow> main = fake.window("main");
    // Every test starts with the main window already on the hosted page.
    Cycle() { main->current_url = HOSTED_PAGE; }
    // Reads the pending version through the guard returned by lock(), giving nullopt when the slot
    // is empty; the guard lives only until the return.
    std::optional<std::string> pending() {
        auto p = st.pending_update.lock();
        return p.value ? std::optional(p.value->update.version) : std::nullopt;
    }
    // Fills the slot directly and skips both check and download. The archive {9, 9} differs from
    // archive()'s bytes, so the install tests can tell that the stored archive, and not a fresh
    // download, reached the updater.
    void make_pending(const std::string& version = "1.0.11") {
        st.pending_update.set(PendingUpdate{offered(version), {9, 9}});
    }
};

// Each case runs exactly one check on a fresh Cycle. obtain_error makes obtaining the updater
// fail, and check and download each queue at most one scripted result, with empty meaning nothing
// is queued.
TEST(UpdateCycle, OneCheckFromWaiting) {
    struct Case {
        const char* name;
        std::optional<std::string> obtain_error;
        std::optional<Result<std::optional<ws::Update>>> check;
        std::optional<Result<std::vector<uint8_t>>> download;
        std::optional<std::string> pending;  // the state it ends in
        std::vector<std::string> downloaded;
    };
    using CheckResult = Result<std::optional<ws::Update>>;
    const Case cases[] = {
        {"a newer version: checking to pending, the page is told", {}, newer("1.0.11"), archive(),
         "1.0.11", {"1.0.11"}},
        {"nothing newer: back to waiting", {}, CheckResult::ok(std::nullopt), {}, {}, {}},
        {"the check fails", {}, CheckResult::fail("HTTP status 500"), {}, {}, {}},
        {"the download or its signature fails", {}, newer("1.0.11"),
         Result<std::vector<uint8_t>>::fail("the archive is signed by another key"), {},
         {"1.0.11"}},
        {"no updater can be obtained", "the program does not run from an installed program folder",
         newer("1.0.11"), archive(), {}, {}},
    };
    // A new Cycle per case keeps the slot, the scripts and the updater's records from leaking
    // between cases.
    for (const Case& c : cases) {
        Cycle cy;
        cy.fake.updater_error = c.obtain_error;
        if (c.check) cy.updater.check_results.push_back(*c.check);
        if (c.download) cy.updater.download_results.push_back(*c.download);
        ::testing::internal::CaptureStderr();
        // Stderr is captured around the single run so the one outcome line it writes, or its
        // silence, can be compared exactly.
        run_update_check(cy.app->handle());
        const std::string err = ::testing::internal::GetCapturedStderr();

        EXPECT_EQ(cy.pending(), c.pending) << c.name;
        // The checking flag must be clear after every outcome, failures included, or later runs
        // would treat a check as still in progress.
        EXPECT_FALSE(cy.st.update_checking.get()) << c.name;
        // A failed download still records the version it tried, but nothing is recorded when no
        // updater could be obtained.
        EXPECT_EQ(cy.updater.downloaded, c.downloaded) << c.name;
        if (c.pending) {
            EXPECT_EQ(err, "") << c.name;
            // A successful run announces exactly once, with the version it stored.
            EXPECT_EQ(cy.main->scripts, std::vector<std::string>{ANNOUNCE_1_0_11}) << c.name;
            EXPECT_EQ(cy.st.pending_update.get()->archive, (std::vector<uint8_t>{1, 2, 3}));
        } else {
            // Every outcome without an update writes the same single line, whether nothing was
            // newer, the check failed, the download failed or no updater existed.
            EXPECT_EQ(err, std::string(NO_UPDATE_LINE) + "\n") << c.name;
            EXPECT_TRUE(cy.main->scripts.empty()) << c.name << ": the page is not told";
        }
    }
}

// during_check runs inside the first run while its checking flag is set. A check_update call plus
// run_tasks there starts a second run, which must announce and return without checking or
// downloading.
TEST(UpdateCycle, ACheckUpdateDuringARunningCheckOnlyAnnounces) {
    Cycle cy;
    std::shared_ptr<ws::fake::Answer> answer;
    cy.updater.check_results.push_back(newer("1.0.11"));
    cy.updater.download_results.push_back(archive());
    cy.updater.during_check = [&] {
        EXPECT_TRUE(cy.st.update_checking.get());
        answer = cy.fake.call("main", "check_update");
        // run_tasks drains the task that check_update scheduled, so the second run really executes
        // inside the first.
        cy.fake.run_tasks();  // the extra run, while the first is still checking
    };
    ::testing::internal::CaptureStderr();
    run_update_check(cy.app->handle());
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answer);
    // The nested check_update is answered at once with null and does not wait for the running
    // check.
    EXPECT_TRUE(answer->answered);
    EXPECT_EQ(answer->value, nullptr);
    // A single check and a single download show that the second run did not start its own cycle.
    EXPECT_EQ(cy.updater.checks, 1);
    EXPECT_EQ(cy.updater.downloaded.size(), 1u);
    EXPECT_EQ(err, "") << "the extra run writes nothing";
    // The extra run announced while nothing was pending (nothing to show); the
    // first run announced once when it stored the update.
    EXPECT_EQ(cy.main->scripts, std::vector<std::string>{ANNOUNCE_1_0_11});
    // The first run still completes and fills the slot.
    EXPECT_EQ(cy.pending(), "1.0.11");
}

// With an update already pending, neither the page's check_update nor a loop cycle obtains an
// updater. Each only re-announces the stored 1.0.11, and the queued 1.0.12 is never taken.
TEST(UpdateCycle, WhilePendingEveryCheckAnnouncesAgainAndNothingIsDownloaded) {
    Cycle cy;
    cy.make_pending();
    cy.updater.check_results.push_back(newer("1.0.12"));
    cy.updater.download_results.push_back(archive());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(cy.fake.call("main", "check_update")->value, nullptr);
    // Runs the work that the check_update call scheduled, which produces the first of the two
    // announcements.
    cy.fake.run_tasks();
    run_update_check(cy.app->handle());  // a cycle of the loop
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // Zero checks, zero downloads and zero updaters obtained show that a pending update
    // short-circuits the run before any updater work.
    EXPECT_EQ(cy.updater.checks, 0);
    EXPECT_TRUE(cy.updater.downloaded.empty());
    EXPECT_EQ(cy.main->scripts, (std::vector<std::string>{ANNOUNCE_1_0_11, ANNOUNCE_1_0_11}));
    EXPECT_EQ(cy.pending(), "1.0.11") << "a pending update is never replaced";
    EXPECT_EQ(cy.fake.updaters_obtained, 0);
}

// The first two cases put the threshold at exactly 600000 ms: 599999 does not restart and 600000
// does. The largest uint64_t shows a huge idle time is accepted, busy blocks the install at any
// idle time, and an empty slot blocks it as well.
TEST(UpdateCycle, IdleReportsInstallOnlyWhenLongIdleNotBusyAndPending) {
    struct Case {
        const char* name;
        uint64_t idle_ms;
        bool busy;
        bool pending;
        bool restarts;
    };
    const Case cases[] = {
        {"one below ten minutes", 599999, false, true, false},
        {"ten minutes", 600000, false, true, true},
        {"much longer", 18446744073709551615ull, false, true, true},
        {"ten minutes but busy", 600000, true, true, false},
        {"any time while busy", 18446744073709551615ull, true, true, false},
        {"ten minutes, nothing pending", 600000, false, false, false},
    };
    for (const Case& c : cases) {
        Cycle cy;
        if (c.pending) cy.make_pending();
        // A successful install result is queued in every case, so a case that does not restart
        // cannot be explained by a missing result.
        cy.updater.install_results.push_back(ws::Status::success());
        // The arguments use the keys idleMs and busy as the page sends them.
        const Json args = {{"idleMs", c.idle_ms}, {"busy", c.busy}};
        if (c.restarts) {
            // The fake reports a restart by throwing Restarted, so a restarting update_idle call
            // never returns an answer.
            EXPECT_THROW(cy.fake.call("main", "update_idle", args), ws::fake::Restarted) << c.name;
            ASSERT_EQ(cy.updater.installed.size(), 1u) << c.name;
            EXPECT_EQ(cy.updater.installed[0].version, "1.0.11");
            // {9, 9} is make_pending's archive, which shows the stored bytes were installed
            // without a new download.
            EXPECT_EQ(cy.updater.installed[0].archive, (std::vector<uint8_t>{9, 9}));
            EXPECT_EQ(cy.fake.restarts, 1) << c.name;
        } else {
            auto answer = cy.fake.call("main", "update_idle", args);
            EXPECT_EQ(answer->value, nullptr) << c.name;
            EXPECT_TRUE(cy.updater.installed.empty()) << c.name;
            EXPECT_EQ(cy.fake.restarts, 0) << c.name;
            // When no install happens, a pending update stays in the slot.
            EXPECT_EQ(cy.pending().has_value(), c.pending) << c.name;
        }
    }
}

// installs_asked counts calls made to the updater's install, failed ones included. A failed
// install ends with a null answer and no restart.
TEST(UpdateCycle, UpdateNow) {
    struct Case {
        const char* name;
        bool pending;
        std::optional<ws::Status> install;
        bool restarts;
        size_t installs_asked;
    };
    const Case cases[] = {
        {"nothing pending: no restart, null", false, ws::Status::success(), false, 0},
        {"installed: restarts without an answer", true, ws::Status::success(), true, 1},
        {"the second verification fails: nothing installed, nothing restarts", true,
         ws::Status::fail("the archive does not match its signature"), false, 1},
        {"the folder cannot be written", true, ws::Status::fail("cannot write beside"), false, 1},
    };
    for (const Case& c : cases) {
        Cycle cy;
        if (c.pending) cy.make_pending();
        // Cases without an install result are those where the install is never reached.
        if (c.install) cy.updater.install_results.push_back(*c.install);
        if (c.restarts) {
            std::shared_ptr<ws::fake::Answer> answer;
            // When Restarted is thrown the assignment never happens, so answer stays null and only
            // the restart count is checked.
            EXPECT_THROW(answer = cy.fake.call("main", "update_now"), ws::fake::Restarted) << c.name;
            EXPECT_EQ(cy.fake.restarts, 1) << c.name;
        } else {
            auto answer = cy.fake.call("main", "update_now");
            EXPECT_TRUE(answer->answered) << c.name;
            EXPECT_EQ(answer->value, nullptr) << c.name;
            EXPECT_EQ(cy.fake.restarts, 0) << c.name;
        }
        EXPECT_EQ(cy.updater.installed.size(), c.installs_asked) << c.name;
        // The slot is empty after every case, including a failed install, so a failed update is
        // dropped rather than kept for a retry.
        EXPECT_FALSE(cy.pending()) << c.name << ": nothing stays pending";
        // update_ready also answers null once the slot has been emptied.
        EXPECT_EQ(cy.fake.call("main", "update_ready")->value, nullptr) << c.name;
    }
}

// during_install runs while the updater is installing and looks at the app state from the inside:
// the slot must already be empty, so a second caller sees nothing to install.
TEST(UpdateCycle, TheSlotIsEmptiedBeforeTheInstallSoOneUpdateIsNeverInstalledTwice) {
    Cycle cy;
    cy.make_pending();
    cy.updater.install_results.push_back(ws::Status::success());
    cy.updater.during_install = [&] {
        EXPECT_FALSE(cy.pending());
        EXPECT_EQ(update_ready(cy.app->handle()), std::nullopt);
        EXPECT_FALSE(install_pending(cy.app->handle())) << "a second caller finds nothing";
    };
    // install_pending returns true when it took an update from the slot and handed it to the
    // updater.
    EXPECT_TRUE(install_pending(cy.app->handle()));
    EXPECT_EQ(cy.updater.installed.size(), 1u);
}

// Exiting installs whatever is pending but never restarts. The exit code stays 0 even when the
// install fails, and the slot is emptied in every case.
TEST(UpdateCycle, QuittingInstallsAPendingUpdateAndTheExitGoesAhead) {
    struct Case {
        const char* name;
        bool pending;
        ws::Status install;
        size_t installs_asked;
    };
    const Case cases[] = {
        {"pending, installs", true, ws::Status::success(), 1},
        {"pending, the install fails", true, ws::Status::fail("no room"), 1},
        {"nothing pending", false, ws::Status::success(), 0},
    };
    for (const Case& c : cases) {
        Cycle cy;
        if (c.pending) cy.make_pending();
        cy.updater.install_results.push_back(c.install);
        // Only the exit is requested; any install happens as part of it.
        cy.fake.exit(0);
        EXPECT_EQ(cy.updater.installed.size(), c.installs_asked) << c.name;
        EXPECT_EQ(cy.fake.exit_code, 0) << c.name;
        EXPECT_EQ(cy.fake.restarts, 0) << c.name << ": the new version starts next time";
        EXPECT_FALSE(cy.pending()) << c.name;
    }
}

// A marker thrown from the sleep hook; it is the only way these tests get out of update_loop.
struct LoopEnded {};

// The clock moves 7 s inside each check, yet every recorded wait equals the full interval, so the
// loop sleeps the whole interval after each check ends rather than aligning to a fixed schedule.
// The order also shows the first check runs before any wait.
TEST(UpdateCycle, TheLoopChecksAtOnceThenAfterEachCheckHasEnded) {
    struct Case {
        const char* name;
        // nullopt calls the one-argument overload, which uses the program's own interval.
        std::optional<std::chrono::nanoseconds> interval;  // empty: the program's own
        std::chrono::nanoseconds expected_wait;
    };
    const Case cases[] = {
        {"six hours", std::nullopt, std::chrono::seconds(21600)},
        {"a test's interval", std::chrono::seconds(5), std::chrono::seconds(5)},
    };
    for (const Case& c : cases) {
        Cycle cy;
        std::vector<std::string> order;
        cy.updater.during_check = [&] {
            order.push_back("check");
            cy.fake.clock_.advance(std::chrono::seconds(7));  // a check takes its time
        };
        int sleeps = 0;
        cy.fake.clock_.on_sleep = [&](std::chrono::nanoseconds) {
            order.push_back("wait");
            // The third wait throws, which ends the loop after exactly three checks and three
            // waits.
            if (++sleeps == 3) throw LoopEnded{};
        };
        ::testing::internal::CaptureStderr();
        if (c.interval) {
            EXPECT_THROW(update_loop(cy.app->handle(), *c.interval), LoopEnded) << c.name;
        } else {
            EXPECT_THROW(update_loop(cy.app->handle()), LoopEnded) << c.name;
        }
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(order, (std::vector<std::string>{"check", "wait", "check", "wait", "check",
                                                   "wait"}))
            << c.name;
        // sleeps() still records the third wait, so the wait is recorded before the hook throws.
        EXPECT_EQ(cy.fake.clock_.sleeps(),
                  (std::vector<std::chrono::nanoseconds>(3, c.expected_wait)))
            << c.name << ": the wait does not count the check's own time";
        // No check results are queued, so each of the three checks ends without an update and
        // writes the line once.
        EXPECT_EQ(count_lines(err, NO_UPDATE_LINE), 3) << c.name;
    }
}

TEST(UpdateCycle, SetupStartsTheLoopAsATaskThatChecksAtOnce) {
    // keep_tasks leaves the tasks scheduled by setup unrun; the single pending task is expected to
    // be the update loop.
    auto app = started_app(/*keep_tasks=*/true);
    auto& fake = app->fake();
    ASSERT_EQ(fake.pending_tasks(), 1u);
    fake.updater_->check_results.push_back(newer("1.0.11"));
    fake.updater_->download_results.push_back(archive());
    // Throwing on the first wait stops the loop after exactly one check, which shows the check
    // comes before any sleep.
    fake.clock_.on_sleep = [](std::chrono::nanoseconds) { throw LoopEnded{}; };
    EXPECT_THROW(fake.run_tasks(), LoopEnded);
    EXPECT_EQ(fake.updater_->checks, 1);
    EXPECT_EQ(fake.clock_.sleeps(),
              std::vector<std::chrono::nanoseconds>{std::chrono::seconds(21600)});
    // The first check's result is already pending when the loop is stopped.
    EXPECT_EQ(update_ready(app->handle()), "1.0.11");
}

// A check that throws is written to stderr as "update check dropped: " plus the exception's
// message, and the loop carries on to its next cycle.
TEST(UpdateCycle, AThrowingCheckIsReportedAndTheLoopGoesOn) {
    Cycle cy;
    int calls = 0;
    cy.updater.during_check = [&] {
        if (++calls == 1) throw std::runtime_error("out of memory while reading the manifest");
    };
    // The first check throws before it consumes any result, so this queued result is left for the
    // second check.
    cy.updater.check_results.push_back(newer("1.0.11"));  // taken by the second check
    cy.updater.download_results.push_back(archive());
    cy.fake.clock_.on_sleep = [&](std::chrono::nanoseconds) {
        // The hook sees the current wait already recorded, so a size of 2 stops the loop during
        // the second wait, after two checks.
        if (cy.fake.clock_.sleeps().size() == 2) throw LoopEnded{};
    };
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(update_loop(cy.app->handle()), LoopEnded);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_lines(err, "update check dropped: out of memory while reading the manifest"), 1)
        << err;
    EXPECT_EQ(calls, 2) << "the loop went on to its next check";
    EXPECT_EQ(cy.pending(), "1.0.11");
    // The checking flag is clear even though one check left by an exception.
    EXPECT_FALSE(cy.st.update_checking.get());
}

// Whatever text the version holds, the announcement is built without throwing. Double quotes are
// escaped with a backslash, "</script>" is left as it is, and each ill-formed byte becomes one
// three-byte replacement sequence: two bad bytes give two sequences.
TEST(UpdateCycle, AnnouncingAnyVersionTextNeverThrows) {
    struct Case {
        const char* name;
        std::string version;
        std::string script;
    };
    const Case cases[] = {
        {"plain", "1.0.11", ANNOUNCE_1_0_11},
        {"quotes and a closing tag", "1.0.11\"</script>",
         R"(window.__yeltUpdate && window.__yeltUpdate("1.0.11\"</script>"))"},
        {"bytes that are not UTF-8", "1.0.11\xff\xfe",
         "window.__yeltUpdate && window.__yeltUpdate(\"1.0.11\xef\xbf\xbd\xef\xbf\xbd\")"},
    };
    for (const Case& c : cases) {
        Cycle cy;
        cy.make_pending(c.version);
        EXPECT_NO_THROW(announce_update(cy.app->handle())) << c.name;
        EXPECT_EQ(cy.main->scripts, std::vector<std::string>{c.script}) << c.name;
    }
}

TEST(UpdateCycle, WithoutAMainWindowTheAnnouncementWaitsForUpdateReady) {
    Cycle cy;
    // close() returning true confirms the main window is gone before the check runs.
    ASSERT_TRUE(cy.main->close());
    cy.updater.check_results.push_back(newer("1.0.11"));
    cy.updater.download_results.push_back(archive());
    run_update_check(cy.app->handle());
    // With no main window the stored update is announced nowhere; the page can still learn of it
    // later by asking update_ready.
    EXPECT_TRUE(cy.main->scripts.empty());
    EXPECT_EQ(update_ready(cy.app->handle()), "1.0.11");
}

}  // namespace
}  // namespace yelt
