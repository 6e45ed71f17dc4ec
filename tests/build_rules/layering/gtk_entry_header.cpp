// Compiled as if it were a file of src/lib: the GTK backend's entry point is
// for the programs that start the backend, not for the platform-neutral code.
#include "src/window_shell/gtk/gtk_shell.h"
