// The line a second launch sends to the running instance over the
// single-instance socket: its argument list and working folder as one JSON
// object on one line. The running instance reads it from a local peer, so it
// is parsed as outside input: bounded, and anything malformed is no message.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ws::gtk {

// The longest line the running instance reads, newline included.
inline constexpr size_t HANDOFF_MAX_BYTES = 64 * 1024;

struct Handoff {
    std::vector<std::string> args;
    std::string cwd;
    bool operator==(const Handoff&) const = default;
};

// {"args":[...],"cwd":"..."} and a newline, never longer than
// HANDOFF_MAX_BYTES: arguments that would not fit are left off from the end.
// Text that is not UTF-8 is carried with replacement characters.
std::string encode_handoff(const Handoff& handoff);

// The message of one line (a trailing newline is allowed); empty when the
// line is too long, not JSON, or "args" is not a list of strings or "cwd" not
// a string.
std::optional<Handoff> parse_handoff(std::string_view line);

}  // namespace ws::gtk
