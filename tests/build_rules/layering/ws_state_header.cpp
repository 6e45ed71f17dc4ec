// Compiled as if it were a file of src/lib: the window shell's own logic
// behind the interface is not for it.
#include "src/window_shell/window_state.h"
