#include "src/lib/open_outside.h"

#include <atomic>
#include <memory>

namespace yelt {

bool is_web_address_text(std::string_view text) {
    return text.starts_with("http://") || text.starts_with("https://");
}

std::string opened_by_open_program(const ws::PlatformNames& names) {
    return std::string(names.open_program) + "(" + std::string(names.default_handler) + STEP_FAILED +
           ")";
}

std::string open_program_failed(const ws::PlatformNames& names, std::string_view what) {
    return std::string(names.default_handler) + STEP_FAILED + NEXT_STEP +
           std::string(names.open_program) + std::string(what);
}

void spawn_open_url(ws::App& app, const std::string& url) {
    if (!is_web_address_text(url)) return;
    app.processes().launch({std::string(app.platform_names().open_program), url}, [&app, url](const ws::Error&) {
        // Nobody waits for an answer here, so the facility's failure has no
        // one to go to.
        (void)app.opener().open_url(url);
    });
}

OpenOutcome open_url_outside(ws::App& app, const std::string& url) {
    // The launch belongs to the main thread; it keeps its own flag, since an
    // answer later than the wait still arrives and must land somewhere.
    auto opened = std::make_shared<std::atomic<bool>>(false);
    const bool in_time = app.run_on_main_within(
        [&app, url, opened] { opened->store(static_cast<bool>(app.opener().launch_default(url))); },
        WORKSPACE_WAIT);
    const ws::PlatformNames& names = app.platform_names();
    if (in_time && opened->load()) return {true, std::string(names.default_handler)};

    std::string message;
    auto ended = app.processes().run({std::string(names.open_program), url});
    if (!ended) {
        message = open_program_failed(names, DID_NOT_START) + ended.error.message;
    } else if (ended.value->success()) {
        return {true, opened_by_open_program(names)};
    } else {
        message = open_program_failed(names, ENDED) + ended.value->text();
    }

    auto by_opener = app.opener().open_url(url);
    if (by_opener) return {true, OPENED_BY_OPENER};
    return {false, message + OPENER_FAILED + by_opener.error.message};
}

}  // namespace yelt
