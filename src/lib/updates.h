// The update cycle: the periodic check, the announcement to the page, and
// installing while the user is idle, on request or at quit.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "src/window_shell/window_shell.h"

namespace yelt {

inline constexpr std::chrono::seconds UPDATE_CHECK_INTERVAL{21600};
inline constexpr const char* NO_UPDATE_LINE = "업데이트: 새 판 없음 또는 확인 실패";
// A pending update may install once the user has been away this long (ten
// minutes without input) and is not busy.
inline constexpr uint64_t IDLE_INSTALL_MS = 600000;

bool idle_install_ok(uint64_t idle_ms, bool busy);

// A check at once, then another `interval` after each check has ended, for
// the life of the process. The waits go through the application's clock.
[[noreturn]] void update_loop(ws::App& app,
                              std::chrono::nanoseconds interval = UPDATE_CHECK_INTERVAL);
// One check; takes `update_checking`, and inside it `pending_update`, at its start.
void run_update_check(ws::App& app);
void announce_update(ws::App& app);
// Takes the pending update out (the slot is empty from then on) and installs
// it; true only when one was taken and installed.
bool install_pending(ws::App& app);
// Installs and restarts; returns only when nothing was installed.
void update_now(ws::App& app);
std::optional<std::string> update_ready(ws::App& app);
void update_idle(ws::App& app, uint64_t idle_ms, bool busy);

}  // namespace yelt
