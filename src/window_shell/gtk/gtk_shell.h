// The window shell over GTK 3 and WebKitGTK: the one entry point. Nothing of
// GTK, GLib or WebKit shows through this header.
#pragma once

#include <memory>

#include "context/context.h"
#include "src/window_shell/window_shell.h"

namespace ws::gtk {

// Initializes the facilities in the builder's order (a second launch hands
// over to the running instance here and ends the process with status 0),
// opens the display and prepares the web engine. Fails when the display
// cannot be opened.
Result<std::unique_ptr<Application>> build(Builder builder, ctx::AppContext context);

}  // namespace ws::gtk
