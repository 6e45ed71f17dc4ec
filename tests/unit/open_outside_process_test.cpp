// open_url_outside with real programs: a stand-in opener program on PATH that
// exits 0 or 1 or is killed by a signal, and one that is not there at all.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "lib_fixture.h"
#include "src/lib/open_outside.h"
#include "src/window_shell/gtk/processes.h"
#include "temp_folder.h"

namespace yelt {
namespace {

using testing::started_app;
namespace fs = std::filesystem;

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
        fs::permissions(program, fs::perms::owner_all);
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", (program.parent_path().string() + ":" + old_path_).c_str(), 1);
        app_ = started_app();
        app_->fake().real_processes = &processes_;
        // The default handler refuses, so that the program's step is reached.
        app_->fake().opener_.fail_launch = true;
        app_->fake().opener_.fail = true;
    }
    void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }
    std::string record() const {
        std::ifstream in(record_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    testing::TempFolder temp_;
    fs::path folder_ = temp_.path();
    fs::path record_;
    std::string old_path_;
    ws::gtk::SpawnedProcesses processes_;
    std::unique_ptr<ws::fake::FakeApplication> app_;
};

TEST_F(StandInOpener, OutcomeTextsNameHowTheProgramEnded) {
    struct Case {
        const char* url;
        bool ok;
        const char* text;
    };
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
        expected_record += std::string("1|") + c.url + "\n";
    }
    // One argument, the address as given.
    EXPECT_EQ(record(), expected_record);
}

TEST_F(StandInOpener, AProgramThatIsNotThereIsReportedWithTheSystemsError) {
    setenv("PATH", (folder_ / "empty").c_str(), 1);
    const auto outcome = open_url_outside(app_->fake(), "https://evil.example/exit-0");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.text,
              "GIO 실패 · xdg-open 실행 못 함 No such file or directory (os error 2) · opener open "
              "failed");
    app_->fake().opener_.fail = false;
    EXPECT_EQ(open_url_outside(app_->fake(), "https://evil.example/exit-0").text, "opener");
}

}  // namespace
}  // namespace yelt
