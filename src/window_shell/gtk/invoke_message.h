// A command call as the shell's page-side invoke function posts it:
// {"t": token, "o": the sender's own address, "c": command, "a": arguments}.
// Script messages reach the shell from every frame of a page, so a call only
// counts when it carries the token that the window's top-level document alone
// holds; everything else is refused before any permission check.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace ws::gtk {

// A page call larger than this is not a command call (the largest legitimate
// one, a notification picture as a list of bytes, is far below it).
inline constexpr size_t INVOKE_MESSAGE_MAX_BYTES = 32 * 1024 * 1024;

// The rejection for a call without a readable command name.
inline constexpr const char* MALFORMED_CALL_TEXT = "invalid command call";

struct PageCall {
    std::string command;
    nlohmann::json args;     // always an object
    std::string sender_url;  // the calling document's own address when it called
};

struct CallRefused {
    std::string message;  // the text the page's promise rejects with
};

// The call, or the refusal to give the page: a wrong or missing token, or
// arguments that are not an object, are refused as the permission tables
// refuse a call ("Command {} not allowed by ACL" with the name as sent); a
// message without a command name is refused as malformed.
std::variant<PageCall, CallRefused> parse_page_call(std::string_view text, std::string_view token);

// Comparison whose time does not depend on where the texts differ.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace ws::gtk
