#include "context/json_text.h"

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace ctx {

std::string json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_quoted(std::string_view text) {
    return json_text(nlohmann::json(std::string(text)));
}

namespace {

constexpr std::string_view UNIT_ESCAPE_HEAD = "\\u";
constexpr size_t UNIT_ESCAPE_LENGTH = 6;  // \uXXXX
// U+FFFD, written as an escape of the same length as the one it stands for,
// so that nothing else in the text moves.
constexpr std::string_view REPLACEMENT_ESCAPE = "\\ufffd";

// The UTF-16 unit of the \uXXXX escape at `at`, when one stands there.
std::optional<uint16_t> unit_escape_at(std::string_view text, size_t at) {
    if (text.substr(at, UNIT_ESCAPE_HEAD.size()) != UNIT_ESCAPE_HEAD ||
        text.size() - at < UNIT_ESCAPE_LENGTH) {
        return std::nullopt;
    }
    uint16_t unit = 0;
    for (size_t i = at + UNIT_ESCAPE_HEAD.size(); i < at + UNIT_ESCAPE_LENGTH; ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        unit = static_cast<uint16_t>(unit * 16 + digit);
    }
    return unit;
}

bool is_high_half(uint16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_half(uint16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The text with every escape of a half without its other half written as an
// escape of U+FFFD; empty when there is none. Outside strings a reverse
// solidus is no JSON at all, and stays so.
std::optional<std::string> lone_halves_replaced(std::string_view text) {
    std::optional<std::string> mended;
    size_t at = 0;
    while ((at = text.find('\\', at)) != std::string_view::npos) {
        const auto unit = unit_escape_at(text, at);
        if (!unit) {
            at += 2;  // another escape: the character it escapes starts none
            continue;
        }
        if (is_high_half(*unit)) {
            const auto next = unit_escape_at(text, at + UNIT_ESCAPE_LENGTH);
            if (next && is_low_half(*next)) {
                at += 2 * UNIT_ESCAPE_LENGTH;  // a whole pair
                continue;
            }
        } else if (!is_low_half(*unit)) {
            at += UNIT_ESCAPE_LENGTH;
            continue;
        }
        if (!mended) mended.emplace(text);
        mended->replace(at, UNIT_ESCAPE_LENGTH, REPLACEMENT_ESCAPE);
        at += UNIT_ESCAPE_LENGTH;
    }
    return mended;
}

nlohmann::json parse_strict(std::string_view text) {
    return nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

}  // namespace

nlohmann::json parse_json(std::string_view text, LoneSurrogates lone) {
    if (lone == LoneSurrogates::replace) {
        if (auto mended = lone_halves_replaced(text)) return parse_strict(*mended);
    }
    return parse_strict(text);
}

bool nesting_within(std::string_view text, size_t depth) {
    size_t level = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;  // the escaped character cannot end the string
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++level > depth) return false;
        } else if ((c == ']' || c == '}') && level > 0) {
            --level;
        }
    }
    return true;
}

}  // namespace ctx
