// The document a window shows at its top, as of the last load that
// committed: its address parsed once, when it commits, so that a page call
// is judged against it without reading any address again. It answers the
// three questions a call puts: whether the document that sent it is of this
// page's origin, where the page stands for the permission tables, and
// whether it is of a given origin (the trusted-caller rule).
//
// A call the old document sent that arrives after a new one committed is
// judged against the new one, and refused when their origins differ; before
// any commit there is no page and every call is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "context/acl.h"
#include "src/url/url.h"

namespace ws::gtk {

class CommittedPage {
public:
    CommittedPage() = default;
    // The call site points into the page itself.
    CommittedPage(const CommittedPage&) = delete;
    CommittedPage& operator=(const CommittedPage&) = delete;

    // A load committed in the window with this top-level address.
    void commit(std::string_view address, std::string_view window_label);

    // The sender rule of same_document_origin against this page, for the
    // address a calling document sent as its own. The last address asked
    // about and its answer are kept until the next commit: a page calls from
    // one address many times.
    bool admits_sender(std::string_view sender);

    // The page for the permission tables: its kind, its address (parsed as
    // well) and the window's label.
    const ctx::CallSite& site() const { return site_; }

    // Whether the page is of this tuple origin; false before any commit.
    bool is_of(const url::Origin& origin) const;

private:
    bool judge(std::string_view sender) const;

    std::optional<url::Url> page_;
    url::Origin origin_;
    ctx::CallSite site_;
    bool admits_itself_ = false;
    std::string last_sender_;
    bool last_answer_ = false;
    bool has_last_ = false;
};

}  // namespace ws::gtk
