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

// The text as a JSON string literal, for a script: quotation mark, reverse
// solidus and control characters escaped, bytes that are not UTF-8 as U+FFFD.
std::string json_quoted(std::string_view text);

// How a reader takes an escape of half of a UTF-16 surrogate pair
// (\uD800 to \uDFFF) without its other half beside it.
enum class LoneSurrogates {
    refuse,   // the text is not JSON
    replace,  // U+FFFD, as a web engine writes such a text in UTF-8
};

// The value of a JSON text, or a discarded value where the text is not JSON.
// The parser is compiled here once rather than in every file that reads JSON,
// where it cost seconds of each file's build.
nlohmann::json parse_json(std::string_view text, LoneSurrogates lone = LoneSurrogates::refuse);

// Whether no array or object in the JSON text lies deeper than `depth`,
// brackets inside strings not counted; reads the text once and stops at the
// first bracket too deep, so outside text is judged before anything parses
// it. Text that is not JSON may pass: the parser judges it.
bool nesting_within(std::string_view text, size_t depth);

}  // namespace ctx
