// The command dispatcher: selects one of the page's 21 commands by name,
// takes the calling window and the arguments, applies the trusted-caller rule
// and answers.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "src/window_shell/window_shell.h"

namespace yelt {

// Answers whether the call was one of the 21 commands. An unhandled call is
// left unanswered for the window shell to reject. The arguments are a JSON
// object.
bool dispatch_command(ws::Invoke& call, const nlohmann::json& args);

// Answers null, or the text with bytes that are not UTF-8 as U+FFFD.
void respond_opt_string(ws::Responder& responder, const std::optional<std::string>& text);

}  // namespace yelt
