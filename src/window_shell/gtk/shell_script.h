// The shell's own document-start script for a window's top-level document:
// it defines window.__yeltShell, whose invoke(cmd, args) posts the call with
// the window's token to the shell's script message handler and answers a
// promise of the reply. The token lives only inside the script's closure;
// frames never get the script, and page scripts that replace JSON, Promise or
// Reflect after the document started cannot see it.
#pragma once

#include <string>
#include <string_view>

namespace ws::gtk {

// The script message handler the invoke function posts to.
inline constexpr std::string_view INVOKE_HANDLER_NAME = "yeltShell";
// The page-side name of the invoke object.
inline constexpr std::string_view SHELL_OBJECT_NAME = "__yeltShell";

// The script for one window; token is lower-case hex.
std::string shell_script(std::string_view token);

}  // namespace ws::gtk
