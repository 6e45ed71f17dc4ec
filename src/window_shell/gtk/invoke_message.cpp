#include "src/window_shell/gtk/invoke_message.h"

#include "context/acl.h"

namespace ws::gtk {

namespace {

using Json = nlohmann::json;

CallRefused malformed() { return CallRefused{MALFORMED_CALL_TEXT}; }

}  // namespace

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

std::variant<PageCall, CallRefused> parse_page_call(std::string_view text, std::string_view token) {
    if (text.size() > INVOKE_MESSAGE_MAX_BYTES) return malformed();
    Json message = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (!message.is_object()) return malformed();

    const auto command = message.find("c");
    if (command == message.end() || !command->is_string()) return malformed();
    std::string name = command->get<std::string>();

    // An empty token would make every message match; the shell never has one,
    // but the refusal must not depend on that.
    const auto sent_token = message.find("t");
    if (token.empty() || sent_token == message.end() || !sent_token->is_string() ||
        !same_secret(sent_token->get_ref<const std::string&>(), token)) {
        return CallRefused{ctx::acl_refusal(name)};
    }
    const auto sender = message.find("o");
    if (sender == message.end() || !sender->is_string()) return CallRefused{ctx::acl_refusal(name)};

    PageCall call;
    const auto args = message.find("a");
    if (args == message.end()) {
        call.args = Json::object();
    } else if (args->is_object()) {
        call.args = std::move(*args);
    } else {
        return CallRefused{ctx::acl_refusal(name)};
    }
    call.command = std::move(name);
    call.sender_url = sender->get<std::string>();
    return call;
}

}  // namespace ws::gtk
