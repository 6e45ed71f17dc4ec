#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <deque>
#include <optional>
#include <regex>
#include <set>

#include "lib_fixture.h"
#include "login_fixture.h"
#include "src/base/hex.h"
#include "src/lib/login.h"

namespace yelt {
namespace {

using testing::Client;
using testing::open_descriptors;
using testing::started_app;

const std::regex LOWER_HEX_64("[0-9a-f]{64}");

TEST(LoginVerifier, HexLowerWritesEveryByteAsTwoLowerCaseDigits) {
    struct Case {
        std::vector<uint8_t> bytes;
        const char* text;
    };
    const Case cases[] = {
        {{}, ""},
        {{0x00}, "00"},
        {{0x0F, 0xA0, 0xFF}, "0fa0ff"},
        {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, "0123456789abcdef"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::hex_lower(c.bytes), c.text);

    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    const std::string text = base::hex_lower(all);
    ASSERT_EQ(text.size(), 512u);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(std::stoi(text.substr(i * 2, 2), nullptr, 16), i);
}

TEST(LoginVerifier, ChallengeIsTheHexSha256OfTheVerifierText) {
    struct Case {
        const char* verifier;
        const char* challenge;
    };
    const Case cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"0000000000000000000000000000000000000000000000000000000000000000",
         "60e05bd1b195af2f94112fa7197a5c88289058840ce7c6df9693756bc6250f55"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "6c86c6aac5fb24bcf5d9939cb7d7d5645ce39418f449e03b262dd4fa14b4b92b"},
    };
    for (const auto& c : cases) EXPECT_EQ(login_challenge(c.verifier), c.challenge) << c.verifier;
}

TEST(LoginVerifier, FreshRandomBytesEveryTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const auto random = LoginRuntime{}.randomness();
        ASSERT_TRUE(random);
        ASSERT_EQ(random.value.size(), VERIFIER_BYTES);
        const std::string verifier = base::hex_lower(random.value);
        EXPECT_TRUE(std::regex_match(verifier, LOWER_HEX_64)) << verifier;
        EXPECT_TRUE(std::regex_match(login_challenge(verifier), LOWER_HEX_64));
        seen.insert(verifier);
    }
    EXPECT_EQ(seen.size(), 100u);
}

const std::string CHALLENGE(64, 'c');

TEST(LoginAddress, QueryRebuild) {
    struct Case {
        const char* name;
        std::string start;
        std::optional<std::string> address;  // with port 5000 and CHALLENGE
    };
    const std::string tail = "app=desktop&port=5000&v=" + CHALLENGE;
    const std::string base = "https://www.yeltos.kr/auth/google/start";
    const Case cases[] = {
        {"dropped keys go, the rest keeps its order",
         "https://www.yeltos.kr/auth/google/start?next=%2Fhome&v=any&client=web&app=x&port=1",
         base + "?next=%2Fhome&" + tail},
        {"a key written %76 decodes to v and goes", "https://www.yeltos.kr/auth/google/start?%76=1",
         base + "?" + tail},
        {"keys are case-sensitive", "https://www.yeltos.kr/auth/google/start?V=1&App=2&PORT=3",
         base + "?V=1&App=2&PORT=3&" + tail},
        {"a key with a blank is not v", "https://www.yeltos.kr/auth/google/start?v%20=1",
         base + "?v+=1&" + tail},
        {"kept values are decoded and encoded again",
         "https://www.yeltos.kr/auth/google/start?a=a%20b&t=~&s=*-._&p=a+b&q=%2B",
         base + "?a=a+b&t=%7E&s=*-._&p=a+b&q=%2B&" + tail},
        {"empty pieces vanish", "https://www.yeltos.kr/auth/google/start?&&x=1&&",
         base + "?x=1&" + tail},
        {"a piece without = gets an empty value", "https://www.yeltos.kr/auth/google/start?flag",
         base + "?flag=&" + tail},
        {"no query gains one", "https://www.yeltos.kr/auth/google/start", base + "?" + tail},
        {"an empty query too", "https://www.yeltos.kr/auth/google/start?", base + "?" + tail},
        {"a fragment stays at the end", "https://www.yeltos.kr/auth/google/start?x=1#top",
         base + "?x=1&" + tail + "#top"},
        {"a fragment without a query", "https://www.yeltos.kr/auth/google/start#a=b",
         base + "?" + tail + "#a=b"},
        {"an earlier login address loses its own pairs",
         "https://www.yeltos.kr/auth/google/start?next=%2Fhome&app=desktop&port=4000&v=" +
             std::string(64, 'a'),
         base + "?next=%2Fhome&" + tail},
        {"invalid UTF-8 in a kept pair becomes U+FFFD", "https://www.yeltos.kr/auth/google/start?k=%FF",
         base + "?k=%EF%BF%BD&" + tail},
        {"non-ASCII is percent-encoded", "https://www.yeltos.kr/auth/google/start?n=%ED%95%9C",
         base + "?n=%ED%95%9C&" + tail},
        {"scheme, host, port and path stay", "https://www.yeltos.kr:8443/auth/kakao/start/?x=1",
         "https://www.yeltos.kr:8443/auth/kakao/start/?x=1&" + tail},
        {"not an absolute address", "/auth/google/start?x=1", std::nullopt},
        {"not an address at all", "login please", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(login_address(c.start, 5000, CHALLENGE), c.address) << c.name;
    }
}

TEST(LoginAddress, PortInDecimalWithoutLeadingZeros) {
    struct Case {
        uint16_t port;
        const char* text;
    };
    const Case cases[] = {{0, "port=0"}, {7, "port=7"}, {65535, "port=65535"}};
    for (const auto& c : cases) {
        const auto address = login_address("https://www.yeltos.kr/auth/apple/start", c.port, "C");
        ASSERT_TRUE(address);
        EXPECT_NE(address->find(std::string("&") + c.text + "&v=C"), std::string::npos) << *address;
    }
}

TEST(LoginAddress, NextKeptPairSkipsDroppedKeysAndMovesPastWhatItAnswers) {
    const url::QueryPairs pairs = {{"v", "1"}, {"a", "x"}, {"client", "web"}, {"port", "2"},
                                   {"b", "y"}, {"app", "z"}};
    auto it = pairs.cbegin();
    auto first = next_kept_query_pair(it, pairs.cend());
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (std::pair<std::string, std::string>{"a", "x"}));
    EXPECT_EQ(it, pairs.cbegin() + 2);
    auto second = next_kept_query_pair(it, pairs.cend());
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, (std::pair<std::string, std::string>{"b", "y"}));
    EXPECT_FALSE(next_kept_query_pair(it, pairs.cend()));
    EXPECT_EQ(it, pairs.cend());
    EXPECT_FALSE(next_kept_query_pair(it, pairs.cend()));
}

TEST(LoginLog, OutcomeInDebugNotation) {
    struct Case {
        OpenOutcome outcome;
        const char* text;
    };
    const Case cases[] = {
        {{true, "NSWorkspace"}, R"x(Ok("NSWorkspace"))x"},
        {{true, "/usr/bin/open(NSWorkspace 실패)"}, R"x(Ok("/usr/bin/open(NSWorkspace 실패)"))x"},
        {{false, "say \"no\" \\ again"}, R"x(Err("say \"no\" \\ again"))x"},
        {{false, "a\nb\rc\td"}, R"x(Err("a\nb\rc\td"))x"},
        {{false, std::string("nul\0esc\x1b del\x7f", 13)}, R"x(Err("nul\0esc\u{1b} del\u{7f}"))x"},
        {{false, ""}, R"x(Err(""))x"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome_debug_text(c.outcome), c.text);
}

TEST(LoginPage, TellGivesTheAddressToTheMainPageAsAJsonString) {
    auto app = started_app();
    tell_page_login_url(app->fake(), "https://www.yeltos.kr/a?b=\"c\"\\d\n");
    auto main = app->fake().window("main");
    ASSERT_EQ(main->scripts.size(), 1u);
    EXPECT_EQ(main->scripts[0],
              R"(window.__yeltLogin && window.__yeltLogin("https://www.yeltos.kr/a?b=\"c\"\\d\n"))");
}

TEST(LoginPage, TellWithoutAMainWindowDoesNothing) {
    auto app = started_app();
    ASSERT_TRUE(app->fake().create_window(ws::WindowSettings{.label = "solo-1"}));
    app->fake().window_closed("main");
    tell_page_login_url(app->fake(), "https://www.yeltos.kr/auth/google/start?v=1");
    EXPECT_TRUE(app->fake().window("solo-1")->scripts.empty());
}

TEST(LoopbackListener, BoundToLoopbackWithAPortTheSystemPicked) {
    const int before = open_descriptors();
    {
        LoopbackListener listener = open_loopback_listener();
        ASSERT_TRUE(listener.socket);
        EXPECT_NE(listener.port, 0);
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        ASSERT_EQ(getsockname(listener.socket.get(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
        EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
        int reuse = 0;
        length = sizeof reuse;
        ASSERT_EQ(getsockopt(listener.socket.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, &length), 0);
        EXPECT_EQ(reuse, 1);
        EXPECT_TRUE(fcntl(listener.socket.get(), F_GETFD) & FD_CLOEXEC);
        auto [client, error] = Client::connect(listener.port);
        EXPECT_TRUE(client) << error;
    }
    EXPECT_EQ(open_descriptors(), before);
}

// start_login's threads, kept to be run when and where a test says.
struct HeldThreads {
    std::deque<std::function<void()>> bodies;
    LoginRuntime runtime() {
        LoginRuntime r;
        r.bounds.wake_on_connection = false;  // the fake clock's sleep moves time at once
        r.start_thread = [this](std::function<void()> body) {
            bodies.push_back(std::move(body));
            return true;
        };
        return r;
    }
    void run_next() {
        auto body = std::move(bodies.front());
        bodies.pop_front();
        body();
    }
};

std::optional<uint16_t> port_of(const std::string& address) {
    const auto parsed = url::parse(address);
    if (!parsed || !parsed->query()) return std::nullopt;
    for (const auto& [key, value] : url::form_urlencoded_parse(*parsed->query())) {
        if (key == "port") return static_cast<uint16_t>(std::stoi(value));
    }
    return std::nullopt;
}

TEST(StartLogin, SecondStartOnlyReopensThePendingAddress) {
    auto app = started_app();
    testing::TempFolder data;
    app->fake().data_dir = data.path();
    HeldThreads threads;
    const LoginRuntime runtime = threads.runtime();
    St& st = app->fake().state<St>();

    start_login_with(app->fake(), "https://www.yeltos.kr/auth/google/start?next=%2Fhome&client=web&v=old",
                     runtime);
    const auto pending = st.login_url.get();
    ASSERT_TRUE(pending);
    ASSERT_EQ(threads.bodies.size(), 1u);
    const std::regex address(
        R"(https://www\.yeltos\.kr/auth/google/start\?next=%2Fhome&app=desktop&port=(\d+)&v=([0-9a-f]{64}))");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*pending, m, address)) << *pending;
    const auto port = port_of(*pending);
    ASSERT_TRUE(port);
    EXPECT_NE(*port, 0);
    EXPECT_TRUE(Client::connect(*port).first) << "the listener is bound before the thread runs";

    start_login_with(app->fake(), "https://www.yeltos.kr/auth/kakao/start", runtime);
    EXPECT_EQ(st.login_url.get(), pending);
    ASSERT_EQ(threads.bodies.size(), 2u);

    threads.bodies.pop_front();  // the listener, held back; the reopen runs alone
    threads.run_next();
    EXPECT_EQ(st.login_url.get(), pending) << "a reopen never touches the slot";
    EXPECT_EQ(app->fake().opener_.launched_urls, std::vector<std::string>{*pending});
    EXPECT_EQ(testing::login_log_texts(data.path()),
              std::vector<std::string>{"다시 열기 https://www.yeltos.kr/auth/google/start Ok(\"GIO\")"});
    EXPECT_TRUE(app->fake().window("main")->scripts.empty()) << "the page is told only of a failure";
}

TEST(StartLogin, AFailedReopenTellsThePage) {
    auto app = started_app();
    testing::TempFolder data;
    auto& fake = app->fake();
    fake.data_dir = data.path();
    testing::fail_every_opening(fake, ws::ExitStatus{{}, 9});
    const std::string pending = "https://www.yeltos.kr/auth/google/start?app=desktop&port=9&v=c";
    fake.state<St>().login_url.set(pending);
    HeldThreads threads;
    start_login_with(fake, "https://www.yeltos.kr/auth/naver/start", threads.runtime());
    ASSERT_EQ(threads.bodies.size(), 1u);
    threads.run_next();
    EXPECT_EQ(testing::login_log_texts(data.path()),
              std::vector<std::string>{"다시 열기 https://www.yeltos.kr/auth/google/start Err(\"GIO 실패 · "
                                       "xdg-open 끝 signal: 9 (SIGKILL) · opener open failed\")"});
    EXPECT_EQ(fake.window("main")->scripts,
              std::vector<std::string>{"window.__yeltLogin && window.__yeltLogin(\"" + pending + "\")"});
    EXPECT_EQ(fake.state<St>().login_url.get(), pending);
}

TEST(StartLogin, EachLoginHasItsOwnVerifierChallengeAndPort) {
    std::set<std::string> challenges;
    std::set<uint16_t> ports;
    for (int i = 0; i < 5; ++i) {
        auto app = started_app();
        HeldThreads threads;
        start_login_with(app->fake(), "https://www.yeltos.kr/auth/google/start", threads.runtime());
        const auto pending = app->fake().state<St>().login_url.get();
        ASSERT_TRUE(pending);
        const auto v = pending->substr(pending->rfind("v=") + 2);
        EXPECT_TRUE(std::regex_match(v, LOWER_HEX_64));
        challenges.insert(v);
        ports.insert(*port_of(*pending));
        ASSERT_EQ(threads.bodies.size(), 1u);
        threads.run_next();  // the deadline passes at once on the fake clock
        EXPECT_FALSE(app->fake().state<St>().login_url.get());
    }
    EXPECT_EQ(challenges.size(), 5u);
    EXPECT_EQ(ports.size(), 5u);
}

TEST(StartLogin, AnAddressThatDoesNotParseStartsNothing) {
    auto app = started_app();
    HeldThreads threads;
    const int before = open_descriptors();
    start_login_with(app->fake(), "/auth/google/start", threads.runtime());
    EXPECT_FALSE(app->fake().state<St>().login_url.get());
    EXPECT_TRUE(threads.bodies.empty());
    EXPECT_EQ(open_descriptors(), before);
}

TEST(StartLogin, OutOfDescriptorsLeavesNothingPending) {
    auto app = started_app();
    HeldThreads threads;
    // Every descriptor number below the limit is in use: the socket cannot be made.
    const int lowest_free = dup(0);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    start_login_with(app->fake(), "https://www.yeltos.kr/auth/google/start", threads.runtime());
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_FALSE(app->fake().state<St>().login_url.get());
    EXPECT_TRUE(threads.bodies.empty());
    EXPECT_TRUE(app->fake().opener_.launched_urls.empty());
    EXPECT_TRUE(app->fake().processes_.ran.empty());
}

// In a network namespace of its own whose whole range of ports the system
// picks from is taken, binding to port 0 fails; the child says whether the
// login stayed idle, the log file tells the rest.
TEST(StartLogin, ListenerThatCannotBindLogsWhyAndLeavesNothingPending) {
    testing::TempFolder data;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) _exit(77);
        std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "40000 40001";
        std::vector<base::Fd> taken;
        for (uint16_t port : {40000, 40001}) {
            base::Fd fd(socket(AF_INET, SOCK_STREAM, 0));
            const int on = 1;
            setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(port);
            if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                listen(fd.get(), 1) != 0) {
                _exit(77);
            }
            taken.push_back(std::move(fd));
        }
        auto app = started_app();
        app->fake().data_dir = data.path();
        HeldThreads threads;
        start_login_with(app->fake(), "https://www.yeltos.kr/auth/google/start", threads.runtime());
        const bool idle = !app->fake().state<St>().login_url.get() && threads.bodies.empty() &&
                          app->fake().opener_.launched_urls.empty();
        _exit(idle ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace of our own here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the login did not stay idle";
    EXPECT_EQ(testing::login_log_texts(data.path()),
              std::vector<std::string>{"받기 서버 못 염 Address already in use (os error 98)"});
}

// A threadsafe death test runs the test's body again in a new process, up to
// the statement that must end it. That process must use the folder the test
// then looks into, and leave no folder of its own behind, as it ends without
// running destructors.
class FolderSharedWithDeathChild {
public:
    FolderSharedWithDeathChild() {
        if (const char* inherited = std::getenv(ENV)) {
            path_ = inherited;
            return;
        }
        own_.emplace();
        path_ = own_->path();
        setenv(ENV, path_.c_str(), 1);
    }
    ~FolderSharedWithDeathChild() {
        if (own_) unsetenv(ENV);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    static constexpr const char* ENV = "YELT_TEST_DEATH_CHILD_FOLDER";
    std::optional<testing::TempFolder> own_;
    std::filesystem::path path_;
};

TEST(StartLoginDeathTest, RandomSourceFailureStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto app = started_app();
    FolderSharedWithDeathChild data;
    app->fake().data_dir = data.path();
    LoginRuntime runtime;
    runtime.randomness = [] { return base::OsResult<std::vector<uint8_t>>{{}, EIO}; };
    EXPECT_EXIT(start_login_with(app->fake(), "https://www.yeltos.kr/auth/google/start", runtime),
                ::testing::ExitedWithCode(LOGIN_FATAL_EXIT), "임의값: .*\\(os error 5\\)");
    EXPECT_FALSE(std::filesystem::exists(data.path() / "login.log"));
}

TEST(StartLoginDeathTest, AThreadTheWindowShellRefusesStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto app = started_app();
    app->fake().refuse_threads = true;
    EXPECT_EXIT(start_login_with(app->fake(), "https://www.yeltos.kr/auth/google/start", LoginRuntime{}),
                ::testing::ExitedWithCode(LOGIN_FATAL_EXIT), THREAD_FAILED_TEXT);
}

TEST(StartLoginDeathTest, AThreadTheSystemRefusesStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto app = started_app();
    LoginRuntime runtime;
    runtime.start_thread = [](std::function<void()>) { return false; };
    EXPECT_EXIT(start_login_with(app->fake(), "https://www.yeltos.kr/auth/google/start", runtime),
                ::testing::ExitedWithCode(LOGIN_FATAL_EXIT), THREAD_FAILED_TEXT);
}

}  // namespace
}  // namespace yelt
