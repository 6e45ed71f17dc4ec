// The X server's clock, for focus requests that come without a user event.
// Kept apart: the X11 headers define names (Status, Bool) that clash with the
// shell's own.
#pragma once

#include <gdk/gdk.h>

namespace ws::gtk {

// The server's current time on X11; GDK_CURRENT_TIME on other displays.
guint32 x11_server_time(GdkWindow* window);

}  // namespace ws::gtk
