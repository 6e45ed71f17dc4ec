#include "src/lib/login_log.h"

// Page loads are not logged by this build yet.

namespace yelt {

void append_login_log(ws::App&, std::string_view) {}
std::string log_safe_url(std::string_view) { return {}; }
void on_page_load(ws::App&, ws::Window&, const ws::PageLoadEvent&) {}

}  // namespace yelt
