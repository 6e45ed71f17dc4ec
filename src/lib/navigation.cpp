#include "src/lib/navigation.h"

// The navigation policy is not enforced by this build yet: every address
// stays in the window, and links and in-app logins are not acted on.

namespace yelt {

bool on_navigation(ws::App&, const std::string&) { return true; }
void open_link(ws::App&, ws::Window&, const std::string&) {}
void login_in_app(ws::App&, ws::Window&, const std::string&) {}

}  // namespace yelt
