// What a window may load, chat windows, and logins inside the window.
#pragma once

#include <string>

#include "src/window_shell/window_shell.h"

namespace yelt {

bool on_navigation(ws::App& app, const std::string& url);
void open_link(ws::App& app, ws::Window& window, const std::string& url);
void login_in_app(ws::App& app, ws::Window& window, const std::string& provider);

}  // namespace yelt
