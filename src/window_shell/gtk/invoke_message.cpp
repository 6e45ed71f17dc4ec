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
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

CallRefused malformed() { return CallRefused{MALFORMED_CALL_TEXT}; }

// A page's text may hold half of a surrogate pair (one cut in the middle of
// an emoji), which JSON.stringify writes as an escape of its own: it is read
// as the engine reads it, as U+FFFD, rather than refusing the whole call.
Json parse_call_json(std::string_view text) {
    return ctx::parse_json(text, ctx::LoneSurrogates::replace);
}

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
    return parse_call_json(text);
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

bool same_document_origin(const url::Url& sender, const url::Url& top) {
    if (url::same_origin(sender.origin(), top.origin())) return true;
    return sender.scheme() == LOCAL_SCHEME && top.scheme() == LOCAL_SCHEME &&
           sender.hostname() == top.hostname();
}

bool same_document_origin(std::string_view sender, std::string_view top) {
    const auto from = url::parse(sender);
    const auto shown = url::parse(top);
    return from && shown && same_document_origin(*from, *shown);
}

namespace {

// Whether the message may be read on: not too large, the token in place, and
// nested no deeper than a call. Empty when it may; else the refusal.
std::optional<CallRefused> admission(std::string_view text, std::string_view token) {
    if (text.size() > INVOKE_MESSAGE_MAX_BYTES) return malformed();
    if (!carries_token(text, token)) return refusal_for_stranger(text);
    if (!ctx::nesting_within(text, INVOKE_NESTING_MAX)) return malformed();
    return std::nullopt;
}

std::variant<PageCall, CallRefused> read_whole(std::string_view text) {
    Json message = parse_call_json(text);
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

// The text of a JSON string at `at` whose characters all stand for
// themselves: no escape, no control character, well-formed UTF-8, which the
// JSON parser would read as the same text. Empty for any other string; `at`
// moves past the closing quote.
std::optional<std::string_view> plain_string(std::string_view text, size_t& at) {
    if (at >= text.size() || text[at] != '"') return std::nullopt;
    const size_t begin = at + 1;
    size_t end = begin;
    while (end < text.size()) {
        const auto c = static_cast<unsigned char>(text[end]);
        if (c == '"') break;
        if (c == '\\' || c < 0x20) return std::nullopt;
        ++end;
    }
    if (end >= text.size()) return std::nullopt;
    const std::string_view content = text.substr(begin, end - begin);
    if (!url::is_valid_utf8(content)) return std::nullopt;
    at = end + 1;
    return content;
}

bool literal(std::string_view text, size_t& at, std::string_view what) {
    if (text.substr(at, what.size()) != what) return false;
    at += what.size();
    return true;
}

// The call read in place when the message has exactly the invoke function's
// shape: {"t":"<token>","o":"<address>","c":"<name>"[,"a":<object>]}, with
// plain strings. Empty for any other message, which the parser then reads.
std::optional<PageCallView> read_in_place(std::string_view text, size_t token_size) {
    size_t at = TOKEN_BEFORE.size() + token_size + TOKEN_AFTER.size();
    PageCallView call;
    std::optional<std::string_view> sender, command;
    if (!literal(text, at, R"("o":)") || !(sender = plain_string(text, at)) ||
        !literal(text, at, R"(,"c":)") || !(command = plain_string(text, at))) {
        return std::nullopt;
    }
    call.sender_url = *sender;
    call.command = *command;
    if (at + 1 == text.size() && text[at] == '}') {
        call.args = Json::object();
        return call;
    }
    if (!literal(text, at, R"(,"a":)") || text.empty() || text.back() != '}') return std::nullopt;
    const std::string_view args = text.substr(at, text.size() - 1 - at);
    if (args == "{}") {
        call.args = Json::object();
        return call;
    }
    // Whole on its own, the value is what the parser finds under "a" in the
    // whole message; anything else is left to the parser. Read alone, the
    // parser would also take a NUL byte for the end of the text and pass
    // over a byte-order mark at its start, neither of which the whole
    // message may hold there.
    if (args.find('\0') != std::string_view::npos || args.starts_with(BYTE_ORDER_MARK)) {
        return std::nullopt;
    }
    call.args = parse_call_json(args);
    if (!call.args.is_object()) return std::nullopt;
    return call;
}

}  // namespace

std::variant<PageCall, CallRefused> parse_page_call_whole(std::string_view text,
                                                          std::string_view token) {
    if (auto refused = admission(text, token)) return std::move(*refused);
    return read_whole(text);
}

std::variant<PageCall, CallRefused> parse_page_call(std::string_view text, std::string_view token) {
    PageCallReader reader;
    auto read = reader.read(text, token);
    if (auto* refused = std::get_if<CallRefused>(&read)) return std::move(*refused);
    auto& view = std::get<PageCallView>(read);
    PageCall call;
    call.command = view.command;
    call.args = std::move(view.args);
    call.sender_url = view.sender_url;
    return call;
}

std::variant<PageCallView, CallRefused> PageCallReader::read(std::string_view text,
                                                            std::string_view token) {
    if (auto refused = admission(text, token)) return std::move(*refused);
    if (auto call = read_in_place(text, token.size())) return std::move(*call);
    auto whole = read_whole(text);
    if (auto* refused = std::get_if<CallRefused>(&whole)) return std::move(*refused);
    auto& call = std::get<PageCall>(whole);
    // Kept in the reader's own buffers, reused from call to call.
    command_.assign(call.command);
    sender_.assign(call.sender_url);
    return PageCallView{command_, std::move(call.args), sender_};
}

}  // namespace ws::gtk
