// The command dispatcher: selects one of the page's 21 commands by name,
// takes the calling window and the arguments, applies the trusted-caller rule
// and answers. Also the origin helpers the other concerns share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "src/url/url.h"
#include "src/window_shell/window_shell.h"

namespace yelt {

// Answers whether the call was one of the 21 commands. An unhandled call is
// left unanswered for the window shell to reject. The arguments are a JSON
// object.
bool dispatch_command(ws::Invoke& call, const nlohmann::json& args);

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

// Answers null, or the text with bytes that are not UTF-8 as U+FFFD.
void respond_opt_string(ws::Responder& responder, const std::optional<std::string>& text);

}  // namespace yelt
