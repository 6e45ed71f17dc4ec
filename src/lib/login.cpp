/*
 * Begins a desktop login: it makes a random verifier, turns it into a SHA-256 challenge, opens a
 * listener on an OS-chosen loopback port and builds the login address carrying `app`, `port` and
 * the challenge. It then records that address as the pending login in the shared state and hands
 * the address, the verifier and the socket to a listener thread. While a login is pending, a new
 * start only reopens its address on a thread. If a thread cannot be started, or no randomness is
 * available, the process exits with a message.
 */
#include "src/lib/login.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "context/json_text.h"
#include "src/base/hex.h"
#include "src/lib/login_log.h"
#include "src/lib/startup.h"
#include "src/lib/state.h"

namespace yelt {

namespace {

// Flushes stderr by hand because std::_Exit skips stdio flushing, atexit handlers and destructors.
[[noreturn]] void stop_process(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(LOGIN_FATAL_EXIT);
}

// A thread that cannot start leaves a login half begun; the process stops
// rather than go on with a pending address nobody serves.
void start_or_stop(ws::App& app, const LoginRuntime& runtime, const char* name,
                   std::function<void()> body) {
    // A runtime that supplies start_thread replaces the app's named thread; tests can use it to
    // run the body their own way.
    const bool started = runtime.start_thread ? runtime.start_thread(std::move(body))
                                              : app.start_thread(name, std::move(body));
    if (!started) stop_process(THREAD_FAILED_TEXT);
}

}  // namespace

std::string login_challenge(std::string_view verifier) {
    // The library asks every user to call sodium_init() first. What it sets
    // up (the random source, faster versions of other primitives) plays no
    // part in SHA-256, so its answer does not matter here.
    [[maybe_unused]] static const int sodium_ready = sodium_init();
    std::array<uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(verifier.data()),
                       verifier.size());
    // The 32-byte digest becomes 64 lower-case hex characters.
    return base::hex_lower(digest);
}

// Skips every pair whose key is listed in LOGIN_DROPPED_KEYS, checking each duplicate key on its
// own. It returns the first kept pair and leaves `it` one past it, or returns none once `it`
// reaches `end`.
std::optional<std::pair<std::string, std::string>> next_kept_query_pair(
    url::QueryPairs::const_iterator& it, url::QueryPairs::const_iterator end) {
    for (; it != end; ++it) {
        const bool dropped = std::find(LOGIN_DROPPED_KEYS.begin(), LOGIN_DROPPED_KEYS.end(),
                                       it->first) != LOGIN_DROPPED_KEYS.end();
        // The post-increment makes the next call start after the pair just returned.
        if (!dropped) return *it++;
    }
    return std::nullopt;
}

std::optional<std::string> login_address(std::string_view start_url, uint16_t port,
                                         std::string_view challenge) {
    auto address = url::parse(start_url);
    if (!address) return std::nullopt;
    // A start address without a query parses as an empty one and gives no pairs.
    const url::QueryPairs pairs = url::form_urlencoded_parse(address->query().value_or(""));
    url::QueryPairs rebuilt;
    auto it = pairs.cbegin();
    while (auto kept = next_kept_query_pair(it, pairs.cend())) rebuilt.push_back(std::move(*kept));
    // These pairs go after the kept ones. For example, "?x=1" with port 5000 becomes
    // "?x=1&app=desktop&port=5000&v=" followed by the challenge, as long as x is not a dropped
    // key.
    rebuilt.emplace_back("app", "desktop");
    rebuilt.emplace_back("port", std::to_string(port));
    rebuilt.emplace_back("v", std::string(challenge));
    address->set_query(url::form_urlencoded_serialize(rebuilt));
    return address->href();
}

LoopbackListener open_loopback_listener() {
    LoopbackListener out;
    out.socket = base::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!out.socket) {
        out.error = errno;
        return out;
    }
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below.
    address.sin_port = 0;
    if (::setsockopt(out.socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(out.socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(out.socket.get(), LISTEN_BACKLOG) != 0) {
        out.error = errno;
        out.socket.reset();
        return out;
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    // If getsockname fails, `port` keeps its default while the socket stays open.
    if (::getsockname(out.socket.get(), reinterpret_cast<sockaddr*>(&bound), &length) == 0 &&
        bound.sin_family == AF_INET) {
        out.port = ntohs(bound.sin_port);
    }
    return out;
}

std::string outcome_debug_text(const OpenOutcome& outcome) {
    std::string out = outcome.ok ? "Ok(\"" : "Err(\"";
    for (const char ch : outcome.text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u{%x}", c);
                    out += escaped;
                } else {
                    out += ch;
                }
        }
    }
    out += "\")";
    return out;
}

void tell_page_login_url(ws::App& app, const std::string& url) {
    auto window = app.get_window(MAIN_LABEL);
    if (!window) return;
    // A page without the bridge, or one that is going away, simply shows nothing.
    (void)window->eval("window.__yeltLogin && window.__yeltLogin(" + ctx::json_quoted(url) + ")");
}

void reopen_login_url(ws::App& app, std::string url) {
    const OpenOutcome outcome = open_url_outside(app, url);
    append_login_log(app,
                     std::string(REOPENED_LOG) + log_safe_url(url) + " " + outcome_debug_text(outcome));
    if (!outcome.ok) tell_page_login_url(app, url);
}

void start_login(ws::App& app, std::string start_url) {
    start_login_with(app, std::move(start_url), LoginRuntime{});
}

void start_login_with(ws::App& app, std::string start_url, const LoginRuntime& runtime) {
    St& st = app.state<St>();
    // The pending address is moved into the reopen thread; the stored state keeps its own value.
    if (auto pending = st.login_url.get()) {
        // The pending login keeps its verifier, listener and address, even
        // when this start names another provider.
        start_or_stop(app, runtime, "yelt-reopen",
                      [&app, url = std::move(*pending)]() mutable { reopen_login_url(app, std::move(url)); });
        return;
    }

    const auto random = runtime.randomness();
    // stop_process does not return, so `random.value` is read only after a success.
    if (!random) {
        stop_process(std::string(RANDOM_FAILED_MESSAGE) + ": " + ws::os_error_text(random.error));
    }
    std::string verifier = base::hex_lower(random.value);
    const std::string challenge = login_challenge(verifier);

    LoopbackListener listener = open_loopback_listener();
    if (!listener.socket) {
        append_login_log(app, std::string(LISTENER_FAILED_LOG) + ws::os_error_text(listener.error));
        return;
    }
    auto address = login_address(start_url, listener.port, challenge);
    // The socket closes when `listener` goes out of scope here.
    if (!address) return;  // the listener closes with it; nothing to log

    // The address is set before the thread starts so that a second start sees this login as
    // pending; run_login_listener clears it when it ends.
    st.login_url.set(*address);
    ListenerHandover handover{&app, std::move(*address), std::move(verifier),
                              std::move(listener.socket)};
    start_or_stop(app, runtime, "yelt-login",
                  [handover = std::make_shared<ListenerHandover>(std::move(handover)),
                   bounds = runtime.bounds]() mutable {
                      run_login_listener(std::move(*handover), bounds);
                  });
}

}  // namespace yelt
