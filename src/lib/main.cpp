// The process entry of the desktop build, over the GTK window shell.
#include "src/lib/startup.h"
#include "src/window_shell/gtk/gtk_shell.h"

namespace yelt {

Backend platform_backend() { return ws::gtk::build; }

int run() { return run_with(platform_backend()); }

int bin_main() { return run(); }

}  // namespace yelt

int main() { return yelt::bin_main(); }
