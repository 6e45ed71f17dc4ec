// Compiled as if it were a file of src/lib: the window shell's interface is
// there for it.
#include "src/window_shell/window_shell.h"
