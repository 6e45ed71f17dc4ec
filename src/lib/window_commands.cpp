/*
 * Turns page requests into calls on the window shell. Badge counts are clamped, and the maximize
 * toggle and the state query both read the current maximized flag. Results from the platform are
 * discarded.
 */
#include "src/lib/window_commands.h"

#include <algorithm>

namespace yelt {

std::optional<int64_t> badge_count(uint32_t n) {
    // Zero clears the badge; 12000 shows as 9999.
    if (n == 0) return std::nullopt;
    return std::min<int64_t>(n, BADGE_MAX);
}

void badge(ws::Window& window, uint32_t n) {
    (void)window.set_badge_count(badge_count(n));  // the badge is cosmetic; a failure is dropped
}

void notify(ws::App& app, ws::Window& /*window*/, const std::string& title, const std::string& body,
            const std::optional<std::string>& /*url*/,
            const std::optional<std::vector<uint8_t>>& /*icon*/) {
    app.notifier().show(title, body);
}

void win_min(ws::Window& window) { (void)window.minimize(); }

void win_max_toggle(ws::Window& window) {
    auto maximized = window.is_maximized();
    // A failed query takes the maximize branch.
    if (maximized && *maximized.value) {
        (void)window.unmaximize();
    } else {
        (void)window.maximize();
    }
}

void win_close(ws::Window& window) { (void)window.close(); }

void win_drag(ws::Window& window) { (void)window.start_dragging(); }

bool win_state(ws::Window& window) {
    auto maximized = window.is_maximized();
    return maximized && *maximized.value;
}

}  // namespace yelt
