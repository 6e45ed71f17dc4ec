// Every frame of a page, hostile ones included, can post this message: no
// text may crash the shell, a call that passes carries the token at its
// place and has an argument object, and the reader that takes the usual
// shape in place answers as the JSON parser does for every text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "src/window_shell/gtk/invoke_message.h"

namespace {
constexpr std::string_view TOKEN =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
}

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
    return 0;
}
