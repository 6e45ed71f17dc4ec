// The login log and the page-load hook that writes to it.
#pragma once

#include <string>
#include <string_view>

#include "src/window_shell/window_shell.h"

namespace yelt {

inline constexpr std::string_view LOGIN_LOG_FILE = "login.log";
// What stands in login.log for a text that is no address.
inline constexpr const char* NOT_AN_ADDRESS = "(주소 아님)";

// Appends "{secs} {text}" as one line to login.log; failures drop the line.
void append_login_log(ws::App& app, std::string_view text);
// An address as login.log may hold it: origin and path only, never the user
// name, password, query or fragment.
std::string log_safe_url(std::string_view url);

// Logs finished loads of login pages, and the first finished load after a
// login code was handed to the main window.
void on_page_load(ws::App& app, ws::Window& window, const ws::PageLoadEvent& event);

}  // namespace yelt
