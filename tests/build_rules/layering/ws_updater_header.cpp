// Compiled as if it were a file of src/lib: the updater facility is reached
// through the interface (App::updater), not by its own header.
#include "src/window_shell/updater/updater.h"
