// A command call from a page, as the call gate hands it to the command
// handler. Apart from window_shell.h because its arguments need the whole
// JSON library, which only the files that read or make calls compile.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "src/window_shell/window_shell.h"

namespace ws {

// A command call from a page, admitted by the permission tables.
struct Invoke {
    std::string command;
    Json args;         // always an object
    WindowPtr window;  // the window whose one web view called; may be empty
    App* app = nullptr;
    ResponderPtr responder;
};

}  // namespace ws
