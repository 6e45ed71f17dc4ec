// The loopback login listener: the thread that opens the login address in the
// browser, waits on 127.0.0.1 for the request that carries the login code,
// answers it and sends the main window to the finish address.
//
// Any local process may connect, of any user: loopback does not tell them
// apart. What binds a code to this login is the challenge: the hosted
// application takes the code only together with the verifier whose SHA-256
// the login address carried, and the verifier leaves this process in the
// finish address alone. A stranger's code can at worst end this login early;
// the bounds below keep a stranger from holding the thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/base/fd.h"
#include "src/window_shell/window_shell.h"

namespace yelt {

// No connection is accepted after this, counted from the browser's opening.
inline constexpr std::chrono::seconds LOGIN_LISTEN_LIMIT{300};
// The page offers the continuation dialog once strictly more than this has
// passed without a code.
inline constexpr std::chrono::seconds LOGIN_NOTICE_AFTER{12};
// The longest pause between looks at the deadline and the notice while
// nobody connects.
inline constexpr std::chrono::milliseconds ACCEPT_POLL{200};
// One receive asks for at most this much.
inline constexpr std::size_t LOGIN_READ_BUFFER = 8192;
// One connection may take this long for its request line; a browser sends it
// at once, so only a stalled or hostile client ever meets the bound. Others
// are served meanwhile.
inline constexpr std::chrono::seconds REQUEST_READ_LIMIT{3};
// A request line longer than this (line feed included) is answered as one
// without a code; the codes identity providers hand out are far shorter.
inline constexpr std::size_t REQUEST_LINE_MAX = 8192;
// After the reply, what the client still sends is read and dropped for at
// most this long (and this much), so that closing never resets the
// connection before the browser has read the page.
inline constexpr std::chrono::milliseconds LINGER_LIMIT{500};
inline constexpr std::size_t LINGER_BYTES_MAX = 64 * 1024;
// At most this many connections are served at once; a new one beyond them
// pushes out the oldest, so that connections held open by another local
// process (or a browser's speculative ones) cannot keep the browser's request
// waiting, nor the thread's descriptors grow without bound.
inline constexpr std::size_t LOGIN_CONNECTIONS_MAX = 64;

inline constexpr const char* CODE_RECEIVED_LOG = "코드 받음 — 앱 창 마무리";
inline constexpr const char* NO_CODE_NOTICE_LOG = "12초 안에 코드 없음 — 이어 하기 안내";
inline constexpr const char* OPENED_LOG = "열기 ";
inline constexpr const char* REMOVE_LOGIN_DIALOG_SCRIPT =
    "document.getElementById('yelt-login')?.remove()";
inline constexpr const char* FINISH_PATH = "/auth/app/finish";

// The listener's time limits; tests shorten them.
struct ListenerBounds {
    std::chrono::nanoseconds listen_limit = LOGIN_LISTEN_LIMIT;
    std::chrono::nanoseconds notice_after = LOGIN_NOTICE_AFTER;
    std::chrono::nanoseconds accept_poll = ACCEPT_POLL;
    std::chrono::nanoseconds read_limit = REQUEST_READ_LIMIT;
    std::size_t line_max = REQUEST_LINE_MAX;
    std::chrono::nanoseconds linger_limit = LINGER_LIMIT;
    std::size_t connections_max = LOGIN_CONNECTIONS_MAX;
    // On: the pause is a wait on the sockets, which a connection or a byte
    // that arrives ends at once. Off: the pause is the application clock's
    // own sleep and the sockets are looked at after it, for a clock that a
    // test moves by hand.
    bool wake_on_connection = true;
};

// What the listener thread owns. The challenge stays behind: the thread needs
// only the verifier, which leaves the process in the finish address alone.
struct ListenerHandover {
    ws::App* app = nullptr;
    std::string login_url;
    std::string verifier;
    base::Fd socket;  // bound and listening on 127.0.0.1
};

// The thread's body: runs until a code has been handed to the main window or
// the deadline has passed, then empties `login_url` and closes the socket.
void run_login_listener(ListenerHandover handover, const ListenerBounds& bounds = {});

// Gathers a request line from what the reads of one connection deliver: the
// bytes up to and including the first line feed. A line that outgrows the
// bound is whole at once and empty, and so is answered as one without a code.
class RequestLineReader {
public:
    explicit RequestLineReader(std::size_t line_max = REQUEST_LINE_MAX) : line_max_(line_max) {}
    // Takes what one read delivered; answers whether the line is whole. Once
    // it is, nothing more is taken.
    bool add(std::string_view bytes);
    bool whole() const { return whole_; }
    // The line; before it is whole, what has come so far.
    const std::string& line() const { return line_; }

private:
    std::size_t line_max_;
    std::string line_;
    bool whole_ = false;
};

// The code in a request line: the value of the first "code" pair of the
// target's query. None when that value is empty, when there is no such pair,
// no target, a target that is no address, or a line that is not UTF-8.
std::optional<std::string> code_in_request_line(std::string_view line);

// The whole reply, head and page, to a request with or without a code.
std::string login_reply(bool with_code);

// origin + "/auth/app/finish?code=…&verifier=…"; none when the origin does
// not parse.
std::optional<std::string> finish_address(std::string_view origin, std::string_view code,
                                          std::string_view verifier);

}  // namespace yelt
