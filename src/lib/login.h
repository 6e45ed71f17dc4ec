// Login in the system browser: the login address with its challenge, and the
// loopback listener that takes the code back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/lib/listener.h"
#include "src/lib/open_outside.h"
#include "src/base/random.h"
#include "src/url/url.h"
#include "src/window_shell/window_shell.h"

namespace yelt {

// Query keys of the login start address that the shell writes itself; a pair
// with one of them (decoded, exact) is dropped before the shell's own.
inline constexpr std::array<std::string_view, 4> LOGIN_DROPPED_KEYS = {"v", "app", "port",
                                                                       "client"};

// The random bytes behind a login's verifier: the secret that only this
// shell and, at the finish, the hosted application ever see.
inline constexpr std::size_t VERIFIER_BYTES = 32;
inline constexpr const char* RANDOM_FAILED_MESSAGE = "임의값";
inline constexpr const char* LISTENER_FAILED_LOG = "받기 서버 못 염 ";
inline constexpr const char* REOPENED_LOG = "다시 열기 ";
inline constexpr const char* THREAD_FAILED_TEXT = "unable to start a login thread";
// The exit status of a process stopped by a failure it cannot go on from.
inline constexpr int LOGIN_FATAL_EXIT = 101;
inline constexpr int LISTEN_BACKLOG = 128;

// Starts a login in the system browser for a login start address; returns as
// soon as its thread runs, never waiting for the browser or the network.
void start_login(ws::App& app, std::string start_url);

// What start_login draws on beside the application: the listener's bounds,
// the random source and the way a detached thread starts. Tests replace them.
struct LoginRuntime {
    ListenerBounds bounds;
    std::function<base::OsResult<std::vector<uint8_t>>()> randomness = [] {
        return base::random_bytes(VERIFIER_BYTES);
    };
    // Runs the body on a new thread that nobody joins; false when the system
    // refused the thread. Empty: the application starts it (App::start_thread).
    std::function<bool(std::function<void()> body)> start_thread;
};
void start_login_with(ws::App& app, std::string start_url, const LoginRuntime& runtime);

// hex_lower of the SHA-256 digest of the verifier's characters.
std::string login_challenge(std::string_view verifier);

// Moves `it` past every pair whose key is one of LOGIN_DROPPED_KEYS and
// answers the next pair (moving past it too); none when the pairs run out.
std::optional<std::pair<std::string, std::string>> next_kept_query_pair(
    url::QueryPairs::const_iterator& it, url::QueryPairs::const_iterator end);

// The login start address with its query rebuilt: the kept pairs, then
// app=desktop, port and v. None when the address does not parse.
std::optional<std::string> login_address(std::string_view start_url, uint16_t port,
                                         std::string_view challenge);

// The loopback listener: IPv4, 127.0.0.1 on a port the system picks, address
// reuse, backlog 128, non-blocking and closed on exec, so that the browsers
// the login starts never hold it. On failure the error number.
struct LoopbackListener {
    base::Fd socket;
    uint16_t port = 0;  // 0 when the system could not say
    int error = 0;
};
LoopbackListener open_loopback_listener();

// An outcome as the login log writes it: Ok("…") or Err("…"), the text with
// quotation marks, backslashes and control characters escaped.
std::string outcome_debug_text(const OpenOutcome& outcome);

// Body of the short thread of a start while a login is pending.
void reopen_login_url(ws::App& app, std::string url);
// Gives the address to the main window's page, whose continuation dialog
// offers to copy or open it again. Nothing without a main window.
void tell_page_login_url(ws::App& app, const std::string& url);

}  // namespace yelt
