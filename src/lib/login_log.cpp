#include "src/lib/login_log.h"

// Page loads are not logged by this build yet.

namespace yelt {

void on_page_load(ws::App&, ws::Window&, const ws::PageLoadEvent&) {}

}  // namespace yelt
