// The window shell of the desktop build.
#include "src/lib/startup.h"
#include "src/window_shell/gtk/gtk_shell.h"

namespace yelt {

Backend platform_backend() { return ws::gtk::build; }

}  // namespace yelt
