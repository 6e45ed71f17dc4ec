// What a window keeps for its page calls: the reader of its stream of call
// messages, and the rule on whose document a call came from. Apart from
// invoke_message.h, which defines the calls with their JSON arguments, so
// that the files that hold a window do not compile the JSON library.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "src/url/url.h"

namespace ws::gtk {

struct PageCallView;
struct CallRefused;

// The same reading for a window's stream of calls: a call that had to be
// unescaped is kept in buffers the reader reuses, so a call of the usual
// shape costs no copy of its name or its sender's address.
class PageCallReader {
public:
    std::variant<PageCallView, CallRefused> read(std::string_view text, std::string_view token);

private:
    std::string command_;
    std::string sender_;
};

// Whether the document that made a call, by the address it sent, is of the
// origin of the page the window shows at the top now: a page that is being
// replaced must not call with the rights of the page that replaces it. The
// URL module decides, as it does for the permission tables and the
// trusted-caller rule. The shell's own local pages have no tuple origin by
// its rules; one counts as of the origin of a local top-level page of the
// same host.
bool same_document_origin(std::string_view sender, std::string_view top);
bool same_document_origin(const url::Url& sender, const url::Url& top);

}  // namespace ws::gtk
