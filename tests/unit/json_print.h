// Test failures print JSON values through the shell's own JSON writer, so a
// test program does not compile the library's serialiser a second time.
#pragma once

#include <ostream>

#include <nlohmann/json_fwd.hpp>

#include "context/json_text.h"

namespace nlohmann {

// Found by argument-dependent lookup before the framework's own printer.
inline void PrintTo(const json& value, std::ostream* out) { *out << ctx::json_text(value); }

}  // namespace nlohmann
