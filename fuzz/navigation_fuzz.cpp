// Addresses as a page or the engine could hand them over: the navigation
// hook, open_link, the login start and chat link tests and the login log's
// form of an address. Nothing may crash; a foreign web address never stays in
// the window, the browser is started at most once per address, and the log's
// form never keeps a query or a fragment.
#include <cstddef>
#include <cstdint>
#include <string>

#include "../tests/unit/lib_fixture.h"  // the started application the unit tests use
#include "src/lib/login_log.h"
#include "src/lib/navigation.h"
#include "src/lib/startup.h"
#include "src/lib/state.h"
#include "src/url/url.h"
#include "src/window_shell/fake/fake_shell.h"

namespace {

// A real login would start threads and sockets; its own tests cover that road.
void login_started(ws::App&, std::string) {}

ws::fake::FakeApplication& app() {
    static auto* application = [] {
        yelt::set_login_start(login_started);
        return yelt::testing::started_app().release();
    }();
    return *application;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    auto& fake = app().fake();
    auto main = fake.window("main");
    if (!main) __builtin_trap();
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const bool in_app = data[0] & 1;
    fake.state<yelt::St>().in_app_login_at.set(
        in_app ? std::optional(fake.clock().monotonic()) : std::nullopt);

    const std::string logged = yelt::log_safe_url(text);
    if (logged.find_first_of("?#") != std::string::npos) __builtin_trap();
    (void)yelt::is_chat_link(text);

    fake.processes_.spawned.clear();
    const bool loads = main->fire_navigation(text, ws::FrameScope::Embedded);
    if (fake.processes_.spawned.size() > 1) __builtin_trap();
    const auto parsed = url::parse(text);
    if (loads && parsed && (parsed->scheme() == "http" || parsed->scheme() == "https")) {
        const bool hosted = url::same_origin(text, "https://www.yeltos.kr");
        if (!hosted && !(in_app && parsed->scheme() == "https")) __builtin_trap();
    }

    main->current_url = "https://www.yeltos.kr/";
    fake.processes_.spawned.clear();
    (void)fake.call("main", "open_link", {{"url", text}});
    if (fake.processes_.spawned.size() > 1) __builtin_trap();
    // Chat windows it opened go again, so that the next input starts alike.
    for (const auto& w : fake.windows()) {
        if (w->label() != "main") (void)w->close();
    }
    main->navigations.clear();
    main->current_url = "https://www.yeltos.kr/";

    fake.state<yelt::St>().login_handed_off.set(data[0] & 2);
    main->fire_page_load(ws::PageLoadEvent::Kind::Finished, text);
    return 0;
}
