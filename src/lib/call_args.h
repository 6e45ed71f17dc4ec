// The page's command arguments, read one key at a time by the kind the
// command expects. A reader that finds the key missing or of another kind
// rejects the call with an argument error that names the key, the command
// and what came, and answers nothing. The JSON library stays inside this
// file's own unit, so the dispatcher that routes calls never compiles it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "src/window_shell/window_shell.h"

namespace yelt {

using CallArgs = nlohmann::json;  // always an object

// A JSON integer written without fraction or exponent, in range.
std::optional<uint32_t> take_u32(ws::Invoke& call, const CallArgs& args, std::string_view key);
std::optional<uint64_t> take_u64(ws::Invoke& call, const CallArgs& args, std::string_view key);
std::optional<bool> take_flag(ws::Invoke& call, const CallArgs& args, std::string_view key);
std::optional<std::string> take_string(ws::Invoke& call, const CallArgs& args,
                                       std::string_view key);
// The outer optional is empty after an argument error; the inner one is the
// argument's own absence (missing or null).
std::optional<std::optional<std::string>> take_opt_string(ws::Invoke& call, const CallArgs& args,
                                                          std::string_view key);
// An array of bytes (integers 0 to 255), missing or null.
std::optional<std::optional<std::vector<uint8_t>>> take_opt_bytes(ws::Invoke& call,
                                                                  const CallArgs& args,
                                                                  std::string_view key);

}  // namespace yelt
