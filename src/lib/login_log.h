// The login log and the page-load hook that writes to it.
#pragma once

#include <string>
#include <string_view>

#include "src/window_shell/window_shell.h"

namespace yelt {

// Appends "{secs} {text}" as one line to login.log; failures drop the line.
void append_login_log(ws::App& app, std::string_view text);
// An address as login.log may hold it: origin and path only.
std::string log_safe_url(std::string_view url);

void on_page_load(ws::App& app, ws::Window& window, const ws::PageLoadEvent& event);

}  // namespace yelt
