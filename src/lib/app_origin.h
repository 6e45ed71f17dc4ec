// The hosted application's origin and the rules that compare an address or
// a window's page with it. Which origin an address has is the URL module's
// rule; these only name the one the application trusts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/url/url.h"
#include "src/window_shell/window_shell.h"

namespace yelt {

// The hosted application's origin, a new copy on every call.
std::string app_origin();
// The same origin as the URL module parses it, parsed once: it is fixed for
// the life of the process. Empty when it does not parse.
const std::optional<url::Origin>& hosted_origin();
// Whether both texts parse as absolute addresses and share one tuple origin.
bool same_origin(std::string_view a, std::string_view b);
// The trusted-caller rule: the page now shown in the window is of the
// hosted origin. Every failure on the way is false.
bool is_app_page(ws::Window& window);

}  // namespace yelt
