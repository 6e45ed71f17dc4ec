/*
 * Returns the X server's time for an X11 window, else GDK_CURRENT_TIME.
 */
#include "src/window_shell/gtk/x11_time.h"

#include <gdk/gdkx.h>

namespace ws::gtk {

guint32 x11_server_time(GdkWindow* window) {
    if (!window || !GDK_IS_X11_WINDOW(window)) return GDK_CURRENT_TIME;
    return gdk_x11_get_server_time(window);
}

}  // namespace ws::gtk
