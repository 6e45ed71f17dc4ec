/*
 * Idle install is allowed from IDLE_INSTALL_MS of idleness, when not busy.
 */
#include "src/shell/idle.h"

namespace shell {

bool idle_install_ok(uint64_t idle_ms, bool busy) { return idle_ms >= IDLE_INSTALL_MS && !busy; }

}  // namespace shell
