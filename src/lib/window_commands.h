// Window controls, the launcher badge and system notifications for the page.
// Every failure of the platform is dropped: the page gets its normal answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/window_shell/window_shell.h"

namespace yelt {

inline constexpr uint32_t BADGE_MAX = 9999;

// None removes the badge; otherwise the count, held to BADGE_MAX.
std::optional<int64_t> badge_count(uint32_t n);
void badge(ws::Window& window, uint32_t n);
// Shows the title and body unchanged; the address and the picture take no part.
void notify(ws::App& app, ws::Window& window, const std::string& title, const std::string& body,
            const std::optional<std::string>& url, const std::optional<std::vector<uint8_t>>& icon);
void win_min(ws::Window& window);
void win_max_toggle(ws::Window& window);
void win_close(ws::Window& window);
void win_drag(ws::Window& window);
// A failed query counts as not maximized.
bool win_state(ws::Window& window);

}  // namespace yelt
