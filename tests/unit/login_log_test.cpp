// login.log: its line format, the one form of an address in it, and the
// page loads that write to it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib_fixture.h"
#include "src/lib/login_log.h"
#include "src/lib/state.h"
#include "temp_folder.h"

namespace yelt {
namespace {

using namespace std::chrono_literals;
using testing::started_app;
using Kind = ws::PageLoadEvent::Kind;

namespace fs = std::filesystem;

struct LogShell {
    std::unique_ptr<ws::fake::FakeApplication> app = started_app();
    ws::fake::FakeApp& fake = app->fake();
    std::shared_ptr<ws::fake::FakeWindow> main = fake.window("main");
    testing::TempFolder root;
    fs::path folder = root / "data" / "kr.yelt.app";

    LogShell() { fake.data_dir = folder; }
    fs::path file() const { return folder / "login.log"; }
    std::string log() const {
        std::ifstream in(file());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST(LoginLog, LinesFollowEachOtherAsSecondsBlankTextLineFeed) {
    LogShell shell;
    ASSERT_FALSE(fs::exists(shell.folder));
    append_login_log(shell.fake, "첫 줄");
    shell.fake.clock_.advance(2500ms);
    append_login_log(shell.fake, "");
    append_login_log(shell.fake, "셋째 · 줄");
    EXPECT_EQ(shell.log(), "1700000000 첫 줄\n1700000002 \n1700000002 셋째 · 줄\n");
}

TEST(LoginLog, TheFileIsCreatedReadableAndWritableAsTheUmaskAllows) {
    LogShell shell;
    const mode_t old = umask(022);
    append_login_log(shell.fake, "x");
    umask(old);
    struct stat st{};
    ASSERT_EQ(stat(shell.file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(LoginLog, ALineBreakInsideATextCannotStartALineOfItsOwn) {
    LogShell shell;
    append_login_log(shell.fake, "화면 https://www.yeltos.kr/login a\n1700000000 forged\r\x1b[2J");
    EXPECT_EQ(shell.log(), "1700000000 화면 https://www.yeltos.kr/login a 1700000000 forged  [2J\n");
}

TEST(LoginLog, WithoutAFolderOrAWritableFileTheCallerGoesOn) {
    {
        LogShell shell;
        shell.fake.data_dir.reset();
        append_login_log(shell.fake, "lost");
        EXPECT_FALSE(fs::exists(shell.root / "data"));
    }
    {
        LogShell shell;  // a plain file where the folder should be
        fs::create_directories(shell.folder.parent_path());
        std::ofstream(shell.folder) << "in the way";
        append_login_log(shell.fake, "lost");
        EXPECT_TRUE(fs::is_regular_file(shell.folder));
    }
    if (geteuid() != 0) {
        LogShell shell;
        append_login_log(shell.fake, "kept");
        fs::permissions(shell.file(), fs::perms::owner_read);
        append_login_log(shell.fake, "lost");
        fs::permissions(shell.file(), fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(shell.log(), "1700000000 kept\n");
    }
    {
        LogShell shell;  // a folder named login.log
        fs::create_directories(shell.file());
        append_login_log(shell.fake, "lost");
        EXPECT_TRUE(fs::is_directory(shell.file()));
    }
}

TEST(LoginLog, LinesOfManyThreadsNeverTear) {
    LogShell shell;
    constexpr int THREADS = 8;
    constexpr int LINES = 200;
    const std::string body(3000, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < LINES; ++i) {
                append_login_log(shell.fake, std::to_string(t) + ":" + std::to_string(i) + " " + body);
            }
        });
    }
    for (auto& t : threads) t.join();
    std::istringstream in(shell.log());
    std::set<std::string> seen;
    std::string line;
    while (std::getline(in, line)) {
        ASSERT_TRUE(line.starts_with("1700000000 ")) << line.substr(0, 40);
        const auto tag = line.substr(11, line.find(' ', 11) - 11);
        ASSERT_EQ(line, "1700000000 " + tag + " " + body);
        seen.insert(tag);
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(THREADS * LINES));
}

TEST(LogSafeUrl, OriginAndPathOnly) {
    struct Case {
        const char* url;
        const char* logged;
    };
    const Case cases[] = {
        {"https://www.yeltos.kr/auth/app/finish?code=c0de&verifier=v3r#frag",
         "https://www.yeltos.kr/auth/app/finish"},
        {"https://www.yeltos.kr:443/login", "https://www.yeltos.kr/login"},
        {"https://www.yeltos.kr:8443/login?x=1", "https://www.yeltos.kr:8443/login"},
        {"http://www.yeltos.kr:80/a", "http://www.yeltos.kr/a"},
        {"https://user:secret@www.yeltos.kr/p", "https://www.yeltos.kr/p"},
        {"https://www.yeltos.kr", "https://www.yeltos.kr/"},
        {"https://www.yeltos.kr/a b/%7e?q", "https://www.yeltos.kr/a%20b/%7e"},
        {"HTTPS://WWW.YELTOS.KR/X", "https://www.yeltos.kr/X"},
        {"https://bücher.example/", "https://xn--bcher-kva.example/"},
        {"about:blank", "nullblank"},
        {"data:text/html,secret", "nulltext/html,secret"},
        {"/relative/path?code=1", "(주소 아님)"},
        {"plain words", "(주소 아님)"},
        {"", "(주소 아님)"},
    };
    for (const auto& c : cases) EXPECT_EQ(log_safe_url(c.url), c.logged) << c.url;
}

struct LoadCase {
    const char* url;
    const char* line;  // the line's text; null: nothing is logged
};

void check_page_loads(const LoadCase* begin, const LoadCase* end, bool handed_off) {
    for (const LoadCase* c = begin; c != end; ++c) {
        LogShell shell;
        shell.fake.state<St>().login_handed_off.set(handed_off);
        shell.main->fire_page_load(Kind::Finished, c->url);
        EXPECT_EQ(shell.log(), c->line ? "1700000000 " + std::string(c->line) + "\n" : "")
            << c->url;
        EXPECT_FALSE(shell.fake.state<St>().login_handed_off.get()) << c->url;
    }
}

TEST(PageLoad, FinishedLoginPagesAreLoggedWithTheirErrorOnly) {
    const LoadCase cases[] = {
        {"https://www.yeltos.kr/login", "화면 https://www.yeltos.kr/login "},
        {"https://www.yeltos.kr/login/help", "화면 https://www.yeltos.kr/login/help "},
        {"https://www.yeltos.kr/loginpage", "화면 https://www.yeltos.kr/loginpage "},
        {"https://www.yeltos.kr/auth/kakao/callback?code=secret&state=s",
         "화면 https://www.yeltos.kr/auth/kakao/callback "},
        {"https://www.yeltos.kr/login?error=access_denied&x=secret#frag",
         "화면 https://www.yeltos.kr/login access_denied"},
        {"https://www.yeltos.kr/login?error=access_denied&error=second",
         "화면 https://www.yeltos.kr/login access_denied"},
        {"https://www.yeltos.kr/login?error=a+b%21", "화면 https://www.yeltos.kr/login a b!"},
        {"https://www.yeltos.kr/login?x=1&%65rror=e", "화면 https://www.yeltos.kr/login e"},
        {"https://www.yeltos.kr/login?error=%FF%FE", "화면 https://www.yeltos.kr/login \uFFFD\uFFFD"},
        {"https://www.yeltos.kr/login?error=a%0A1700000000%20forged",
         "화면 https://www.yeltos.kr/login a 1700000000 forged"},
        {"https://www.yeltos.kr/login?errors=x", "화면 https://www.yeltos.kr/login "},
        {"https://evil.example/login?error=x", "화면 https://evil.example/login x"},
        {"https://www.yeltos.kr/auth", nullptr},
        {"https://www.yeltos.kr/Login", nullptr},
        {"https://www.yeltos.kr/signup?error=x", nullptr},
        {"https://www.yeltos.kr/", nullptr},
        {"https://www.yeltos.kr/s/login", nullptr},
        {"about:blank", nullptr},
        {"", nullptr},
    };
    check_page_loads(std::begin(cases), std::end(cases), false);
}

TEST(PageLoad, TheFirstFinishedPageAfterAHandOffIsLoggedWhateverItIs) {
    const LoadCase cases[] = {
        {"https://www.yeltos.kr/", "마무리 뒤 화면 https://www.yeltos.kr/ "},
        {"https://www.yeltos.kr/auth/app/finish?code=c0de&verifier=v3r",
         "마무리 뒤 화면 https://www.yeltos.kr/auth/app/finish "},
        {"https://www.yeltos.kr/home?error=x&code=c", "마무리 뒤 화면 https://www.yeltos.kr/home x"},
        {"not an address", "마무리 뒤 화면 (주소 아님) "},
    };
    check_page_loads(std::begin(cases), std::end(cases), true);
}

TEST(PageLoad, OneHandOffMarksOneLoadInAnyWindow) {
    LogShell shell;
    auto& handed_off = shell.fake.state<St>().login_handed_off;
    shell.main->fire_page_load(Kind::Started, "https://www.yeltos.kr/x");
    handed_off.set(true);
    // A load that only started neither logs nor takes the mark.
    shell.main->fire_page_load(Kind::Started, "https://www.yeltos.kr/login");
    EXPECT_TRUE(handed_off.get());
    EXPECT_EQ(shell.log(), "");
    handed_off.set(true);  // a second hand-off before the load: still one mark
    shell.main->fire_page_load(Kind::Finished, "https://www.yeltos.kr/x");
    shell.main->fire_page_load(Kind::Finished, "https://www.yeltos.kr/y");
    EXPECT_EQ(shell.log(), "1700000000 마무리 뒤 화면 https://www.yeltos.kr/x \n");
    EXPECT_FALSE(handed_off.get());
}

}  // namespace
}  // namespace yelt
