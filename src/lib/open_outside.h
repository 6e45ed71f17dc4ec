// Opening addresses outside the application, in the user's default browser.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "src/window_shell/window_shell.h"

namespace yelt {

// The longest wait for the main thread's default-handler launch.
inline constexpr std::chrono::milliseconds WORKSPACE_WAIT{3000};

// The ways open_url_outside reports, and the parts of its failure message,
// around the names the window shell gives (ws::PlatformNames). On Linux:
// "GIO", "xdg-open(GIO 실패)", "opener"; "GIO 실패 · xdg-open 실행 못 함 …",
// "GIO 실패 · xdg-open 끝 …", then " · opener …".
inline constexpr const char* OPENED_BY_OPENER = "opener";
inline constexpr const char* STEP_FAILED = " 실패";
inline constexpr const char* NEXT_STEP = " · ";
inline constexpr const char* DID_NOT_START = " 실행 못 함 ";
inline constexpr const char* ENDED = " 끝 ";
inline constexpr const char* OPENER_FAILED = " · opener ";

// "{open program}({default handler} 실패)": the open program opened it.
std::string opened_by_open_program(const ws::PlatformNames& names);
// "{default handler} 실패 · {open program}" and what follows (DID_NOT_START
// or ENDED): how the failure message begins.
std::string open_program_failed(const ws::PlatformNames& names, std::string_view what);

// How an address was opened outside, or why it could not be.
struct OpenOutcome {
    bool ok = false;
    std::string text;  // the way that opened it, or the failure's message
};

// Whether the text begins with "http://" or "https://", exactly so written.
bool is_web_address_text(std::string_view text);

// Starts the opener program for an http or https address and does not wait
// for it, nor for its start; when it cannot start, the opener facility tries.
// Any other text is left alone.
void spawn_open_url(ws::App& app, const std::string& url);
// Opens the address and answers how; blocks its caller for a few seconds at
// most, then for as long as the opener program runs, so it is called only
// from background threads.
OpenOutcome open_url_outside(ws::App& app, const std::string& url);

}  // namespace yelt
