// Percent-encoding and -decoding, and the UTF-8 clean-up that keeps bytes
// from outside from ever being taken as something they are not.
#include "src/url/url_internal.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace url::detail {
namespace {

// Printable ASCII characters each set adds to the one it builds on.
constexpr std::string_view FRAGMENT_EXTRA = " \"<>`";
constexpr std::string_view QUERY_EXTRA = " \"#<>";
constexpr std::string_view SPECIAL_QUERY_EXTRA = "'";
constexpr std::string_view PATH_EXTRA = "?^`{}";
constexpr std::string_view USERINFO_EXTRA = "/:;=@[\\]^|";
constexpr std::string_view COMPONENT_EXTRA = "$%&+,";
constexpr std::string_view FORM_EXTRA = "!'()~";

constexpr std::size_t SET_COUNT = 8;
using SetTable = std::array<std::array<bool, 128>, SET_COUNT>;

constexpr void add(std::array<bool, 128>& row, std::string_view chars) {
    for (char c : chars) row[static_cast<unsigned char>(c)] = true;
}

constexpr SetTable make_sets() {
    SetTable t{};
    auto& c0 = t[static_cast<std::size_t>(EncodeSet::c0_control)];
    for (int i = 0; i < 0x20; ++i) c0[static_cast<std::size_t>(i)] = true;
    c0[0x7F] = true;

    auto& fragment = t[static_cast<std::size_t>(EncodeSet::fragment)];
    fragment = c0;
    add(fragment, FRAGMENT_EXTRA);

    auto& query = t[static_cast<std::size_t>(EncodeSet::query)];
    query = c0;
    add(query, QUERY_EXTRA);

    auto& special_query = t[static_cast<std::size_t>(EncodeSet::special_query)];
    special_query = query;
    add(special_query, SPECIAL_QUERY_EXTRA);

    auto& path = t[static_cast<std::size_t>(EncodeSet::path)];
    path = query;
    add(path, PATH_EXTRA);

    auto& userinfo = t[static_cast<std::size_t>(EncodeSet::userinfo)];
    userinfo = path;
    add(userinfo, USERINFO_EXTRA);

    auto& component = t[static_cast<std::size_t>(EncodeSet::component)];
    component = userinfo;
    add(component, COMPONENT_EXTRA);

    auto& form = t[static_cast<std::size_t>(EncodeSet::form_urlencoded)];
    form = component;
    add(form, FORM_EXTRA);
    return t;
}

constexpr SetTable SETS = make_sets();
constexpr char HEX_UPPER[] = "0123456789ABCDEF";
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

}  // namespace

bool in_encode_set(unsigned char byte, EncodeSet set) {
    if (byte >= 0x7F) return true;
    return SETS[static_cast<std::size_t>(set)][byte];
}

void percent_encode_append(std::string& out, std::string_view text, EncodeSet set,
                           bool space_as_plus) {
    const auto& row = SETS[static_cast<std::size_t>(set)];
    std::size_t plain = 0;
    while (plain < text.size()) {
        const auto b = static_cast<unsigned char>(text[plain]);
        if (b >= 0x7F || row[b] || (space_as_plus && b == ' ')) break;
        ++plain;
    }
    out.append(text.substr(0, plain));
    text.remove_prefix(plain);
    for (char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        if (space_as_plus && b == ' ') {
            out += '+';
        } else if (in_encode_set(b, set)) {
            out += '%';
            out += HEX_UPPER[b >> 4];
            out += HEX_UPPER[b & 0xF];
        } else {
            out += ch;
        }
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
