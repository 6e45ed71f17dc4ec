// Secrets the shell hands only to its own scripts, drawn from the operating
// system's random source.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace ws::gtk {

// 256 bits: a guess at a window's token must be hopeless.
inline constexpr size_t TOKEN_BYTES = 32;

// Lower-case hex of TOKEN_BYTES random bytes; empty when the random source
// fails (there is no weaker fallback).
std::optional<std::string> random_token();

}  // namespace ws::gtk
