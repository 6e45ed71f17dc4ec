// Login in the system browser: the login address with its challenge, and the
// loopback listener that takes the code back.
#pragma once

#include <string>

#include "src/window_shell/window_shell.h"

namespace yelt {

// Starts a login in the system browser for a login start address; returns as
// soon as its thread runs, never waiting for the browser or the network.
void start_login(ws::App& app, std::string start_url);

}  // namespace yelt
