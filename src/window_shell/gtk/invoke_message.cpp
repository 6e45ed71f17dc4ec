#include "src/window_shell/gtk/invoke_message.h"

#include "context/acl.h"
#include "context/json_text.h"
#include "src/url/url.h"
#include "src/window_shell/window_shell.h"

namespace ws::gtk {

namespace {

using Json = nlohmann::json;

// What the shell's invoke function writes before and after the token.
constexpr std::string_view TOKEN_BEFORE = R"({"t":")";
constexpr std::string_view TOKEN_AFTER = R"(",)";

CallRefused malformed() { return CallRefused{MALFORMED_CALL_TEXT}; }

// Whether the text carries the token at its fixed place. The time taken does
// not depend on how much of the token is right.
bool carries_token(std::string_view text, std::string_view token) {
    // An empty token would make every message match; the shell never has one,
    // but the refusal must not depend on that.
    if (token.empty()) return false;
    const size_t length = TOKEN_BEFORE.size() + token.size() + TOKEN_AFTER.size();
    if (text.size() < length) return false;
    const bool framed =
        text.substr(0, TOKEN_BEFORE.size()) == TOKEN_BEFORE &&
        text.substr(TOKEN_BEFORE.size() + token.size(), TOKEN_AFTER.size()) == TOKEN_AFTER;
    const bool same = same_secret(text.substr(TOKEN_BEFORE.size(), token.size()), token);
    return framed & same;
}

Json parse_bounded(std::string_view text) {
    if (!ctx::nesting_within(text, INVOKE_NESTING_MAX)) return Json();
    return Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

// The refusal for a message that does not carry the token: the permission
// tables' text for the command it names, when a short message names one.
CallRefused refusal_for_stranger(std::string_view text) {
    if (text.size() > REFUSAL_NAME_LOOKUP_MAX_BYTES) return malformed();
    const Json message = parse_bounded(text);
    if (!message.is_object()) return malformed();
    const auto command = message.find("c");
    if (command == message.end() || !command->is_string()) return malformed();
    return CallRefused{ctx::acl_refusal(command->get_ref<const std::string&>())};
}

}  // namespace

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

bool same_document_origin(std::string_view sender, std::string_view top) {
    const auto from = url::parse(sender);
    const auto shown = url::parse(top);
    if (!from || !shown) return false;
    if (url::same_origin(from->origin(), shown->origin())) return true;
    return from->scheme() == LOCAL_SCHEME && shown->scheme() == LOCAL_SCHEME &&
           from->hostname() == shown->hostname();
}

std::variant<PageCall, CallRefused> parse_page_call(std::string_view text, std::string_view token) {
    if (text.size() > INVOKE_MESSAGE_MAX_BYTES) return malformed();
    if (!carries_token(text, token)) return refusal_for_stranger(text);

    Json message = parse_bounded(text);
    if (!message.is_object()) return malformed();
    const auto command = message.find("c");
    if (command == message.end() || !command->is_string()) return malformed();
    std::string name = std::move(command->get_ref<std::string&>());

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
    call.sender_url = std::move(sender->get_ref<std::string&>());
    return call;
}

}  // namespace ws::gtk
