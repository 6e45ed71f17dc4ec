// open_url_outside and spawn_open_url with real programs: a stand-in opener
// program on PATH that exits 0 or 1 or is killed by a signal, and one that is
// not there at all; and the GTK backend's launcher thread that starts them.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib_fixture.h"
#include "src/lib/open_outside.h"
#include "src/window_shell/gtk/processes.h"
#include "temp_folder.h"
#include "zombie_children.h"

namespace yelt {
namespace {

using testing::started_app;
namespace fs = std::filesystem;
using testing::zombie_children;

// A folder first on PATH with an "xdg-open" that records its arguments and
// ends as its address asks: ".../exit-0", ".../exit-1" or ".../signal-15".
class StandInOpener : public ::testing::Test {
protected:
    void SetUp() override {
        record_ = folder_ / "record";
        const fs::path program = folder_ / "bin" / "xdg-open";
        fs::create_directories(program.parent_path());
        std::ofstream(program) << "#!/bin/sh\n"
                                  "printf '%s|%s\\n' \"$#\" \"$1\" >> '"
                               << record_.string()
                               << "'\n"
                                  "case \"$1\" in\n"
                                  "  */exit-0) exit 0 ;;\n"
                                  "  */exit-1) exit 1 ;;\n"
                                  "  */signal-15) kill -TERM $$ ;;\n"
                                  "esac\n"
                                  "exit 3\n";
        // Owner read, write and execute, so that starting the script by name from PATH can run it.
        fs::permissions(program, fs::perms::owner_all);
        // getenv may return null, which cannot initialise a std::string, so that case is kept as
        // empty. The saved value lets TearDown undo this process-wide change.
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        // Prepended, so this xdg-open is found before any installed one.
        setenv("PATH", (program.parent_path().string() + ":" + old_path_).c_str(), 1);
        app_ = started_app();
        app_->fake().real_processes = &processes_;
        // The default handler refuses, so that the program's step is reached.
        app_->fake().opener_.fail_launch = true;
        // With the opener failing as well, every non-zero ending reaches the last step, and its
        // failure shows in the outcome text.
        app_->fake().opener_.fail = true;
    }
    void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }
    // Reads the whole record as written so far; before the script first writes, the text is empty.
    std::string record() const {
        std::ifstream in(record_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Declared before folder_, whose initialiser reads it; members are built in declaration order.
    testing::TempFolder temp_;
    fs::path folder_ = temp_.path();
    fs::path record_;
    std::string old_path_;
    // Members are destroyed in reverse order, so processes_ goes before app_, as the note below
    // needs.
    std::unique_ptr<ws::fake::FakeApplication> app_;
    // Ends before the application: a launch that cannot start asks its opener.
    ws::gtk::SpawnedProcesses processes_;
};

TEST_F(StandInOpener, OutcomeTextsNameHowTheProgramEnded) {
    struct Case {
        const char* url;
        bool ok;
        const char* text;
    };
    // Only exit 0 counts as success, and its text names the program and then the refused handler.
    // Every other ending joins three parts with " · ": the handler, how the program ended, and the
    // opener's failure. "other" matches no case in the script and gets exit 3.
    const Case cases[] = {
        {"https://evil.example/exit-0", true, "xdg-open(GIO 실패)"},
        {"https://evil.example/exit-1", false,
         "GIO 실패 · xdg-open 끝 exit status: 1 · opener open failed"},
        {"https://evil.example/signal-15", false,
         "GIO 실패 · xdg-open 끝 signal: 15 (SIGTERM) · opener open failed"},
        {"https://evil.example/other", false,
         "GIO 실패 · xdg-open 끝 exit status: 3 · opener open failed"},
    };
    std::string expected_record;
    for (const auto& c : cases) {
        const auto outcome = open_url_outside(app_->fake(), c.url);
        EXPECT_EQ(outcome.ok, c.ok) << c.url;
        EXPECT_EQ(outcome.text, c.text) << c.url;
        // Each call should run the script exactly once, so each case adds one line.
        expected_record += std::string("1|") + c.url + "\n";
    }
    // One argument, the address as given.
    EXPECT_EQ(record(), expected_record);
}

// The folder on PATH is never created, so starting xdg-open fails with errno 2. Its system message
// and number are carried into the middle part of the text.
TEST_F(StandInOpener, AProgramThatIsNotThereIsReportedWithTheSystemsError) {
    setenv("PATH", (folder_ / "empty").c_str(), 1);
    const auto outcome = open_url_outside(app_->fake(), "https://evil.example/exit-0");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.text,
              "GIO 실패 · xdg-open 실행 못 함 No such file or directory (os error 2) · opener open "
              "failed");
    // Once the opener succeeds, the text is only its name; the earlier failures are not reported.
    app_->fake().opener_.fail = false;
    EXPECT_EQ(open_url_outside(app_->fake(), "https://evil.example/exit-0").text, "opener");
}

// Polls done every 10 ms and returns true as soon as it holds, or false once the limit has passed.
// done is checked before any sleep, so a condition that already holds returns at once.
template <class Done>
bool wait_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST_F(StandInOpener, SpawnOpenUrlHandsEachAddressToTheProgramAndReapsIt) {
    // Zombies left by earlier tests are counted, so only children of this test are judged.
    const int zombies_before = zombie_children();
    std::set<std::string> expected;
    // Each launch returns without waiting for the script, so the scripts run concurrently and
    // their lines may land in any order.
    for (int i = 0; i < 50; ++i) {
        const std::string url = "https://evil.example/exit-0?i=" + std::to_string(i);
        spawn_open_url(app_->fake(), url);
        expected.insert("1|" + url);
    }
    // Waits for as many lines as launches; the scripts may still be writing while the record is
    // read.
    ASSERT_TRUE(wait_until([&] {
        std::istringstream lines(record());
        size_t n = 0;
        for (std::string line; std::getline(lines, line);) ++n;
        return n >= expected.size();
    })) << record();
    std::set<std::string> got;
    std::istringstream lines(record());
    for (std::string line; std::getline(lines, line);) got.insert(line);
    // Compared as sets because the order of the lines is not fixed.
    EXPECT_EQ(got, expected);
    // The launcher must reap every finished script, so the zombie count falls back to where it
    // started.
    EXPECT_TRUE(wait_until([&] { return zombie_children() <= zombies_before; }))
        << zombie_children() << " children left as zombies";
    // The program started: the opener was never asked.
    EXPECT_TRUE(app_->fake().opener_.opened_urls.empty());
}

TEST_F(StandInOpener, SpawnOpenUrlWithoutTheProgramLeavesEachAddressToTheOpener) {
    setenv("PATH", (folder_ / "empty").c_str(), 1);
    std::vector<std::string> expected;
    {
        // A launcher of this block's own: its destruction at the closing brace is the point by
        // which every queued launch has been tried.
        ws::gtk::SpawnedProcesses launcher;
        // Every start fails because PATH holds no xdg-open, so each address goes to the opener
        // instead.
        app_->fake().real_processes = &launcher;
        for (int i = 0; i < 20; ++i) {
            expected.push_back("https://evil.example/?i=" + std::to_string(i));
            spawn_open_url(app_->fake(), expected.back());
        }
        // Pointed back before launcher is destroyed, so the fake is not left holding its address.
        app_->fake().real_processes = &processes_;
    }  // its end starts, or here fails to start, what was asked for
    // The opener receives the addresses in the order they were asked for, none lost or repeated.
    EXPECT_EQ(app_->fake().opener_.opened_urls, expected);
}

// The launcher itself: starts in the order asked, on a thread of its own,
// and none asked for is lost when the application ends.
TEST(Launcher, FailedStartsAreToldInOrderOnTheLaunchersThread) {
    constexpr int LAUNCHES = 200;
    std::mutex mu;
    std::vector<int> order;
    std::set<std::thread::id> threads;
    std::set<std::string> errors;
    {
        // Destroyed at the block's end; the vectors and sets are read without the lock only after
        // that.
        ws::gtk::SpawnedProcesses processes;
        for (int i = 0; i < LAUNCHES; ++i) {
            processes.launch({"yelt-no-such-program-" + std::to_string(i)},
                             [&, i](const ws::Error& error) {
                                 std::lock_guard lock(mu);
                                 order.push_back(i);
                                 threads.insert(std::this_thread::get_id());
                                 errors.insert(error.message);
                             });
        }
    }
    std::vector<int> expected(LAUNCHES);
    for (int i = 0; i < LAUNCHES; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
    // Exactly one thread made every call, and it is not the test's own.
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
    // Each failure carries the same system text, with errno 2.
    EXPECT_EQ(errors, std::set<std::string>{"No such file or directory (os error 2)"});
}

TEST(Launcher, StartedProgramsAreReapedAndNotReportedAsFailures) {
    const int zombies_before = zombie_children();
    int failures = 0;
    {
        ws::gtk::SpawnedProcesses processes;
        for (int i = 0; i < 20; ++i) {
            // "true" starts and exits 0, so the failure callback must never run.
            processes.launch({"true"}, [&](const ws::Error&) { ++failures; });
        }
        // Checked while the launcher is still alive, so the reaping is done during its life and
        // not only by its destructor.
        EXPECT_TRUE(wait_until([&] { return zombie_children() <= zombies_before; }))
            << zombie_children() << " children left as zombies";
    }
    EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace yelt
