// JSON text of a value that may hold outside text (page arguments, file
// contents, versions from a manifest). A plain dump throws on a string that
// is not UTF-8; this one writes U+FFFD for the bad bytes, so a stray byte can
// never end the thread that is writing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ctx {

// Compact, non-ASCII characters as they are.
std::string json_text(const nlohmann::json& value);

// Whether no array or object in the JSON text lies deeper than `depth`,
// brackets inside strings not counted; reads the text once and stops at the
// first bracket too deep, so outside text is judged before anything parses
// it. Text that is not JSON may pass: the parser judges it.
bool nesting_within(std::string_view text, size_t depth);

}  // namespace ctx
