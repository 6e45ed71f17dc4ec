#include "src/lib/login.h"

// Not built yet: logins in the system browser do not start.

namespace yelt {

void start_login(ws::App&, std::string) {}

}  // namespace yelt
