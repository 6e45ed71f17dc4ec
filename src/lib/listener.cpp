#include "src/lib/listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

#include "src/lib/app_origin.h"
#include "src/lib/login.h"
#include "src/lib/login_log.h"
#include "src/lib/open_outside.h"
#include "src/lib/startup.h"
#include "src/lib/state.h"
#include "src/url/url.h"

namespace yelt {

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

// The bounds on one connection's steps are counted in real time: they wait on
// real peers, whatever clock the login's own deadline and notice are read from.
using RealClock = std::chrono::steady_clock;

// A poll() time-out for what is left, rounded up so that a short rest never
// turns into a busy loop.
int poll_ms(nanoseconds left) {
    if (left <= nanoseconds::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<int64_t>(ms, 60'000));
}

// poll() until `until`; a signal that cuts the wait short does not end it.
// Answers poll's count of ready descriptors, 0 at the time-out, -1 when the
// wait itself failed.
int poll_until(pollfd* fds, nfds_t count, Instant until) {
    for (;;) {
        const int ready = ::poll(fds, count, poll_ms(until - RealClock::now()));
        if (ready >= 0 || errno != EINTR) return ready;
    }
}

// Whether the descriptor is ready for `events` before `until`.
bool wait_ready(int fd, short events, Instant until) {
    pollfd p{fd, events, 0};
    return poll_until(&p, 1, until) > 0;
}

// ----- one connection's steps, none of which waits -----

// One receive, fed to the line. Answers true when the line has ended: it is
// whole, the peer has ended its stream, or the read failed (what came before
// the failure is the line).
bool read_some(int fd, RequestLineReader& line) {
    char buffer[LOGIN_READ_BUFFER];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got > 0) return line.add({buffer, static_cast<std::size_t>(got)});
        if (got == 0) return true;
        if (errno == EINTR) continue;
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

enum class Sent { All, Partly, Failed };

// Sends what the connection takes now of `unsent`, and drops it from there.
Sent send_some(int fd, std::string& unsent) {
    while (!unsent.empty()) {
        const ssize_t sent = ::send(fd, unsent.data(), unsent.size(), MSG_NOSIGNAL);
        if (sent >= 0) {
            unsent.erase(0, static_cast<std::size_t>(sent));
        } else if (errno != EINTR) {
            return errno == EAGAIN || errno == EWOULDBLOCK ? Sent::Partly : Sent::Failed;
        }
    }
    return Sent::All;
}

// Reads away what the client still sends after the reply. Answers false when
// there is no more to wait for: the peer has ended, the read failed, or the
// bound on bytes is reached.
bool drain_some(int fd, std::size_t& drained) {
    char buffer[LOGIN_READ_BUFFER];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got > 0) {
            drained += static_cast<std::size_t>(got);
            return drained < LINGER_BYTES_MAX;
        }
        if (got < 0 && errno == EINTR) continue;
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// ----- the same steps, waited through, for the one connection with a code -----

// Writes the whole reply unless the peer has gone or stops reading; either
// is dropped, the reply being a courtesy to the browser and nothing more.
void send_reply(int fd, std::string bytes, Instant until) {
    while (send_some(fd, bytes) == Sent::Partly && wait_ready(fd, POLLOUT, until)) {
    }
}

// Ends our side first and reads away what the client still sends, so that
// the close does not reset the connection (and lose the reply) while request
// headers are still unread; bounded in time and bytes.
void close_after_reply(base::Fd connection, Instant until) {
    (void)::shutdown(connection.get(), SHUT_WR);  // a peer that has gone is no matter here
    std::size_t drained = 0;
    while (wait_ready(connection.get(), POLLIN, until) && drain_some(connection.get(), drained)) {
    }
}

// ----- the connections served at once -----

// A request line that has ended with a code, and the connection it came on.
struct CodeRequest {
    base::Fd connection;
    std::string code;
};

// The accepted connections, oldest first, each in one of three stages:
// reading its request line, sending the reply to a line without a code, and
// lingering after that reply. A line with a code leaves the set, for the
// caller to finish the login with.
class Connections {
public:
    explicit Connections(const ListenerBounds& bounds) : bounds_(bounds) {}

    // Waits until `until` for a connection on the listener (unless it is -1)
    // or for any of the set to be ready, and notes which are. Answers whether
    // the listener is. A wait that fails still rests until `until`, so that
    // the loop around it never spins.
    bool wait(int listener, Instant until) {
        fds_.clear();
        if (listener >= 0) fds_.push_back({listener, POLLIN, 0});
        for (const Connection& c : all_) {
            const short events = c.stage == Stage::Replying ? POLLOUT : POLLIN;
            fds_.push_back({c.fd.get(), events, 0});
        }
        if (poll_until(fds_.data(), fds_.size(), until) < 0) {
            std::this_thread::sleep_until(until);
            return false;
        }
        const std::size_t first = listener >= 0 ? 1 : 0;
        for (std::size_t i = 0; i < all_.size(); ++i) all_[i].ready = fds_[first + i].revents != 0;
        return listener >= 0 && fds_[0].revents != 0;
    }

    // The first moment at which a connection's stage runs out.
    std::optional<Instant> next_limit() const {
        std::optional<Instant> next;
        for (const Connection& c : all_) {
            if (!next || c.until < *next) next = c.until;
        }
        return next;
    }

    // Takes the connections waiting on the listener, at most half the bound
    // in one go, so that each one is read at least once before newer ones can
    // push it out. Answers false when an accept failed for another reason
    // than nobody waiting.
    bool accept_waiting(int listener) {
        const std::size_t most = std::max<std::size_t>(1, bounds_.connections_max / 2);
        for (std::size_t taken = 0; taken < most;) {
            const int accepted =
                ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (accepted < 0) {
                if (errno == EINTR) continue;
                return errno == EAGAIN || errno == EWOULDBLOCK;
            }
            if (all_.size() >= std::max<std::size_t>(1, bounds_.connections_max)) push_out_one();
            Connection& c = all_.emplace_back(base::Fd(accepted), bounds_.line_max);
            c.until = RealClock::now() + bounds_.read_limit;
            c.ready = true;  // a browser's request line is often there already
            ++taken;
        }
        return true;
    }

    // Takes one step on every connection that is ready or whose stage has
    // run out (every one when `ending`), in the order they came. Stops at the
    // first request line with a code and hands it over.
    std::optional<CodeRequest> serve(bool ending) {
        std::optional<CodeRequest> found;
        for (Connection& c : all_) {
            if (auto code = step(c, ending)) {
                found = CodeRequest{std::move(c.fd), std::move(*code)};
                break;
            }
        }
        std::erase_if(all_, [](const Connection& c) { return !c.fd; });
        return found;
    }

private:
    enum class Stage { Reading, Replying, Lingering };
    struct Connection {
        Connection(base::Fd accepted, std::size_t line_max)
            : fd(std::move(accepted)), line(line_max) {}
        base::Fd fd;  // empty once closed
        Stage stage = Stage::Reading;
        RequestLineReader line;
        std::string unsent;       // the reply's bytes still to go
        std::size_t drained = 0;  // bytes read away after the reply
        Instant until;            // when this stage runs out
        bool ready = false;       // the last wait found it ready
    };

    // One step of a connection; the code when its request line has ended
    // with one.
    std::optional<std::string> step(Connection& c, bool ending) {
        const bool ready = std::exchange(c.ready, false);
        const bool over = ending || RealClock::now() >= c.until;
        switch (c.stage) {
            case Stage::Reading: {
                if (!(ready && read_some(c.fd.get(), c.line)) && !over) break;
                // A line cut short by its time limit is what came before it.
                auto code = code_in_request_line(c.line.line());
                if (code) return code;
                c.unsent = login_reply(false);
                c.stage = Stage::Replying;
                c.until = RealClock::now() + bounds_.read_limit;
                go_on_replying(c, ending);
                break;
            }
            case Stage::Replying:
                if (ready) go_on_replying(c, ending);
                if (c.stage == Stage::Replying && over) c.fd.reset();  // the reply is dropped
                break;
            case Stage::Lingering:
                if (over || (ready && !drain_some(c.fd.get(), c.drained))) c.fd.reset();
                break;
        }
        return std::nullopt;
    }

    void go_on_replying(Connection& c, bool ending) {
        switch (send_some(c.fd.get(), c.unsent)) {
            case Sent::Partly:
                return;
            case Sent::Failed:
                c.fd.reset();
                return;  // the peer has gone
            case Sent::All:
                (void)::shutdown(c.fd.get(), SHUT_WR);  // a peer that has gone is no matter here
                if (ending) {
                    c.fd.reset();
                    return;
                }
                c.stage = Stage::Lingering;
                c.until = RealClock::now() + bounds_.linger_limit;
                return;
        }
    }

    // Makes room: a connection already answered goes first, else the oldest.
    void push_out_one() {
        auto it = std::find_if(all_.begin(), all_.end(),
                               [](const Connection& c) { return c.stage != Stage::Reading; });
        all_.erase(it != all_.end() ? it : all_.begin());
    }

    const ListenerBounds& bounds_;
    std::vector<Connection> all_;
    std::vector<pollfd> fds_;
};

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

bool RequestLineReader::add(std::string_view bytes) {
    if (whole_) return true;
    const std::size_t searched = line_.size();
    line_.append(bytes);
    const std::size_t feed = line_.find('\n', searched);
    if (feed != std::string::npos) line_.resize(feed + 1);
    // Without a line feed yet, a line as long as the bound can only grow past it.
    if (line_.size() > line_max_ || (feed == std::string::npos && line_.size() >= line_max_)) {
        line_.clear();
        whole_ = true;
    }
    if (feed != std::string::npos) whole_ = true;
    return whole_;
}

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
    Connections connections(bounds);
    // After an accept that failed for another reason than nobody waiting (out
    // of descriptors, say), the listener stays ready; it is left out of the
    // waits until this, so that the loop does not spin on it.
    Instant accept_again = RealClock::now();
    std::optional<CodeRequest> request;
    for (;;) {
        const Instant now = clock.monotonic();
        if (now >= deadline) break;
        if (!told && now - start > bounds.notice_after) {
            append_login_log(app, NO_CODE_NOTICE_LOG);
            tell_page_login_url(app, handover.login_url);
            told = true;
        }
        const nanoseconds pause = std::min<nanoseconds>(bounds.accept_poll, deadline - now);
        const int accepting = RealClock::now() >= accept_again ? listener : -1;
        bool arrived;
        if (bounds.wake_on_connection) {
            Instant until = RealClock::now() + pause;
            if (const auto limit = connections.next_limit()) until = std::min(until, *limit);
            arrived = connections.wait(accepting, until);
        } else {
            clock.sleep_for(pause);
            arrived = connections.wait(accepting, RealClock::now());
        }
        if (arrived && !connections.accept_waiting(listener)) {
            accept_again = RealClock::now() + bounds.accept_poll;
        }
        request = connections.serve(false);
        if (request) break;
    }
    // What is still being read at the deadline is answered by what has come.
    if (!request) {
        (void)connections.wait(-1, RealClock::now());  // a last look; no one is accepted now
        request = connections.serve(true);
    }
    if (request) {
        const int fd = request->connection.get();
        send_reply(fd, login_reply(true), RealClock::now() + bounds.read_limit);
        finish_in_main_window(app, request->code, handover.verifier);
        close_after_reply(std::move(request->connection), RealClock::now() + bounds.linger_limit);
    }
    app.state<St>().login_url.set(std::nullopt);
    handover.socket.reset();
}

}  // namespace yelt
