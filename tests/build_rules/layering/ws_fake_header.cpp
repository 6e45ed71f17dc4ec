// Compiled as if it were a file of src/lib: the in-memory backend is for the
// tests that drive the logic, not for the logic.
#include "src/window_shell/fake/fake_shell.h"
