#include "src/lib/login_log.h"

#include <chrono>

#include "src/lib/app_data.h"
#include "src/lib/state.h"
#include "src/url/url.h"
#include "src/base/data_file.h"

namespace yelt {

namespace {

constexpr std::string_view AFTER_HAND_OFF = "마무리 뒤 ";
constexpr std::string_view PAGE = "화면 ";
constexpr std::string_view ERROR_KEY = "error";

// Seconds since 1970 on the wall clock; 0 while the clock stands before it.
long long unix_seconds(std::chrono::system_clock::time_point now) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
    return secs.count() < 0 ? 0 : secs.count();
}

// One event, one line: a line break or another control character inside a
// text (a decoded query value can carry any) would otherwise let a page write
// lines of its own into the log, or steer the terminal of whoever reads it.
std::string one_line(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) c = ' ';
    }
    return out;
}

bool is_login_page_path(std::string_view path) {
    return path.starts_with("/login") || path.starts_with("/auth/");
}

std::string first_error_value(const url::Url& page) {
    if (!page.query()) return {};
    for (const auto& [key, value] : url::form_urlencoded_parse(*page.query())) {
        if (key == ERROR_KEY) return value;
    }
    return {};
}

}  // namespace

void append_login_log(ws::App& app, std::string_view text) {
    auto path = app_file(app, LOGIN_LOG_FILE);
    if (!path) return;
    std::string line = std::to_string(unix_seconds(app.clock().wall()));
    line += ' ';
    line += one_line(text);
    line += '\n';
    // A lost line is the log's own business; the caller goes on.
    (void)base::files::append(*path, line, 0666);
}

std::string log_safe_url(std::string_view text) {
    auto parsed = url::parse(text);
    if (!parsed) return NOT_AN_ADDRESS;
    return parsed->origin().serialize() + parsed->pathname();
}

void on_page_load(ws::App& app, ws::Window&, const ws::PageLoadEvent& event) {
    if (event.kind != ws::PageLoadEvent::Kind::Finished) return;
    const bool handed_off = app.state<St>().login_handed_off.take();
    auto page = url::parse(event.url);
    if (!handed_off && !(page && is_login_page_path(page->pathname()))) return;
    std::string line(handed_off ? AFTER_HAND_OFF : "");
    line += PAGE;
    line += log_safe_url(event.url);
    line += ' ';
    if (page) line += first_error_value(*page);
    append_login_log(app, line);
}

}  // namespace yelt
