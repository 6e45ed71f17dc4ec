// The one place where the application makes a window: title, frame, the page
// bridge and the three per-window hooks.
#pragma once

#include <string>
#include <string_view>

#include "src/url/url.h"
#include "src/window_shell/window_shell.h"

namespace yelt {

inline constexpr const char* WINDOW_TITLE = "yeltOS™";

// The page bridge as written, with its four places {0} to {3}.
std::string_view bridge_template();

// Puts the arguments into the exact places "{0}".."{3}"; every other brace
// of the script stays as it is.
std::string fill_template(std::string_view tmpl, const std::vector<std::string>& args);

// The bridge filled for this build: platform, frameless, idle threshold and
// the version as a JSON string.
std::string filled_bridge(std::string_view platform, std::string_view version);

ws::Result<ws::WindowPtr> open_app_window(ws::App& app, const std::string& label,
                                          const url::Url& address, double width, double height,
                                          double min_width, double min_height);

}  // namespace yelt
