// What a window may load, what goes to the browser, chat windows and the
// in-app login, on the fake window shell with its movable clock.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "lib_fixture.h"
#include "src/lib/navigation.h"
#include "src/lib/state.h"
#include "temp_folder.h"

namespace yelt {
namespace {

using namespace std::chrono_literals;
using testing::started_app;
using Json = nlohmann::json;

namespace fs = std::filesystem;

constexpr const char* HOSTED = "https://www.yeltos.kr";

TEST(LoginProviderOf, RecognisesLoginStartAddressesOfTheOriginOnly) {
    struct Case {
        const char* address;
        std::optional<std::string> provider;
    };
    const Case cases[] = {
        {"https://www.yeltos.kr/auth/kakao/start", "kakao"},
        {"https://www.yeltos.kr/auth/kakao/start/", "kakao"},
        {"https://www.yeltos.kr/auth/kakao/start//?next=/x", "kakao"},
        {"https://www.yeltos.kr/auth/google/start?v=1#frag", "google"},
        {"https://www.yeltos.kr/auth/naver/start", "naver"},
        {"https://www.yeltos.kr/auth/apple/start", "apple"},
        {"https://www.yeltos.kr:443/auth/apple/start", "apple"},
        {"HTTPS://WWW.YELTOS.KR/auth/kakao/start", "kakao"},
        {"https://user:pw@www.yeltos.kr/auth/kakao/start", "kakao"},
        {"https://www.yeltos.kr/auth/Kakao/start", std::nullopt},
        {"https://www.yeltos.kr/auth/kakao/start/x", std::nullopt},
        {"https://www.yeltos.kr/auth/kakao//start", std::nullopt},
        {"https://www.yeltos.kr/auth//start", std::nullopt},
        {"https://www.yeltos.kr/auth/start", std::nullopt},
        {"https://www.yeltos.kr/auth/facebook/start", std::nullopt},
        {"https://www.yeltos.kr/auth/%6Bakao/start", std::nullopt},
        {"https://www.yeltos.kr/auth/kakao/start%2F", std::nullopt},
        {"https://www.yeltos.kr/x/auth/kakao/start", std::nullopt},
        {"http://www.yeltos.kr/auth/kakao/start", std::nullopt},
        {"https://www.yeltos.kr:8443/auth/kakao/start", std::nullopt},
        {"https://evil.example/auth/kakao/start", std::nullopt},
        {"/auth/kakao/start", std::nullopt},
        {"kakao", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(login_provider_of(c.address, HOSTED), c.provider) << c.address;
    }
}

// The login starts handed over, in order; the login itself has tests of its own.
std::vector<std::string>& login_starts() {
    static std::vector<std::string> starts;
    return starts;
}
void record_login_start(ws::App&, std::string start_url) {
    login_starts().push_back(std::move(start_url));
}

// A started application whose clock, browser launches, login starts and log
// a test reads.
struct Shell {
    std::unique_ptr<ws::fake::FakeApplication> app = started_app();
    ws::fake::FakeApp& fake = app->fake();
    std::shared_ptr<ws::fake::FakeWindow> main = fake.window("main");
    testing::TempFolder data;

    Shell() {
        fake.data_dir = data / "kr.yelt.app";
        login_starts().clear();
        set_login_start(record_login_start);
    }
    ~Shell() { set_login_start(nullptr); }
    St& st() { return fake.state<St>(); }
    // Starts an in-app login `age` ago.
    void in_app_login(std::chrono::nanoseconds age) {
        st().in_app_login_at.set(fake.clock().monotonic());
        fake.clock_.advance(age);
    }
    std::vector<std::string> browser_launches() const {
        std::vector<std::string> out;
        for (const auto& argv : fake.processes_.spawned) {
            EXPECT_EQ(argv.size(), 2u);
            EXPECT_EQ(argv.front(), "xdg-open");
            out.push_back(argv.back());
        }
        return out;
    }
    std::string log() const {
        std::ifstream in(data / "kr.yelt.app" / "login.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

struct NavCase {
    const char* what;
    std::optional<std::chrono::nanoseconds> in_app_age;  // empty: no in-app login
    const char* url;
    bool loads;
    const char* browser;  // the address handed to the browser; null: none
    bool login = false;   // handed to the login in the system browser
};

void check_navigation_table(const NavCase* begin, const NavCase* end) {
    for (const ws::FrameScope scope :
         {ws::FrameScope::TopLevel, ws::FrameScope::Embedded, ws::FrameScope::Unknown}) {
        for (const NavCase* c = begin; c != end; ++c) {
            Shell shell;
            if (c->in_app_age) shell.in_app_login(*c->in_app_age);
            EXPECT_EQ(shell.main->fire_navigation(c->url, scope), c->loads)
                << c->what << " (scope " << static_cast<int>(scope) << ")";
            const auto launches = shell.browser_launches();
            if (c->browser) {
                EXPECT_EQ(launches, std::vector<std::string>{c->browser}) << c->what;
            } else {
                EXPECT_TRUE(launches.empty()) << c->what;
            }
            EXPECT_EQ(login_starts(),
                      c->login ? std::vector<std::string>{c->url} : std::vector<std::string>{})
                << c->what;
            // The hook only decides: the window is never sent anywhere by it.
            EXPECT_TRUE(shell.main->navigations.empty()) << c->what;
            EXPECT_TRUE(shell.fake.windows().size() == 1) << c->what;
        }
    }
}

TEST(Navigation, HostedPagesStayOtherWebAddressesGoToTheBrowser) {
    const NavCase cases[] = {
        {"hosted page", {}, "https://www.yeltos.kr/s/room/chat/1?x=1#y", true, nullptr},
        {"hosted, default port written", {}, "https://www.yeltos.kr:443/", true, nullptr},
        {"hosted with user info", {}, "https://u:p@www.yeltos.kr/a", true, nullptr},
        {"hosted host under http", {}, "http://www.yeltos.kr/a", false, "http://www.yeltos.kr/a"},
        {"hosted host on another port",
         {},
         "https://www.yeltos.kr:8443/a",
         false,
         "https://www.yeltos.kr:8443/a"},
        {"sub-domain of the hosted host",
         {},
         "https://app.www.yeltos.kr/",
         false,
         "https://app.www.yeltos.kr/"},
        {"another host", {}, "https://evil.example/p?q=1#f", false, "https://evil.example/p?q=1#f"},
        {"user info naming the hosted host",
         {},
         "https://www.yeltos.kr@evil.example/",
         false,
         "https://www.yeltos.kr@evil.example/"},
        {"upper-case scheme and host", {}, "HTTPS://EVIL.EXAMPLE/A", false, "https://evil.example/A"},
        {"IDN host goes out as punycode",
         {},
         "https://bücher.example/",
         false,
         "https://xn--bcher-kva.example/"},
        {"punycode host", {}, "https://xn--bcher-kva.example/", false, "https://xn--bcher-kva.example/"},
        {"another loopback port", {}, "http://127.0.0.1:47615/x", false, "http://127.0.0.1:47615/x"},
        {"about:blank", {}, "about:blank", true, nullptr},
        {"about:srcdoc", {}, "about:srcdoc", true, nullptr},
        {"data", {}, "data:text/html,<b>hi</b>", true, nullptr},
        {"blob", {}, "blob:https://evil.example/6d1c-11", true, nullptr},
        {"file", {}, "file:///etc/passwd", true, nullptr},
        {"the shell's own scheme", {}, "yelt://localhost/index.html", true, nullptr},
        {"javascript", {}, "javascript:alert(1)", true, nullptr},
        {"mailto", {}, "mailto:a@example.com", true, nullptr},
        {"not an address", {}, "not an address", false, nullptr},
        {"empty", {}, "", false, nullptr},
    };
    check_navigation_table(std::begin(cases), std::end(cases));
}

TEST(Navigation, LoginStartsAreRefusedUnlessAnInAppLoginOfThatProviderRuns) {
    const NavCase cases[] = {
        {"kakao, no in-app login", {}, "https://www.yeltos.kr/auth/kakao/start", false, nullptr,
         true},
        {"google, no in-app login", {}, "https://www.yeltos.kr/auth/google/start?x=1", false,
         nullptr, true},
        {"kakao at 0 s", 0s, "https://www.yeltos.kr/auth/kakao/start", true, nullptr},
        {"kakao at 599 s", 599s, "https://www.yeltos.kr/auth/kakao/start", true, nullptr},
        {"naver at 599.999 s", 599999ms, "https://www.yeltos.kr/auth/naver/start/", true, nullptr},
        {"google at 599 s", 599s, "https://www.yeltos.kr/auth/google/start", false, nullptr, true},
        {"apple at 599 s", 599s, "https://www.yeltos.kr/auth/apple/start", false, nullptr, true},
        {"kakao at 600 s", 600s, "https://www.yeltos.kr/auth/kakao/start", false, nullptr, true},
        {"naver an hour on", 3600s, "https://www.yeltos.kr/auth/naver/start", false, nullptr, true},
        {"the text as the engine gave it", {}, "https://www.yeltos.kr:443/auth/kakao/start//?a=b#c",
         false, nullptr, true},
        {"not a provider", {}, "https://www.yeltos.kr/auth/github/start", true, nullptr},
    };
    check_navigation_table(std::begin(cases), std::end(cases));
}

TEST(Navigation, ProviderHostsLoadOnlyOverHttpsDuringAnInAppLogin) {
    const NavCase cases[] = {
        {"kakao auth", 10s, "https://kauth.kakao.com/oauth/authorize?client_id=x", true, nullptr},
        {"kakao accounts on another port", 10s, "https://accounts.kakao.com:8443/login", true,
         nullptr},
        {"kakao login server", 599s, "https://logins.kakao.com/", true, nullptr},
        {"naver login", 10s, "https://nid.naver.com/nidlogin.login?mode=form", true, nullptr},
        {"upper-case host", 10s, "https://NID.NAVER.COM/x", true, nullptr},
        {"over http", 10s, "http://kauth.kakao.com/oauth", false, "http://kauth.kakao.com/oauth"},
        {"a sub-domain", 10s, "https://x.kauth.kakao.com/", false, "https://x.kauth.kakao.com/"},
        {"the parent domain", 10s, "https://kakao.com/", false, "https://kakao.com/"},
        {"a trailing dot", 10s, "https://nid.naver.com./", false, "https://nid.naver.com./"},
        {"at 600 s", 600s, "https://kauth.kakao.com/oauth", false, "https://kauth.kakao.com/oauth"},
        {"no in-app login", {}, "https://nid.naver.com/", false, "https://nid.naver.com/"},
    };
    check_navigation_table(std::begin(cases), std::end(cases));
}

TEST(Navigation, AnInAppLoginStampedLaterThanNowCountsAsJustStarted) {
    Shell shell;
    shell.st().in_app_login_at.set(shell.fake.clock().monotonic() + 3600s);
    EXPECT_TRUE(shell.main->fire_navigation("https://www.yeltos.kr/auth/kakao/start"));
}

TEST(Navigation, ABrowserThatCannotStartFallsBackToTheOpener) {
    Shell shell;
    shell.fake.processes_.spawn_error = "No such file or directory (os error 2)";
    EXPECT_FALSE(shell.main->fire_navigation("https://evil.example/x"));
    EXPECT_EQ(shell.fake.opener_.opened_urls, std::vector<std::string>{"https://evil.example/x"});
    // The opener failing as well is no failure of the navigation.
    shell.fake.opener_.fail = true;
    EXPECT_FALSE(shell.main->fire_navigation("https://evil.example/y"));
}

TEST(Navigation, EveryWindowHasTheSamePolicy) {
    Shell shell;
    auto* main = shell.main.get();
    shell.fake.clock_.advance(5ms);
    shell.fake.call("main", "open_link", {{"url", "https://www.yeltos.kr/s/r/chat/c?solo=1"}});
    ASSERT_EQ(shell.fake.windows().size(), 2u);
    auto solo = shell.fake.windows().back()->label() == "main" ? shell.fake.windows().front()
                                                               : shell.fake.windows().back();
    auto* chat = static_cast<ws::fake::FakeWindow*>(solo.get());
    for (auto* w : {main, chat}) {
        EXPECT_TRUE(w->fire_navigation("https://www.yeltos.kr/x")) << w->label();
        EXPECT_FALSE(w->fire_navigation("https://evil.example/", ws::FrameScope::Embedded))
            << w->label();
    }
    EXPECT_EQ(shell.browser_launches(),
              (std::vector<std::string>{"https://evil.example/", "https://evil.example/"}));
}

// ----- open_link -----

struct SoloCase {
    const char* url;
    bool chat;
};

TEST(OpenLink, ChatLinksOpenASoloWindowEverythingHostedElseNavigates) {
    const SoloCase cases[] = {
        {"https://www.yeltos.kr/s/r/chat/c?solo=1", true},
        {"https://www.yeltos.kr/s/r/chat/c/?x=2&solo=1", true},
        {"https://www.yeltos.kr/s//chat/c?solo=1", true},
        {"https://www.yeltos.kr/s/r/chat/c?%73olo=1", true},
        {"https://www.yeltos.kr//s/r/chat/c//?solo=1#m", true},
        {"https://www.yeltos.kr/s/r/chat/c?solo=2&solo=1", true},
        {"https://www.yeltos.kr:443/s/r/chat/c?solo=1", true},
        {"https://www.yeltos.kr/s/r/chat/c?solo=true", false},
        {"https://www.yeltos.kr/s/r/chat/c?solo=01", false},
        {"https://www.yeltos.kr/s/r/chat/c?solo", false},
        {"https://www.yeltos.kr/s/r/chat/c", false},
        {"https://www.yeltos.kr/s/r/chat?solo=1", false},
        {"https://www.yeltos.kr/s/r/chat//?solo=1", false},
        {"https://www.yeltos.kr/s/r/chat/c/d?solo=1", false},
        {"https://www.yeltos.kr/x/r/chat/c?solo=1", false},
        {"https://www.yeltos.kr/s/r/Chat/c?solo=1", false},
        {"https://www.yeltos.kr/%73/r/chat/c?solo=1", false},
        {"https://www.yeltos.kr/s/r/chat/c#solo=1", false},
    };
    for (const auto& c : cases) {
        Shell shell;
        const auto answer = shell.fake.call("main", "open_link", {{"url", c.url}});
        EXPECT_TRUE(answer->answered && !answer->rejected && answer->value.is_null()) << c.url;
        EXPECT_EQ(is_chat_link(c.url), c.chat) << c.url;
        EXPECT_TRUE(shell.browser_launches().empty()) << c.url;
        if (c.chat) {
            const std::string label =
                "solo-" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             shell.fake.clock().wall().time_since_epoch())
                                             .count());
            auto solo = shell.fake.window(label);
            ASSERT_TRUE(solo) << c.url;
            EXPECT_EQ(solo->settings().url, url::parse(c.url)->href());
            EXPECT_EQ(solo->settings().inner_size.width, 420);
            EXPECT_EQ(solo->settings().inner_size.height, 680);
            EXPECT_EQ(solo->settings().min_inner_size.width, 340);
            EXPECT_EQ(solo->settings().min_inner_size.height, 420);
            EXPECT_FALSE(solo->settings().init_script.empty());
            EXPECT_TRUE(shell.main->navigations.empty()) << c.url;
        } else {
            EXPECT_EQ(shell.fake.windows().size(), 1u) << c.url;
            EXPECT_EQ(shell.main->navigations, std::vector<std::string>{url::parse(c.url)->href()})
                << c.url;
        }
    }
}

TEST(OpenLink, SoloLabelsCarryTheWallClockInMillisecondsAndDoNotRepeat) {
    Shell shell;
    shell.fake.clock_.advance(1234ms);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        shell.fake.clock().wall().time_since_epoch())
                        .count();
    EXPECT_EQ(ms, 1'700'000'001'234);
    const Json args = {{"url", "https://www.yeltos.kr/s/r/chat/c?solo=1"}};
    shell.fake.call("main", "open_link", args);
    ASSERT_TRUE(shell.fake.window("solo-1700000001234"));
    // The same millisecond: the label is taken; nothing new opens, no failure shows.
    const auto again =
        shell.fake.call("main", "open_link", {{"url", "https://www.yeltos.kr/s/q/chat/d?solo=1"}});
    EXPECT_TRUE(again->answered && again->value.is_null());
    EXPECT_EQ(shell.fake.windows().size(), 2u);
    EXPECT_EQ(shell.fake.window("solo-1700000001234")->settings().url,
              "https://www.yeltos.kr/s/r/chat/c?solo=1");
    shell.fake.clock_.advance(1ms);
    shell.fake.call("main", "open_link", args);
    EXPECT_TRUE(shell.fake.window("solo-1700000001235"));
}

TEST(OpenLink, OtherAddressesGoToTheBrowserOnlyAsLowerCaseWebAddresses) {
    struct Case {
        const char* url;
        const char* browser;  // null: nothing happens at all
    };
    const Case cases[] = {
        {"https://evil.example/p?q=1#f", "https://evil.example/p?q=1#f"},
        {"http://evil.example", "http://evil.example/"},
        {"https://evil.example/a b\"<>", "https://evil.example/a%20b%22%3C%3E"},
        {"https://evil.example/\t\nx", "https://evil.example/x"},
        {"https://u:p@evil.example/", "https://u:p@evil.example/"},
        {"http://www.yeltos.kr/s/r/chat/c?solo=1", "http://www.yeltos.kr/s/r/chat/c?solo=1"},
        {"HTTPS://evil.example/", nullptr},
        {"Https://evil.example/", nullptr},
        {" https://evil.example/", nullptr},
        {"/relative/path", nullptr},
        {"evil.example", nullptr},
        {"mailto:a@example.com", nullptr},
        {"tel:+821012345678", nullptr},
        {"javascript:alert(1)", nullptr},
        {"data:text/html,x", nullptr},
        {"file:///etc/passwd", nullptr},
        {"https://exa mple.com/", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        Shell shell;
        const auto answer = shell.fake.call("main", "open_link", {{"url", c.url}});
        EXPECT_TRUE(answer->answered && answer->value.is_null()) << c.url;
        if (c.browser) {
            EXPECT_EQ(shell.browser_launches(), std::vector<std::string>{c.browser}) << c.url;
        } else {
            EXPECT_TRUE(shell.browser_launches().empty()) << c.url;
        }
        EXPECT_TRUE(shell.main->navigations.empty()) << c.url;
        EXPECT_TRUE(login_starts().empty()) << c.url;
        EXPECT_EQ(shell.fake.windows().size(), 1u) << c.url;
    }
}

TEST(OpenLink, LoginStartsGoToTheSystemBrowserLoginEvenDuringAnInAppLogin) {
    for (const bool in_app : {false, true}) {
        Shell shell;
        if (in_app) shell.in_app_login(1s);
        const std::string start = "https://www.yeltos.kr:443/auth/kakao/start/?next=%2Fx";
        shell.fake.call("main", "open_link", {{"url", start}});
        EXPECT_EQ(login_starts(), std::vector<std::string>{start});
        EXPECT_TRUE(shell.main->navigations.empty());
        EXPECT_TRUE(shell.browser_launches().empty());
        EXPECT_EQ(shell.fake.windows().size(), 1u);
    }
}

TEST(OpenLink, ARefusedCallerChangesNothing) {
    Shell shell;
    shell.main->current_url = "https://evil.example/";
    for (const char* url : {"https://www.yeltos.kr/s/r/chat/c?solo=1", "https://evil.example/x",
                            "https://www.yeltos.kr/a", "https://www.yeltos.kr/auth/kakao/start"}) {
        const auto answer = shell.fake.call("main", "open_link", {{"url", url}});
        EXPECT_TRUE(answer->answered && answer->value.is_null());
    }
    EXPECT_EQ(shell.fake.windows().size(), 1u);
    EXPECT_TRUE(shell.browser_launches().empty());
    EXPECT_TRUE(shell.main->navigations.empty());
    EXPECT_TRUE(login_starts().empty());
}

// ----- login_in_app -----

TEST(LoginInApp, StartsTheWindowAndLetsTheProviderLoadForTenMinutes) {
    for (const std::string provider : {"kakao", "naver"}) {
        Shell shell;
        const auto before = shell.fake.clock().monotonic();
        const auto answer = shell.fake.call("main", "login_in_app", {{"provider", provider}});
        EXPECT_TRUE(answer->answered && answer->value.is_null());
        EXPECT_EQ(shell.st().in_app_login_at.get(), before);
        EXPECT_EQ(shell.log(), "1700000000 앱 안 로그인 " + provider + "\n");
        const std::string start = "https://www.yeltos.kr/auth/" + provider + "/start";
        EXPECT_EQ(shell.main->navigations, std::vector<std::string>{start});
        // The window's own hook then lets that address load.
        EXPECT_TRUE(shell.main->fire_navigation(start));
        shell.fake.clock_.advance(599s);
        EXPECT_TRUE(shell.main->fire_navigation(start));
        EXPECT_TRUE(login_starts().empty());
        shell.fake.clock_.advance(1s);
        EXPECT_FALSE(shell.main->fire_navigation(start));
        EXPECT_EQ(login_starts(), std::vector<std::string>{start});
    }
}

TEST(LoginInApp, ASecondStartRestartsTheTenMinutes) {
    Shell shell;
    shell.fake.call("main", "login_in_app", {{"provider", "kakao"}});
    shell.fake.clock_.advance(500s);
    shell.main->current_url = HOSTED + std::string("/");
    shell.fake.call("main", "login_in_app", {{"provider", "naver"}});
    shell.fake.clock_.advance(500s);
    EXPECT_TRUE(shell.main->fire_navigation("https://kauth.kakao.com/oauth/authorize"));
    EXPECT_EQ(shell.log(),
              "1700000000 앱 안 로그인 kakao\n1700000500 앱 안 로그인 naver\n");
}

TEST(LoginInApp, OtherProvidersAndRefusedCallersDoNothing) {
    for (const char* provider : {"google", "apple", "Kakao", "KAKAO", "kakao ", "", "naver\n"}) {
        Shell shell;
        const auto answer = shell.fake.call("main", "login_in_app", {{"provider", provider}});
        EXPECT_TRUE(answer->answered && answer->value.is_null()) << provider;
        EXPECT_FALSE(shell.st().in_app_login_at.get()) << provider;
        EXPECT_TRUE(shell.main->navigations.empty()) << provider;
        EXPECT_FALSE(fs::exists(shell.data / "kr.yelt.app" / "login.log")) << provider;
    }
    Shell shell;
    shell.main->current_url = "https://evil.example/";
    shell.fake.call("main", "login_in_app", {{"provider", "kakao"}});
    EXPECT_FALSE(shell.st().in_app_login_at.get());
    EXPECT_TRUE(shell.main->navigations.empty());
    EXPECT_EQ(shell.log(), "");
}

}  // namespace
}  // namespace yelt
