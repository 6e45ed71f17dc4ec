/*
 * Tests the login listener, a loopback socket that waits for a browser's request line carrying a
 * code, answers with one of two fixed HTTP replies, hands the main window a finish address built
 * from the code and the verifier, and then stops listening. Table tests cover the pure helpers
 * login_reply, finish_address, code_in_request_line and RequestLineReader. The listener itself
 * runs either on its own thread over real sockets through run_listener, or on the calling thread
 * under the fake clock through run_listener_here. After join, each listener test checks the
 * window's navigations, St's handed-off flag and cleared login URL, a refused reconnect and an
 * unchanged count of open descriptors. Timed tests wrap the fake in RealTimeApp so bounds pass in
 * real time, and crowd tests first raise the descriptor limit.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <random>

#include "lib_fixture.h"
#include "login_fixture.h"
#include "src/lib/listener.h"
#include "src/lib/login.h"
#include "src/lib/state.h"

namespace yelt {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Crowd;
using testing::exchange;
using testing::open_descriptors;
using testing::RealTimeApp;
using testing::started_app;

// Every listener gets this verifier; each finish address carries it verbatim after the code, and
// the log test checks that it never reaches login.log.
const std::string VERIFIER = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// login_dialog_calls counts only script calls with exactly this address, and the notice test
// expects the opener to launch it once. The log test checks that neither its query nor "v=" is
// written.
const std::string LOGIN_URL =
    "https://www.yeltos.kr/auth/google/start?app=desktop&port=1&v=" + std::string(64, 'c');
// Every expected navigation is this address plus "?code=…&verifier=…".
const std::string FINISH = "https://www.yeltos.kr/auth/app/finish";

// The content-length must equal the page's byte count in UTF-8, 282 here; ByteForByte measures the
// bytes after the blank line to hold the header to the page.
const std::string REPLY_WITH_CODE =
    "HTTP/1.1 200 OK\r\n"
    "content-type: text/html; charset=utf-8\r\n"
    "content-length: 282\r\n"
    "connection: close\r\n"
    "\r\n"
    "<!doctype html><meta charset=utf-8><title>yeltOS™</title><body style=\"font:16px "
    "-apple-system,Segoe UI,sans-serif;padding:48px;text-align:center;color:#16181D\"><h2>"
    "로그인했습니다</h2><p style=\"color:#5B606B\">이 창은 닫고 yeltOS™ 앱으로 돌아가세요.</p></body>";
// Sent for any request line without a usable code, and also to a silent client when the listener
// gives up on it or reaches its deadline.
const std::string REPLY_WITHOUT_CODE =
    "HTTP/1.1 400 OK\r\n"
    "content-type: text/html; charset=utf-8\r\n"
    "content-length: 289\r\n"
    "connection: close\r\n"
    "\r\n"
    "<!doctype html><meta charset=utf-8><title>yeltOS™</title><body style=\"font:16px "
    "-apple-system,Segoe UI,sans-serif;padding:48px;text-align:center;color:#16181D\"><h2>"
    "로그인을 마치지 못했습니다</h2><p style=\"color:#5B606B\">yeltOS™ 앱에서 다시 눌러 주세요."
    "</p></body>";

// A listener thread over a fresh loopback socket, joined when the test lets go.
struct Running {
    // Runs run_login_listener. Because the destructor joins, a test that leaves early through a
    // failed ASSERT still waits for the listener to end, up to its deadline.
    std::thread thread;
    // Copied before the socket moves into the handover, since the LoopbackListener is not used
    // after that.
    uint16_t port = 0;
    // The joinable check lets a test join explicitly and the destructor join again; a second join
    // on a std::thread would throw.
    void join() {
        if (thread.joinable()) thread.join();
    }
    ~Running() { join(); }
};

// The socket is open before the thread starts, so a connect made right after this returns waits in
// the system's queue. The thread owns the handover, with the fixed LOGIN_URL and VERIFIER, from
// then on.
std::unique_ptr<Running> run_listener(ws::App& app, ListenerBounds bounds = {}) {
    LoopbackListener listener = open_loopback_listener();
    auto running = std::make_unique<Running>();
    running->port = listener.port;
    ListenerHandover handover{&app, LOGIN_URL, VERIFIER, std::move(listener.socket)};
    // mutable lets the lambda move its captured handover into run_login_listener.
    running->thread = std::thread([handover = std::move(handover), bounds]() mutable {
        run_login_listener(std::move(handover), bounds);
    });
    return running;
}

// Once the listener has ended, a fresh connect to its port must fail with ECONNREFUSED.
int connect_error(uint16_t port) { return Client::connect(port).second; }

// The listener on the calling thread, with the fake clock: every pause moves
// time at once, so the whole wait takes no real time.
void run_listener_here(ws::App& app, ListenerBounds bounds) {
    bounds.wake_on_connection = false;
    LoopbackListener listener = open_loopback_listener();
    // No client ever connects here, so the listener runs until its bounds end it, and each of its
    // pauses goes to the fake clock.
    run_login_listener(ListenerHandover{&app, LOGIN_URL, VERIFIER, std::move(listener.socket)},
                       bounds);
}

// Counts one notice for each script that calls window.__yeltLogin with exactly LOGIN_URL; a script
// with other text is not counted.
int login_dialog_calls(ws::fake::FakeWindow& window) {
    int n = 0;
    for (const auto& script : window.scripts) {
        if (script == "window.__yeltLogin && window.__yeltLogin(\"" + LOGIN_URL + "\")") ++n;
    }
    return n;
}

// The logged address stops before the query, so neither the port nor the v value is written.
const std::string OPENED_LINE = "열기 https://www.yeltos.kr/auth/google/start Ok(\"GIO\")";

TEST(LoginReply, ByteForByte) {
    EXPECT_EQ(login_reply(true), REPLY_WITH_CODE);
    EXPECT_EQ(login_reply(false), REPLY_WITHOUT_CODE);
    // find gives the index of the first blank line; the size minus that index minus its 4 bytes is
    // the page alone, which must match the declared content-length.
    const auto page_length = [](const std::string& reply) {
        return reply.size() - reply.find("\r\n\r\n") - 4;
    };
    EXPECT_EQ(page_length(login_reply(true)), 282u);
    EXPECT_EQ(page_length(login_reply(false)), 289u);
}

// The code is form-encoded: '+' becomes %2B, a space becomes '+', and ~/?&= and # are escaped. The
// finish path is added to any origin that parses, a loopback origin with a port included. An
// origin that does not parse gives nullopt.
TEST(LoginFinish, AddressCarriesCodeThenVerifierFormEncoded) {
    struct Case {
        const char* origin;
        const char* code;
        std::optional<std::string> address;
    };
    const Case cases[] = {
        {"https://www.yeltos.kr", "abc", FINISH + "?code=abc&verifier=" + VERIFIER},
        {"https://www.yeltos.kr", "a+b c", FINISH + "?code=a%2Bb+c&verifier=" + VERIFIER},
        {"https://www.yeltos.kr", "~/?&=#", FINISH + "?code=%7E%2F%3F%26%3D%23&verifier=" + VERIFIER},
        {"http://127.0.0.1:47613", "x", "http://127.0.0.1:47613/auth/app/finish?code=x&verifier=" +
                                            VERIFIER},
        {"not an origin", "x", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(finish_address(c.origin, c.code, VERIFIER), c.address);
}

TEST(LoginRequestLine, FindingTheCode) {
    struct Case {
        const char* name;
        std::string line;
        std::optional<std::string> code;
    };
    // The line splits on runs of any white space, Unicode spaces included, and its second piece is
    // the target, parsed even as a bare path. The first code key decides, even when it is empty.
    // Values are form-decoded, so %FF becomes U+FFFD, while a raw byte that is not UTF-8 rejects
    // the whole line. The NUL case gives an explicit length of 25 so that the NUL stays inside the
    // string.
    const Case cases[] = {
        {"root path with a code", "GET /?code=abc HTTP/1.1\r\n", "abc"},
        {"no code", "GET /favicon.ico HTTP/1.1\r\n", std::nullopt},
        {"first code empty, the later one unused", "GET /?code=&code=second HTTP/1.1\r\n",
         std::nullopt},
        {"method and path do not matter", "POST /elsewhere/deep?state=s&code=p0st HTTP/1.1\r\n",
         "p0st"},
        {"an escaped plus is a plus", "GET /?code=a%2Bb HTTP/1.1\r\n", "a+b"},
        {"a plain plus is a space", "GET /?code=a+b HTTP/1.1\r\n", "a b"},
        {"one piece only", "GET\r\n", std::nullopt},
        {"a target alone is the first piece", "/?code=x\r\n", std::nullopt},
        {"empty line", "\r\n", std::nullopt},
        {"nothing", "", std::nullopt},
        {"not UTF-8", "GET /?code=x\xff HTTP/1.1\r\n", std::nullopt},
        {"an escaped byte that is not UTF-8 decodes to U+FFFD", "GET /?code=%FF HTTP/1.1\r\n",
         "\xEF\xBF\xBD"},
        {"tabs separate", "GET\t/?code=t\tHTTP/1.1\r\n", "t"},
        {"Unicode white space separates", "GET\xE3\x80\x80/?code=wide\xC2\xA0HTTP/1.1\r\n", "wide"},
        {"runs of white space are one", "  GET    /?code=r   HTTP/1.1  \r\n", "r"},
        {"a line feed alone ends the line", "GET /?code=lf\n", "lf"},
        {"no version", "GET /?code=v", "v"},
        {"keys are exact", "GET /?CODE=x&Code=y HTTP/1.1\r\n", std::nullopt},
        {"an escaped key is decoded", "GET /?cod%65=k HTTP/1.1\r\n", "k"},
        {"the first code wins", "GET /?code=1&code=2 HTTP/1.1\r\n", "1"},
        {"a fragment is no query", "GET /#?code=f HTTP/1.1\r\n", std::nullopt},
        {"a target that makes another host", "GET @example.org/?code=h HTTP/1.1\r\n", "h"},
        {"a target that is no address", "GET :99999/?code=p HTTP/1.1\r\n", std::nullopt},
        {"NUL inside the target", std::string("GET /?code=n\0l HTTP/1.1\r\n", 25),
         std::string("n\0l", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(code_in_request_line(c.line), c.code) << c.name;
}

// Each case gets a fresh app and listener. In the longest line, "GET /?code=" and " HTTP/1.1\r\n"
// take 11 bytes each, so REQUEST_LINE_MAX - 22 'a's make exactly REQUEST_LINE_MAX bytes with the
// line feed. One more byte is refused. Only the first line counts, so 200000 bytes of headers
// still finish.
TEST(LoginListener, RequestLinesOverLoopback) {
    struct Case {
        const char* name;
        std::string request;
        bool end_sending;                   // half-close after the request
        std::optional<std::string> finish;  // the finish address, when a code came
    };
    const Case cases[] = {
        {"a code", "GET /?code=abc HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false,
         FINISH + "?code=abc&verifier=" + VERIFIER},
        {"no code", "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false, std::nullopt},
        {"empty first code", "GET /?code=&code=second HTTP/1.1\r\n\r\n", false, std::nullopt},
        {"POST elsewhere", "POST /x/y?code=p0st HTTP/1.1\r\ncontent-length: 3\r\n\r\nabc", false,
         FINISH + "?code=p0st&verifier=" + VERIFIER},
        {"escaped plus and plain plus", "GET /?code=a%2Bb+c HTTP/1.1\r\n\r\n", false,
         FINISH + "?code=a%2Bb+c&verifier=" + VERIFIER},
        {"a line the peer ends without a line feed", "GET /?code=eof", true,
         FINISH + "?code=eof&verifier=" + VERIFIER},
        {"one piece", "GET\r\n\r\n", false, std::nullopt},
        {"not UTF-8", "GET /?code=\xc3\x28 HTTP/1.1\r\n\r\n", false, std::nullopt},
        {"a longest line", "GET /?code=" + std::string(REQUEST_LINE_MAX - 22, 'a') + " HTTP/1.1\r\n",
         false,
         FINISH + "?code=" + std::string(REQUEST_LINE_MAX - 22, 'a') + "&verifier=" + VERIFIER},
        {"one byte longer", "GET /?code=" + std::string(REQUEST_LINE_MAX - 21, 'a') + " HTTP/1.1\r\n",
         false, std::nullopt},
        {"headers far beyond the buffer",
         "GET /?code=big HTTP/1.1\r\nCookie: " + std::string(200000, 'k') + "\r\n\r\n", false,
         FINISH + "?code=big&verifier=" + VERIFIER},
    };
    for (const auto& c : cases) {
        auto app = started_app();
        St& st = app->fake().state<St>();
        st.login_url.set(LOGIN_URL);
        // Counted before the listener opens; an equal count after join shows that the listener
        // closed its socket and every connection it took.
        const int descriptors = open_descriptors();
        auto running = run_listener(app->fake());

        auto [client, error] = Client::connect(running->port);
        ASSERT_TRUE(client) << c.name << " " << error;
        client->send(c.request);
        // Half-closing lets a line with no line feed count as whole at the end of the data.
        if (c.end_sending) client->end_sending();
        const std::string reply = client->read_all();
        EXPECT_EQ(reply, c.finish ? REPLY_WITH_CODE : REPLY_WITHOUT_CODE) << c.name;
        client->close();

        // Without this later code the join below would wait for the listener's own deadline, since
        // a reply without a code does not end it.
        if (!c.finish) {
            // The listener goes on, and a later code still finishes.
            EXPECT_FALSE(st.login_handed_off.get()) << c.name;
            EXPECT_EQ(exchange(running->port, "GET /?code=later HTTP/1.1\r\n\r\n"), REPLY_WITH_CODE)
                << c.name;
        }
        running->join();
        auto main = app->fake().window("main");
        // With no code in the case, the only navigation comes from the later code.
        const std::string expected = c.finish.value_or(FINISH + "?code=later&verifier=" + VERIFIER);
        EXPECT_EQ(main->navigations, std::vector<std::string>{expected}) << c.name;
        EXPECT_TRUE(st.login_handed_off.get()) << c.name;
        EXPECT_FALSE(st.login_url.get()) << c.name;
        EXPECT_EQ(connect_error(running->port), ECONNREFUSED) << c.name;
        EXPECT_EQ(open_descriptors(), descriptors) << c.name;
    }
}

TEST(LoginListener, FinishRemovesTheDialogNavigatesAndFocusesInThatOrder) {
    using Asked = ws::fake::FakeWindow::Asked;
    auto app = started_app();
    auto main = app->fake().window("main");
    main->minimized = true;
    // Entries from start-up are left out, so only the calls made by this login are compared.
    const std::size_t before = main->journal.size();
    auto running = run_listener(app->fake());
    EXPECT_EQ(exchange(running->port, "GET /?code=abc HTTP/1.1\r\n\r\n"), REPLY_WITH_CODE);
    running->join();
    const std::vector<Asked> asked(main->journal.begin() + static_cast<std::ptrdiff_t>(before),
                                   main->journal.end());
    // The dialog is removed before the navigation, and the window is then unminimized, shown and
    // focused.
    EXPECT_EQ(asked, (std::vector<Asked>{
                         {Asked::Kind::Script, REMOVE_LOGIN_DIALOG_SCRIPT},
                         {Asked::Kind::Navigation, FINISH + "?code=abc&verifier=" + VERIFIER},
                         {Asked::Kind::Op, "unminimize"},
                         {Asked::Kind::Op, "show"},
                         {Asked::Kind::Op, "set_focus"},
                     }));
    EXPECT_FALSE(main->minimized);
}

TEST(LoginListener, CodeWhileTheMainWindowIsClosedOnlyMarksTheHandOff) {
    auto app = started_app();
    // A second window keeps the app open once main closes. It must get no script, navigation or
    // op, while the code is still answered and the hand-off marked.
    ASSERT_TRUE(app->fake().create_window(ws::WindowSettings{.label = "solo-1"}));
    app->fake().window_closed("main");
    St& st = app->fake().state<St>();
    st.login_url.set(LOGIN_URL);
    auto running = run_listener(app->fake());
    EXPECT_EQ(exchange(running->port, "GET /?code=abc HTTP/1.1\r\n\r\n"), REPLY_WITH_CODE);
    running->join();
    auto solo = app->fake().window("solo-1");
    EXPECT_TRUE(solo->navigations.empty());
    EXPECT_TRUE(solo->scripts.empty());
    EXPECT_TRUE(solo->ops.empty());
    EXPECT_TRUE(st.login_handed_off.get());
    EXPECT_FALSE(st.login_url.get());
    EXPECT_EQ(connect_error(running->port), ECONNREFUSED);
}

TEST(LoginListener, ScriptAndNavigationFailuresStillFocus) {
    auto app = started_app();
    auto main = app->fake().window("main");
    // Failed ops do not stop the sequence: the navigation is still recorded once and all three
    // focus ops still run.
    main->fail_ops = true;
    auto running = run_listener(app->fake());
    EXPECT_EQ(exchange(running->port, "GET /?code=abc HTTP/1.1\r\n\r\n"), REPLY_WITH_CODE);
    running->join();
    EXPECT_EQ(main->navigations.size(), 1u);
    EXPECT_EQ(main->ops, (std::vector<std::string>{"unminimize", "show", "set_focus"}));
}

TEST(LoginListener, JunkClientsNeitherStopNorHoldItAndAValidCodeStillFinishes) {
    auto app = started_app();
    St& st = app->fake().state<St>();
    st.login_url.set(LOGIN_URL);
    ListenerBounds bounds;
    // Clients that send nothing and keep the connection open are answered only when this limit
    // runs out.
    bounds.read_limit = 300ms;  // the silent clients below each wait this out
    const int descriptors = open_descriptors();
    auto running = run_listener(app->fake(), bounds);

    // A fixed seed makes every run send the same garbage.
    std::mt19937 random(12);
    const std::string megabyte_line = "GET /?code=" + std::string(1 << 20, 'm');
    int answered = 0;
    // i % 8 picks the kind of junk, 125 clients of each. Case 5 skips its reply for all 125, and
    // case 6 skips it when i % 200 == 6 (i = 6, 206, 406, 606, 806), so 1000 - 125 - 5 = 870
    // clients are answered, above the 700 checked.
    for (int i = 0; i < 1000; ++i) {
        auto [client, error] = Client::connect(running->port);
        ASSERT_TRUE(client) << i << " " << error;
        std::string request;
        bool expect_reply = true;
        switch (i % 8) {
            case 0: {  // garbage, a line feed at the end
                for (int k = 0; k < 200; ++k) {
                    request += static_cast<char>(random() % 256 == '\n' ? 'x' : random() % 256);
                }
                request += '\n';
                break;
            }
            // An empty request followed by the end of sending is still answered without a code.
            case 1: break;  // nothing at all, then the end of sending
            case 2: request = "GET /favicon.ico HT"; break;  // half a line, then the end
            case 3: request = "GET /?code=\xff\xfe\xfd HTTP/1.1\r\n"; break;   // not UTF-8
            case 4: request = std::string("GET /\0?code\0=\0 HTTP/1.1\r\n", 26); break;  // NUL bytes
            case 5:  // connects and closes at once
                client->close();
                continue;
            case 6:  // a line far too long
                // Five megabyte lines go out, and the client closes without reading. The other
                // case-6 clients send an empty code.
                if (i % 200 != 6) {
                    request = "GET /?code= HTTP/1.1\r\n";  // an empty code
                    break;
                }
                client->send(megabyte_line);
                client->close();
                continue;
            case 7:  // stays silent and open until the listener gives up on it
                // Only i = 7, 15 and 23 stay silent, each costing one read limit. The rest send a
                // blank line.
                if (i < 24) {
                    EXPECT_EQ(client->read_all(5s), REPLY_WITHOUT_CODE) << i;
                    ++answered;
                    continue;
                }
                request = "\r\n";
                break;
        }
        client->send(request);
        client->end_sending();
        if (expect_reply) {
            EXPECT_EQ(client->read_all(5s), REPLY_WITHOUT_CODE) << i;
            ++answered;
        }
    }
    // None of the junk may mark a hand-off or navigate, so the valid code after it is the one that
    // finishes.
    EXPECT_GT(answered, 700);
    EXPECT_FALSE(st.login_handed_off.get());
    EXPECT_TRUE(app->fake().window("main")->navigations.empty());

    EXPECT_EQ(exchange(running->port, "GET /?code=valid HTTP/1.1\r\n\r\n"), REPLY_WITH_CODE);
    running->join();
    EXPECT_EQ(app->fake().window("main")->navigations,
              std::vector<std::string>{FINISH + "?code=valid&verifier=" + VERIFIER});
    EXPECT_FALSE(st.login_url.get());
    // Every junk connection, the dropped megabyte ones included, must be closed by now.
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST(LoginListener, ASecondCodeFindsTheListenerGone) {
    auto app = started_app();
    auto running = run_listener(app->fake());
    auto [first, e1] = Client::connect(running->port);
    // The first code ends the listener, so this connection, queued by the system, is closed with
    // no reply, and a third connect is refused.
    auto [second, e2] = Client::connect(running->port);  // waits in the backlog
    ASSERT_TRUE(first && second);
    first->send("GET /?code=one HTTP/1.1\r\n\r\n");
    EXPECT_EQ(first->read_all(), REPLY_WITH_CODE);
    running->join();
    second->send("GET /?code=two HTTP/1.1\r\n\r\n");
    EXPECT_EQ(second->read_all(), "");
    EXPECT_EQ(exchange(running->port, "GET /?code=three HTTP/1.1\r\n\r\n"),
              "connect failed: " + std::to_string(ECONNREFUSED));
    EXPECT_EQ(app->fake().window("main")->navigations,
              std::vector<std::string>{FINISH + "?code=one&verifier=" + VERIFIER});
}

TEST(LoginListener, EndsByItsDeadlineEvenWithASilentClient) {
    auto app = started_app();
    RealTimeApp real(app->fake());
    St& st = app->fake().state<St>();
    st.login_url.set(LOGIN_URL);
    ListenerBounds bounds;
    // The listen limit cuts the wait short, so the silent client gets the reply without a code at
    // the deadline.
    bounds.listen_limit = 1s;  // the read limit (3 s) reaches past it
    const int descriptors = open_descriptors();
    const auto started = std::chrono::steady_clock::now();
    auto running = run_listener(real, bounds);
    auto [silent, error] = Client::connect(running->port);
    ASSERT_TRUE(silent) << error;
    running->join();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 2s);  // well short of the 3 s read limit
    EXPECT_EQ(silent->read_all(1s), REPLY_WITHOUT_CODE);
    EXPECT_FALSE(st.login_url.get());
    EXPECT_FALSE(st.login_handed_off.get());
    EXPECT_EQ(connect_error(running->port), ECONNREFUSED);
    silent->close();
    EXPECT_EQ(open_descriptors(), descriptors);
}

// With the fake clock, polls 200 ms apart put passes at 12.0 s and 12.2 s. Only a pass strictly
// after 12 s notices, and a deadline of exactly 12.2 s ends before that pass runs. One nanosecond
// more lets it run and send the single notice, which also adds NO_CODE_NOTICE_LOG to the log.
TEST(LoginListener, NoticeOnceAtTheFirstPassAfterTwelveSeconds) {
    struct Case {
        const char* name;
        std::chrono::nanoseconds limit;
        int notices;
    };
    const Case cases[] = {
        {"ends at 12 s", 12s, 0},
        {"the pass at exactly 12 s is not after it", 12s + 1ns, 0},
        {"ends at 12.2 s", 12200ms, 0},
        {"the pass at 12.2 s is", 12200ms + 1ns, 1},
        {"the whole wait, once", LOGIN_LISTEN_LIMIT, 1},
    };
    for (const auto& c : cases) {
        auto app = started_app();
        // The log goes to the app's data folder, so each case reads its own login.log.
        testing::TempFolder data;
        app->fake().data_dir = data.path();
        ListenerBounds bounds;
        bounds.listen_limit = c.limit;
        run_listener_here(app->fake(), bounds);
        EXPECT_EQ(login_dialog_calls(*app->fake().window("main")), c.notices) << c.name;
        std::vector<std::string> lines = {OPENED_LINE};
        if (c.notices) lines.push_back(NO_CODE_NOTICE_LOG);
        EXPECT_EQ(testing::login_log_texts(data.path()), lines) << c.name;
        EXPECT_EQ(app->fake().opener_.launched_urls, std::vector<std::string>{LOGIN_URL}) << c.name;
    }
}

// A 1100 ms limit gives five full 200 ms polls up to 1000 ms. The last pause is shortened to 100
// ms so that it ends at the deadline rather than past it.
TEST(LoginListener, PausesAreTheAcceptPollAndTheLastEndsAtTheDeadline) {
    auto app = started_app();
    ListenerBounds bounds;
    bounds.listen_limit = 1100ms;
    run_listener_here(app->fake(), bounds);
    const std::vector<std::chrono::nanoseconds> pauses = {200ms, 200ms, 200ms, 200ms, 200ms, 100ms};
    EXPECT_EQ(app->fake().clock_.sleeps(), pauses);
}

TEST(LoginListener, FailedOpeningTellsThePageAtOnceAndNeverAgain) {
    auto app = started_app();
    testing::TempFolder data;
    auto& fake = app->fake();
    fake.data_dir = data.path();
    // Every opening ends with exit status 1, and that ExitStatus text appears inside the logged
    // error.
    testing::fail_every_opening(fake, ws::ExitStatus{1, {}});
    St& st = fake.state<St>();
    st.login_url.set(LOGIN_URL);
    run_listener_here(fake, ListenerBounds{});
    // The page hears of the failure once, at once, and the notice after twelve seconds is not sent
    // again.
    EXPECT_EQ(login_dialog_calls(*fake.window("main")), 1);
    const auto lines = testing::login_log_texts(data.path());
    ASSERT_EQ(lines.size(), 1u) << "no notice after a failed opening, nothing at the deadline";
    EXPECT_EQ(lines[0],
              "열기 https://www.yeltos.kr/auth/google/start Err(\"GIO 실패 · xdg-open 끝 exit status: 1 "
              "· opener open failed\")");
    EXPECT_FALSE(st.login_url.get());
}

// The code's own text, the verifier, any '?' and "v=" must all be absent from the whole file, not
// just from the parsed lines.
TEST(LoginListener, LogTellsOpeningAndCodeWithoutSecrets) {
    auto app = started_app();
    testing::TempFolder data;
    app->fake().data_dir = data.path();
    auto running = run_listener(app->fake());
    EXPECT_EQ(exchange(running->port, "GET /?code=s3cret%2Bcode HTTP/1.1\r\n\r\n"), REPLY_WITH_CODE);
    running->join();
    const auto lines = testing::login_log_texts(data.path());
    EXPECT_EQ(lines, (std::vector<std::string>{OPENED_LINE, CODE_RECEIVED_LOG}));
    std::ifstream in(data.path() / "login.log");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const std::string& secret : {std::string("s3cret"), VERIFIER, std::string("?"),
                                     std::string("v=")}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
}

// No client connects, so the listener ends on its own at 700 ms real time and then refuses
// connects.
TEST(LoginListener, QuietUntilTheDeadlineThenGone) {
    auto app = started_app();
    RealTimeApp real(app->fake());
    ListenerBounds bounds;
    bounds.listen_limit = 700ms;
    const auto started = std::chrono::steady_clock::now();
    auto running = run_listener(real, bounds);
    running->join();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 700ms);
    EXPECT_LT(took, 1500ms);
    EXPECT_EQ(connect_error(running->port), ECONNREFUSED);
    EXPECT_TRUE(app->fake().window("main")->navigations.empty());
}

// How long the browser's request may take from its connect to the reply's
// last byte while others hold the port.
constexpr auto CODE_WITHIN = 1s;
// The crowd is connected this long before the browser comes back.
constexpr auto CODE_AFTER = 1s;
// Each loopback connection holds a descriptor at both ends in this process. The limit below, 2 *
// (1000 + 100) + 256 = 2456, covers a thousand idle and a hundred slow connections with room to
// spare.
constexpr int CROWD = 1000;

// took runs from before the connect, so a slow connect counts against CODE_WITHIN.
struct TimedReply {
    std::string reply;
    std::chrono::nanoseconds took;
};

// Connections the system has set up on the port but the listener has not
// taken yet (the listening socket's accept queue, as /proc/net/tcp tells
// it); -1 when the port has no listening socket there.
int accept_queue_length(uint16_t port) {
    // Only the IPv4 table is read. Ports and states are hex, and 0x0A marks a listening socket,
    // whose receive-queue column is its accept queue.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    constexpr unsigned LISTENING = 0x0A;
    while (std::getline(table, line)) {
        unsigned local_port = 0, state = 0, tx_queue = 0, rx_queue = 0;
        // Skips the slot and the local address, then reads the local port, skips the remote end,
        // and reads the state and both queue counts. A row with fewer than 4 fields is passed
        // over.
        if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%*x %x %x:%x", &local_port, &state,
                        &tx_queue, &rx_queue) == 4 &&
            local_port == port && state == LISTENING) {
            return static_cast<int>(rx_queue);
        }
    }
    return -1;
}

// Waits until the listener has taken every connection the system holds for
// it. While that queue is full the system drops a new connect and the peer
// sends it again only a second later, which no listener can shorten.
bool wait_queue_taken(uint16_t port, std::chrono::milliseconds limit) {
    // A port with no listening socket gives -1, which also keeps this waiting until the limit.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (accept_queue_length(port) != 0) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The browser coming back with a code: from its connect to the reply's end,
// given up after CODE_WITHIN and a little.
TimedReply browser_comes_back(uint16_t port, std::string_view request) {
    const auto started = std::chrono::steady_clock::now();
    // Allows twice CODE_WITHIN, so a slow connect or reply shows up as a late time rather than a
    // hang. A failed connect reports the full 2 s, which fails the EXPECT_LT.
    auto [client, error] = Client::connect_within(port, 2 * CODE_WITHIN);
    if (!client) return {"connect failed: " + std::to_string(error), 2 * CODE_WITHIN};
    client->send(request);
    std::string reply = client->read_all(2 * CODE_WITHIN);
    return {std::move(reply), std::chrono::steady_clock::now() - started};
}

TEST(LoginListener, ACodeGetsThroughWithinASecondWhileOthersHoldThePort) {
    struct Case {
        const char* name;
        int idle;  // connected and silent
        int slow;  // sending a request line one byte at a time
        std::chrono::milliseconds slow_interval;
    };
    // The third case runs twice LOGIN_CONNECTIONS_MAX slow senders at one byte per 100 ms, more
    // than the listener holds at once, so the code gets through only if older connections give
    // way.
    const Case cases[] = {
        {"a thousand idle connections", CROWD, 0, 0ms},
        {"ten that send a byte a second", 0, 10, 1000ms},
        {"more slow senders than the listener serves at once", 0,
         static_cast<int>(2 * LOGIN_CONNECTIONS_MAX), 100ms},
        {"a thousand idle and a hundred slow", CROWD, 100, 100ms},
    };
    testing::DescriptorLimit limit(2 * (CROWD + 100) + 256);
    ASSERT_TRUE(limit.raised()) << "the hard limit on open descriptors (" << limit.hard()
                                << ") is too low for a thousand loopback connections";
    for (const auto& c : cases) {
        auto app = started_app();
        RealTimeApp real(app->fake());
        St& st = app->fake().state<St>();
        st.login_url.set(LOGIN_URL);
        ListenerBounds bounds;
        // The deadline only stops a listener that never lets the code through; a passing case ends
        // as soon as the code arrives.
        bounds.listen_limit = 20s;  // ends a listener that never lets the code through
        const int descriptors = open_descriptors();
        auto running = run_listener(real, bounds);
        {
            Crowd crowd(running->port, c.idle);
            testing::SlowSenders slow(running->port, c.slow, "GET /?code=slow HTTP/1.1\r\n",
                                      c.slow_interval);
            std::this_thread::sleep_for(CODE_AFTER);
            EXPECT_TRUE(crowd.wait_settled(10s) && slow.wait_settled(10s)) << c.name;
            // Waiting for an empty accept queue keeps the system's one-second connect retry out of
            // the measured time.
            EXPECT_TRUE(wait_queue_taken(running->port, 10s)) << c.name;
            const TimedReply got =
                browser_comes_back(running->port, "GET /?code=real HTTP/1.1\r\n\r\n");
            EXPECT_EQ(got.reply, REPLY_WITH_CODE) << c.name;
            EXPECT_LT(got.took, CODE_WITHIN) << c.name;
            // Joined while the crowd is still connected: the code ends the listener whatever other
            // connections it holds.
            running->join();
        }
        EXPECT_EQ(app->fake().window("main")->navigations,
                  std::vector<std::string>{FINISH + "?code=real&verifier=" + VERIFIER})
            << c.name;
        EXPECT_TRUE(st.login_handed_off.get()) << c.name;
        EXPECT_FALSE(st.login_url.get()) << c.name;
        EXPECT_EQ(open_descriptors(), descriptors) << c.name;
    }
}

TEST(LoginListener, NoticeAndDeadlineKeepTheirTimesWhileOthersHoldThePort) {
    testing::DescriptorLimit limit(2 * (CROWD + 100) + 256);
    ASSERT_TRUE(limit.raised()) << "hard limit " << limit.hard();
    auto app = started_app();
    RealTimeApp real(app->fake());
    testing::TempFolder data;
    app->fake().data_dir = data.path();
    St& st = app->fake().state<St>();
    st.login_url.set(LOGIN_URL);
    ListenerBounds bounds;
    // The notice at 300 ms and the deadline at 1 s must both keep their times with 1100
    // connections on the port.
    bounds.notice_after = 300ms;
    bounds.listen_limit = 1s;
    const int descriptors = open_descriptors();
    const auto started = std::chrono::steady_clock::now();
    auto running = run_listener(real, bounds);
    {
        Crowd crowd(running->port, CROWD);
        testing::SlowSenders slow(running->port, 100, "GET /?code=slow HTTP/1.1\r\n", 100ms);
        running->join();
    }
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 1500ms);
    EXPECT_EQ(login_dialog_calls(*app->fake().window("main")), 1);
    EXPECT_EQ(testing::login_log_texts(data.path()),
              (std::vector<std::string>{OPENED_LINE, NO_CODE_NOTICE_LOG}));
    EXPECT_FALSE(st.login_url.get());
    EXPECT_FALSE(st.login_handed_off.get());
    EXPECT_EQ(connect_error(running->port), ECONNREFUSED);
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST(LoginListener, AnswersWhicheverRequestLineIsWholeFirst) {
    auto app = started_app();
    auto running = run_listener(app->fake());
    auto [early, e1] = Client::connect(running->port);
    ASSERT_TRUE(early) << e1;
    // The early client's half line must not hold up the late client's whole one. Each request is
    // answered when its own line completes, and the early code "ea"+"rly" finishes.
    early->send("GET /?code=ea");  // half a line, the rest later
    auto [late, e2] = Client::connect(running->port);
    ASSERT_TRUE(late) << e2;
    late->send("GET /favicon.ico HTTP/1.1\r\n\r\n");
    EXPECT_EQ(late->read_all(CODE_WITHIN), REPLY_WITHOUT_CODE);
    early->send("rly HTTP/1.1\r\n\r\n");
    EXPECT_EQ(early->read_all(CODE_WITHIN), REPLY_WITH_CODE);
    running->join();
    EXPECT_EQ(app->fake().window("main")->navigations,
              std::vector<std::string>{FINISH + "?code=early&verifier=" + VERIFIER});
}

TEST(LoginListener, HoldsABoundedNumberOfConnectionsAndDropsTheOldest) {
    auto app = started_app();
    St& st = app->fake().state<St>();
    auto running = run_listener(app->fake());
    // count = LOGIN_CONNECTIONS_MAX + 40, so 40 connections go over the cap.
    const int count = static_cast<int>(LOGIN_CONNECTIONS_MAX) + 40;
    std::vector<Client> clients;
    for (int i = 0; i < count; ++i) {
        auto [client, error] = Client::connect(running->port);
        ASSERT_TRUE(client) << i << " " << error;
        clients.push_back(std::move(*client));
    }
    // Well within the read limit: what is closed by now was dropped, not answered.
    std::this_thread::sleep_for(300ms);
    std::vector<bool> dropped;
    for (auto& client : clients) dropped.push_back(client.closed_without_data());
    const std::vector<bool> expected = [&] {
        std::vector<bool> v(static_cast<std::size_t>(count), false);
        // The first 40 connections, the oldest, are expected to be dropped without a reply, and
        // the newest LOGIN_CONNECTIONS_MAX are expected to stay open.
        std::fill_n(v.begin(), count - static_cast<int>(LOGIN_CONNECTIONS_MAX), true);
        return v;
    }();
    EXPECT_EQ(dropped, expected);
    // Closing every held connection leaves room for a code that still finishes.
    clients.clear();
    EXPECT_EQ(exchange(running->port, "GET /?code=abc HTTP/1.1\r\n\r\n"), REPLY_WITH_CODE);
    running->join();
    EXPECT_TRUE(st.login_handed_off.get());
}

TEST(LoginListener, ManyCodesAtOnceFinishTheLoginOnce) {
    auto app = started_app();
    auto running = run_listener(app->fake());
    std::vector<Client> clients;
    for (int i = 0; i < 10; ++i) {
        auto [client, error] = Client::connect(running->port);
        ASSERT_TRUE(client) << i << " " << error;
        clients.push_back(std::move(*client));
    }
    // Ten codes arrive together. Only the first the listener handles is answered with a code; the
    // listener ends, and the others read nothing.
    for (int i = 0; i < 10; ++i) {
        clients[static_cast<std::size_t>(i)].send("GET /?code=c" + std::to_string(i) +
                                                  " HTTP/1.1\r\n\r\n");
    }
    int finished = 0;
    for (auto& client : clients) {
        const std::string reply = client.read_all(5s);
        EXPECT_TRUE(reply.empty() || reply == REPLY_WITH_CODE) << reply;
        finished += reply == REPLY_WITH_CODE;
    }
    running->join();
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(app->fake().window("main")->navigations.size(), 1u);
}

TEST(LoginListener, SignalsCutNeitherTheRequestLineNorTheCloseAfterTheReply) {
    struct Case {
        const char* name;
        std::string line;
        std::optional<std::string> code;
    };
    const Case cases[] = {
        {"a code", "GET /?code=sig HTTP/1.1\r\n", "sig"},
        {"no code", "GET /favicon.ico HTTP/1.1\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        auto app = started_app();
        St& st = app->fake().state<St>();
        auto running = run_listener(app->fake());
        {
            // Signals rain on the listener thread while the line arrives four bytes at a time, 10
            // ms apart. Interrupted reads must resume rather than drop the line.
            testing::SignalRain rain(running->thread.native_handle());
            auto [client, error] = Client::connect(running->port);
            ASSERT_TRUE(client) << c.name << " " << error;
            for (std::size_t at = 0; at < c.line.size(); at += 4) {
                client->send(c.line.substr(at, 4));
                std::this_thread::sleep_for(10ms);
            }
            EXPECT_EQ(client->read_all(5s), c.code ? REPLY_WITH_CODE : REPLY_WITHOUT_CODE)
                << c.name;
            // The browser's headers still come after the reply; the listener
            // reads them away instead of resetting the connection.
            for (int i = 0; i < 5; ++i) {
                std::this_thread::sleep_for(20ms);
                EXPECT_TRUE(client->send("X-Header-" + std::to_string(i) + ": x\r\n"))
                    << c.name << " " << i;
            }
            client->end_sending();
            // More than 50 signals must have landed during the exchange, or the test would not
            // have tested interruption.
            EXPECT_GT(rain.sent(), 50) << c.name;
        }
        // The listener goes on after a request without a code, and takes a later one.
        if (!st.login_handed_off.get()) {
            EXPECT_EQ(exchange(running->port, "GET /?code=later HTTP/1.1\r\n\r\n"), REPLY_WITH_CODE)
                << c.name;
        }
        running->join();
        EXPECT_EQ(app->fake().window("main")->navigations,
                  std::vector<std::string>{FINISH + "?code=" + c.code.value_or("later") +
                                           "&verifier=" + VERIFIER})
            << c.name;
    }
}

TEST(LoginRequestLine, GatheredFromTheReadsAsTheyCome) {
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::size_t line_max;
        bool whole;
        std::string line;
    };
    // A line counts with its line feed and may have at most line_max bytes. With a bound of 8,
    // "abcdefg\n" is whole and kept. Reaching the bound without a line feed makes the reader whole
    // with an empty line, so the line is refused. Bytes after the first line feed are never taken.
    const Case cases[] = {
        {"one read with headers",
         {"GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
         8192,
         true,
         "GET / HTTP/1.1\r\n"},
        {"a byte at a time", {"G", "E", "T", " ", "/", "\r", "\n", "H"}, 8192, true, "GET /\r\n"},
        {"nothing yet", {}, 8192, false, ""},
        {"half a line", {"GET /?co", "de=x"}, 8192, false, "GET /?code=x"},
        {"the line feed alone in a later read", {"GET /", "\n"}, 8192, true, "GET /\n"},
        {"an empty read changes nothing", {"GET", "", " /\n"}, 8192, true, "GET /\n"},
        {"reads after the line are not taken", {"A\n", "B\n"}, 8192, true, "A\n"},
        {"the longest line", {"abcdefg\n"}, 8, true, "abcdefg\n"},
        {"one byte longer, with its line feed", {"abcdefgh\n"}, 8, true, ""},
        {"as long as the bound, no line feed yet", {"abcd", "efgh"}, 8, true, ""},
        {"one short of the bound", {"abcdefg"}, 8, false, "abcdefg"},
    };
    for (const auto& c : cases) {
        RequestLineReader reader(c.line_max);
        for (const auto& read : c.reads) reader.add(read);
        EXPECT_EQ(reader.whole(), c.whole) << c.name;
        EXPECT_EQ(reader.line(), c.line) << c.name;
    }
}

}  // namespace
}  // namespace yelt
