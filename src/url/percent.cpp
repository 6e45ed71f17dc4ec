// Percent-encoding and -decoding, and the UTF-8 clean-up that keeps bytes
// from outside from ever being taken as something they are not.
#include "src/url/url_internal.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace url::detail {
namespace {

constexpr char HEX_UPPER[] = "0123456789ABCDEF";
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

}  // namespace

void percent_encode_append(std::string& out, std::string_view text, EncodeSet set,
                           bool space_as_plus) {
    const auto& row = encode_sets::TABLE[static_cast<std::size_t>(set)];
    // Runs of bytes that stay as they are go in with one append.
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t plain = i;
        while (plain < text.size() && !row[static_cast<unsigned char>(text[plain])] &&
               !(space_as_plus && text[plain] == ' ')) {
            ++plain;
        }
        out.append(text.data() + i, plain - i);
        if (plain == text.size()) break;
        const auto b = static_cast<unsigned char>(text[plain]);
        if (space_as_plus && b == ' ') {
            out += '+';
        } else {
            const char escape[3] = {'%', HEX_UPPER[b >> 4], HEX_UPPER[b & 0xF]};
            out.append(escape, 3);
        }
        i = plain + 1;
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) &&
            is_ascii_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

namespace {

// One step of the Encoding Standard's UTF-8 decoder: the length of the
// well-formed sequence at i, or 0 when the bytes at i are ill formed; in that
// case *consumed says how many bytes one U+FFFD stands for.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t* consumed) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    *consumed = 1;
    if (b0 < 0x80) return 1;
    std::size_t needed = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        needed = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (b0 == 0xE0) lower = 0xA0;
        if (b0 == 0xED) upper = 0x9F;
        needed = 2;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (b0 == 0xF0) lower = 0x90;
        if (b0 == 0xF4) upper = 0x8F;
        needed = 3;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= needed; ++k) {
        if (i + k >= s.size()) {
            *consumed = k;
            return 0;
        }
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < lower || b > upper) {
            // The offending byte is read again as the start of what follows.
            *consumed = k;
            return 0;
        }
        lower = 0x80;
        upper = 0xBF;
    }
    return needed + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    // Eight bytes at a time while they are all ASCII.
    constexpr uint64_t HIGH_BITS = 0x8080808080808080ULL;
    std::size_t i = 0;
    while (i + 8 <= text.size()) {
        uint64_t word = 0;
        std::memcpy(&word, text.data() + i, sizeof word);
        if ((word & HIGH_BITS) != 0) break;
        i += 8;
    }
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t consumed = 0;
        const std::size_t len = utf8_sequence(text, i, &consumed);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string utf8_with_replacement(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t consumed = 0;
        const std::size_t len = utf8_sequence(text, i, &consumed);
        if (len == 0) {
            out += REPLACEMENT;
            i += consumed;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

}  // namespace url::detail
