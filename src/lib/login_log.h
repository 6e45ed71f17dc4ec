// The login log and the page-load hook that writes to it.
#pragma once

#include "src/window_shell/window_shell.h"

namespace yelt {

void on_page_load(ws::App& app, ws::Window& window, const ws::PageLoadEvent& event);

}  // namespace yelt
