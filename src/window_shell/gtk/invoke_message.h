// A command call as the shell's page-side invoke function posts it:
// {"t":"<token>","o": the sender's own address, "c": command, "a": arguments},
// written exactly so, the token first. Script messages reach the shell from
// every frame of a page, hostile ones included, and are read on the main
// thread, so a message is judged on its raw text before anything parses it:
// its size, then the token at its fixed place, compared in constant time.
// Only a call that carries the token that the window's top-level document
// alone holds is read on, and its nesting is bounded first. A call exactly as
// the invoke function writes it is read in place, its texts viewed where
// they are; anything else goes to the JSON parser whole, with the same
// answer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "src/url/url.h"
#include "src/window_shell/gtk/page_call_reader.h"

namespace ws::gtk {

// The largest call of the application is a notification with its picture: a
// PNG of 96 x 96 pixels, at most 37,076 bytes even with the pixels stored
// uncompressed (8 + 25 for signature and header, 36,960 bytes of rows, 11 of
// zlib framing, five IDAT chunk frames of 12, 12 for the end), sent as a list
// of numbers of at most four characters each ("255,"): 148,304 bytes of text.
// With room for its title, body and address, a message larger than this is
// not a call of the application's.
inline constexpr size_t INVOKE_MESSAGE_MAX_BYTES = 256 * 1024;
// Calls take flat arguments (the deepest, a notification's picture, is a list
// in an object in the message); deeper nesting is not a call.
inline constexpr size_t INVOKE_NESTING_MAX = 16;
// A message without the token is refused naming the command it asked for, as
// the permission tables refuse, when it is at most this long; a longer one is
// refused unread as malformed.
inline constexpr size_t REFUSAL_NAME_LOOKUP_MAX_BYTES = 4096;

// The rejection for a call without a readable command name.
inline constexpr const char* MALFORMED_CALL_TEXT = "invalid command call";

struct PageCall {
    std::string command;
    nlohmann::json args;     // always an object
    std::string sender_url;  // the calling document's own address when it called
};

// A call as a reader hands it out: its texts view the message or the
// reader's own buffers, so they hold until the message goes or the reader
// reads again.
struct PageCallView {
    std::string_view command;
    nlohmann::json args;          // always an object
    std::string_view sender_url;  // the calling document's own address when it called
};

struct CallRefused {
    std::string message;  // the text the page's promise rejects with
};

// The call, or the refusal to give the page: a wrong or missing token, or
// arguments that are not an object, are refused as the permission tables
// refuse a call ("Command {} not allowed by ACL" with the name as sent); a
// message without a readable command name, too large or too deeply nested is
// refused as malformed.
std::variant<PageCall, CallRefused> parse_page_call(std::string_view text, std::string_view token);

// The reading by the JSON parser alone, for every message; the reader must
// answer as it does. Exposed for the tests and the fuzz target that hold
// the two to that.
std::variant<PageCall, CallRefused> parse_page_call_whole(std::string_view text,
                                                          std::string_view token);

// Comparison whose time does not depend on where the texts differ.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace ws::gtk
