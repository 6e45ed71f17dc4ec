// Opening addresses outside the application, in the user's default browser.
#pragma once

#include <string>

#include "src/window_shell/window_shell.h"

namespace yelt {

// How an address was opened outside, or why it could not be.
struct OpenOutcome {
    bool ok = false;
    std::string text;  // the way that opened it, or the failure's message
};

// Starts the opening and does not wait for it.
void spawn_open_url(ws::App& app, const std::string& url);
// Opens the address and answers how; blocks its caller for a few seconds at
// most, so it is called only from background threads.
OpenOutcome open_url_outside(ws::App& app, const std::string& url);

}  // namespace yelt
