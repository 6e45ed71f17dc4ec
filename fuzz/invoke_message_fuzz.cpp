// Every frame of a page, hostile ones included, can post this message: no
// text may crash the shell, a call that passes carries the token at its
// place and has an argument object, and the reader that takes the usual
// shape in place answers as the JSON parser does for every text.
//
// The same bytes are also read as a page's text as the engine holds it, a
// row of UTF-16 units in which any unit may be half of a surrogate pair: sent
// as a notification title written as JSON.stringify writes it (or with every
// unit escaped), both readers take the call, and the title is the text the
// engine would make of those units in UTF-8, each half without its other
// half as U+FFFD.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/window_shell/gtk/invoke_message.h"

namespace {

constexpr std::string_view TOKEN =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr uint32_t REPLACEMENT = 0xFFFD;

bool is_high(uint16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(uint16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void append_unit_escape(std::string& out, uint16_t unit) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(unit >> shift) & 0xF];
}

// The units read by code point: a whole pair is one, any other unit is one
// of its own (a half without its other half keeps its own value).
template <class Each>
void for_each_code_point(const std::vector<uint16_t>& units, Each each) {
    for (size_t i = 0; i < units.size(); ++i) {
        if (is_high(units[i]) && i + 1 < units.size() && is_low(units[i + 1])) {
            each(0x10000 + ((uint32_t{units[i]} - 0xD800) << 10) + (units[i + 1] - 0xDC00), true);
            ++i;
        } else {
            each(units[i], false);
        }
    }
}

// What the engine makes of the units in UTF-8.
std::string engine_utf8(const std::vector<uint16_t>& units) {
    std::string out;
    for_each_code_point(units, [&](uint32_t cp, bool) {
        append_utf8(out, cp >= 0xD800 && cp <= 0xDFFF ? REPLACEMENT : cp);
    });
    return out;
}

// The units as a JSON string, as JSON.stringify writes it, or with every
// unit escaped.
std::string stringified(const std::vector<uint16_t>& units, bool escape_all) {
    std::string out = "\"";
    for_each_code_point(units, [&](uint32_t cp, bool pair) {
        if (escape_all) {
            if (pair) {
                append_unit_escape(out, static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10)));
                append_unit_escape(out, static_cast<uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
            } else {
                append_unit_escape(out, static_cast<uint16_t>(cp));
            }
            return;
        }
        switch (cp) {
            case '\b': out += "\\b"; return;
            case '\t': out += "\\t"; return;
            case '\n': out += "\\n"; return;
            case '\f': out += "\\f"; return;
            case '\r': out += "\\r"; return;
            case '"': out += "\\\""; return;
            case '\\': out += "\\\\"; return;
            default: break;
        }
        if (cp < 0x20 || (cp >= 0xD800 && cp <= 0xDFFF)) {
            append_unit_escape(out, static_cast<uint16_t>(cp));
        } else {
            append_utf8(out, cp);
        }
    });
    return out + "\"";
}

void check_page_text(const uint8_t* data, size_t size) {
    if (size == 0) return;
    const bool escape_all = data[0] & 1;
    std::vector<uint16_t> units;
    for (size_t i = 1; i + 1 < size; i += 2) {
        units.push_back(static_cast<uint16_t>(data[i] | (data[i + 1] << 8)));
    }
    const std::string text = R"({"t":")" + std::string(TOKEN) +
                             R"(","o":"https://app.example/","c":"notify","a":{"title":)" +
                             stringified(units, escape_all) + R"(,"body":""}})";
    if (text.size() > ws::gtk::INVOKE_MESSAGE_MAX_BYTES) return;
    const std::string expected = engine_utf8(units);
    for (const auto& read :
         {ws::gtk::parse_page_call(text, TOKEN), ws::gtk::parse_page_call_whole(text, TOKEN)}) {
        const auto* call = std::get_if<ws::gtk::PageCall>(&read);
        if (!call || call->command != "notify") std::abort();
        const auto title = call->args.find("title");
        if (title == call->args.end() || !title->is_string() ||
            title->get_ref<const std::string&>() != expected) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = ws::gtk::parse_page_call(text, TOKEN);
    if (const auto* call = std::get_if<ws::gtk::PageCall>(&parsed)) {
        if (!call->args.is_object()) std::abort();
        if (text.substr(0, 6) != R"({"t":")" || text.substr(6, TOKEN.size()) != TOKEN) std::abort();
    }
    const auto whole = ws::gtk::parse_page_call_whole(text, TOKEN);
    if (parsed.index() != whole.index()) std::abort();
    if (const auto* refused = std::get_if<ws::gtk::CallRefused>(&whole)) {
        if (std::get<ws::gtk::CallRefused>(parsed).message != refused->message) std::abort();
    } else {
        const auto& a = std::get<ws::gtk::PageCall>(parsed);
        const auto& b = std::get<ws::gtk::PageCall>(whole);
        if (a.command != b.command || a.sender_url != b.sender_url || a.args != b.args) std::abort();
    }
    check_page_text(data, size);
    return 0;
}
