#include "src/lib/open_outside.h"

// Not built yet: addresses are not opened outside.

namespace yelt {

void spawn_open_url(ws::App&, const std::string&) {}

OpenOutcome open_url_outside(ws::App&, const std::string&) { return {false, "not available"}; }

}  // namespace yelt
