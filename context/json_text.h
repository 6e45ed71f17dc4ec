// JSON text of a value that may hold outside text (page arguments, file
// contents, versions from a manifest). A plain dump throws on a string that
// is not UTF-8; this one writes U+FFFD for the bad bytes, so a stray byte can
// never end the thread that is writing.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace ctx {

// Compact, non-ASCII characters as they are.
std::string json_text(const nlohmann::json& value);

}  // namespace ctx
