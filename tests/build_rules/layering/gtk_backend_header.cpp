// Compiled as if it were a file of src/lib: a header with GTK and WebKit
// types must not be reachable from here.
#include "src/window_shell/gtk/shell_window.h"
