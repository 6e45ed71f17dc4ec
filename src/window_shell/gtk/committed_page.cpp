#include "src/window_shell/gtk/committed_page.h"

#include "src/window_shell/gtk/page_call_reader.h"
#include "src/window_shell/window_shell.h"

namespace ws::gtk {

void CommittedPage::commit(std::string_view address, std::string_view window_label) {
    page_ = url::parse(address);
    origin_ = page_ ? page_->origin() : url::Origin{};
    site_.kind = page_kind_of(address);
    site_.url = address;
    site_.page = page_ ? &*page_ : nullptr;
    site_.window_label = window_label;
    site_.webview_label = window_label;
    // A document that sends the page's own address is judged as the rule
    // judges the page against itself: parsing the same text again would
    // give the same answer.
    admits_itself_ = page_ && same_document_origin(*page_, *page_);
    has_last_ = false;
}

bool CommittedPage::judge(std::string_view sender) const {
    if (!page_) return false;
    if (sender == site_.url) return admits_itself_;
    const auto from = url::parse(sender);
    return from && same_document_origin(*from, *page_);
}

bool CommittedPage::admits_sender(std::string_view sender) {
    if (has_last_ && sender == last_sender_) return last_answer_;
    last_answer_ = judge(sender);
    last_sender_.assign(sender);
    has_last_ = true;
    return last_answer_;
}

bool CommittedPage::is_of(const url::Origin& origin) const {
    return url::same_origin(origin_, origin);
}

}  // namespace ws::gtk
