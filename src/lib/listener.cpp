#include "src/lib/listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "src/lib/app_origin.h"
#include "src/lib/login.h"
#include "src/lib/login_log.h"
#include "src/lib/open_outside.h"
#include "src/lib/startup.h"
#include "src/lib/state.h"
#include "src/url/url.h"

namespace yelt {

void OwnedFd::reset(int fd) {
    if (fd_ >= 0) (void)::close(fd_);  // nothing was written through it that a close could lose
    fd_ = fd;
}

namespace {

using Instant = std::chrono::steady_clock::time_point;
using std::chrono::nanoseconds;

constexpr std::string_view CODE_KEY = "code";
constexpr std::string_view TARGET_BASE = "http://127.0.0.1";

constexpr std::string_view PAGE_START =
    "<!doctype html><meta charset=utf-8><title>yeltOS™</title><body style=\"font:16px "
    "-apple-system,Segoe UI,sans-serif;padding:48px;text-align:center;color:#16181D\"><h2>";
constexpr std::string_view PAGE_MIDDLE = "</h2><p style=\"color:#5B606B\">";
constexpr std::string_view PAGE_END = "</p></body>";
constexpr std::string_view DONE_TITLE = "로그인했습니다";
constexpr std::string_view DONE_TEXT = "이 창은 닫고 yeltOS™ 앱으로 돌아가세요.";
constexpr std::string_view FAILED_TITLE = "로그인을 마치지 못했습니다";
constexpr std::string_view FAILED_TEXT = "yeltOS™ 앱에서 다시 눌러 주세요.";

// ----- the request line -----

// Decodes the code point at text[i] and moves i past it; false (i unchanged)
// when the bytes there are not well-formed UTF-8.
bool next_code_point(std::string_view text, std::size_t& i, char32_t& cp) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t len;
    char32_t min;
    if (lead < 0x80) {
        cp = lead;
        ++i;
        return true;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2, cp = lead & 0x1F, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3, cp = lead & 0x0F, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        return false;
    }
    if (text.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
    return true;
}

// Unicode's White_Space property.
bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

// The pieces of the line between runs of white space; empty for a line that
// is not UTF-8.
std::vector<std::string_view> split_white_space(std::string_view line) {
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    std::size_t start = std::string_view::npos;
    while (i < line.size()) {
        const std::size_t at = i;
        char32_t cp;
        if (!next_code_point(line, i, cp)) return {};
        if (is_white_space(cp)) {
            if (start != std::string_view::npos) pieces.push_back(line.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos) pieces.push_back(line.substr(start));
    return pieces;
}

// ----- waiting on sockets -----

// A poll() time-out for what is left, rounded up so that a short rest never
// turns into a busy loop.
int poll_ms(nanoseconds left) {
    if (left <= nanoseconds::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<int64_t>(ms, 60'000));
}

// Waits until the descriptor is ready for `events` or `left` has passed;
// false when it is not ready by then or the wait failed.
bool wait_ready(int fd, short events, nanoseconds left) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, poll_ms(left));
    return r > 0;
}

enum class LineEnd { LineFeed, PeerClosed, ReadFailed, TimedOut, TooLong };

struct RequestLine {
    std::string bytes;  // up to and including the first line feed
    LineEnd end = LineEnd::LineFeed;
};

// Reads until the first line feed, the peer's end, a failed read, the
// connection's time limit or the thread's deadline, whichever comes first.
// What was read before a failure or a time-out is the line.
RequestLine read_request_line(int fd, ws::Clock& clock, Instant deadline,
                              const ListenerBounds& bounds) {
    const Instant until = std::min(clock.monotonic() + bounds.read_limit, deadline);
    RequestLine line;
    char buffer[LOGIN_READ_BUFFER];
    for (;;) {
        const nanoseconds left = until - clock.monotonic();
        if (left <= nanoseconds::zero() || !wait_ready(fd, POLLIN, left)) {
            line.end = LineEnd::TimedOut;
            return line;
        }
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            line.end = LineEnd::ReadFailed;
            return line;
        }
        if (got == 0) {
            line.end = LineEnd::PeerClosed;
            return line;
        }
        const std::size_t searched = line.bytes.size();
        line.bytes.append(buffer, static_cast<std::size_t>(got));
        const std::size_t feed = line.bytes.find('\n', searched);
        if (feed != std::string::npos) line.bytes.resize(feed + 1);
        if (line.bytes.size() > bounds.line_max ||
            (feed == std::string::npos && line.bytes.size() >= bounds.line_max)) {
            return {{}, LineEnd::TooLong};
        }
        if (feed != std::string::npos) return line;
    }
}

// Writes the whole reply unless the peer has gone or stops reading; either
// is dropped, the reply being a courtesy to the browser and nothing more.
void send_reply(int fd, std::string_view bytes, nanoseconds limit) {
    const Instant until = std::chrono::steady_clock::now() + limit;
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) &&
                wait_ready(fd, POLLOUT, until - std::chrono::steady_clock::now())) {
                continue;
            }
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// Ends our side first and reads away what the client still sends, so that
// the close does not reset the connection (and lose the reply) while request
// headers are still unread; bounded in time and bytes.
void close_after_reply(OwnedFd connection, nanoseconds limit) {
    (void)::shutdown(connection.get(), SHUT_WR);  // a peer that has gone is no matter here
    const Instant until = std::chrono::steady_clock::now() + limit;
    std::size_t drained = 0;
    char buffer[LOGIN_READ_BUFFER];
    while (drained < LINGER_BYTES_MAX &&
           wait_ready(connection.get(), POLLIN, until - std::chrono::steady_clock::now())) {
        const ssize_t got = ::recv(connection.get(), buffer, sizeof buffer, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (got <= 0) break;
        drained += static_cast<std::size_t>(got);
    }
}

// The pause after an accept that found nobody. A connection that arrives
// meanwhile ends it, so a browser's answer is taken at once; after any other
// failure (out of descriptors, say) the full pause is kept, since the socket
// would stay ready and the loop would spin. Answers whether a connection may
// be waiting now: false only when the wait saw nobody arrive.
bool pause_for_connection(int listener, bool nobody_waiting, ws::Clock& clock, Instant deadline,
                          const ListenerBounds& bounds) {
    const nanoseconds pause = std::min<nanoseconds>(bounds.accept_poll, deadline - clock.monotonic());
    if (pause <= nanoseconds::zero()) return true;
    if (bounds.wake_on_connection && nobody_waiting) {
        pollfd p{listener, POLLIN, 0};
        return ::poll(&p, 1, poll_ms(pause)) != 0;  // ready, or interrupted: accept finds out
    }
    clock.sleep_for(pause);
    return true;
}

void set_non_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    // start_login opens the socket non-blocking already; this only makes sure.
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Hands the code and the verifier to the hosted application through the
// main window, if there is one.
void finish_in_main_window(ws::App& app, const std::string& code, const std::string& verifier) {
    append_login_log(app, CODE_RECEIVED_LOG);
    // Before the navigation, so that the page-load hook finds it when the
    // finish page has loaded.
    app.state<St>().login_handed_off.set(true);
    auto window = app.get_window(MAIN_LABEL);
    auto finish = finish_address(app_origin(), code, verifier);
    if (!window || !finish) return;
    (void)window->eval(REMOVE_LOGIN_DIALOG_SCRIPT);  // a page without the dialog is fine
    (void)window->navigate(*finish);                 // a failed navigation leaves the page as it was
    focus_main_window(app);
}

}  // namespace

std::optional<std::string> code_in_request_line(std::string_view line) {
    const auto pieces = split_white_space(line);
    if (pieces.size() < 2) return std::nullopt;
    std::string address(TARGET_BASE);
    address += pieces[1];
    const auto parsed = url::parse(address);
    if (!parsed || !parsed->query()) return std::nullopt;
    for (auto& [key, value] : url::form_urlencoded_parse(*parsed->query())) {
        if (key != CODE_KEY) continue;
        if (value.empty()) return std::nullopt;
        return std::move(value);
    }
    return std::nullopt;
}

std::string login_reply(bool with_code) {
    std::string page(PAGE_START);
    page += with_code ? DONE_TITLE : FAILED_TITLE;
    page += PAGE_MIDDLE;
    page += with_code ? DONE_TEXT : FAILED_TEXT;
    page += PAGE_END;
    std::string reply = with_code ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 400 OK\r\n";
    reply += "content-type: text/html; charset=utf-8\r\n";
    reply += "content-length: " + std::to_string(page.size()) + "\r\n";
    reply += "connection: close\r\n\r\n";
    reply += page;
    return reply;
}

std::optional<std::string> finish_address(std::string_view origin, std::string_view code,
                                          std::string_view verifier) {
    const auto base = url::parse(origin);
    if (!base) return std::nullopt;
    auto finish = url::parse(FINISH_PATH, &*base);
    if (!finish) return std::nullopt;
    finish->set_query(url::form_urlencoded_serialize(
        {{std::string(CODE_KEY), std::string(code)}, {"verifier", std::string(verifier)}}));
    finish->set_fragment(std::nullopt);
    return finish->href();
}

void run_login_listener(ListenerHandover handover, const ListenerBounds& bounds) {
    ws::App& app = *handover.app;
    ws::Clock& clock = app.clock();
    const int listener = handover.socket.get();

    const OpenOutcome outcome = open_url_outside(app, handover.login_url);
    append_login_log(app, std::string(OPENED_LOG) + log_safe_url(handover.login_url) + " " +
                              outcome_debug_text(outcome));
    bool told = !outcome.ok;
    if (told) tell_page_login_url(app, handover.login_url);
    set_non_blocking(listener);

    const Instant start = clock.monotonic();
    const Instant deadline = start + bounds.listen_limit;
    // After a wait that saw nobody arrive, an accept would find nobody too;
    // skipping it halves the work of every quiet pass.
    bool may_be_waiting = true;
    for (;;) {
        const Instant now = clock.monotonic();
        if (now >= deadline) break;
        if (!told && now - start > bounds.notice_after) {
            append_login_log(app, NO_CODE_NOTICE_LOG);
            tell_page_login_url(app, handover.login_url);
            told = true;
        }
        if (!may_be_waiting) {
            may_be_waiting = pause_for_connection(listener, true, clock, deadline, bounds);
            continue;
        }
        const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (accepted < 0) {
            if (errno == EINTR) continue;
            may_be_waiting = pause_for_connection(
                listener, errno == EAGAIN || errno == EWOULDBLOCK, clock, deadline, bounds);
            continue;
        }
        OwnedFd connection(accepted);
        const RequestLine line = read_request_line(accepted, clock, deadline, bounds);
        const auto code = code_in_request_line(line.bytes);
        send_reply(accepted, login_reply(code.has_value()),
                   std::min<nanoseconds>(bounds.read_limit, deadline - clock.monotonic()));
        if (code) finish_in_main_window(app, *code, handover.verifier);
        close_after_reply(std::move(connection),
                          std::min<nanoseconds>(bounds.linger_limit, deadline - clock.monotonic()));
        if (code) break;
    }
    app.state<St>().login_url.set(std::nullopt);
    handover.socket.reset();
}

}  // namespace yelt
