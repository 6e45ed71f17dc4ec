// Command calls as a page could send them: any command name and any argument
// text, through the permission gate and the dispatcher on the in-memory shell.
// Every call must be answered exactly once (or left to the shell), never crash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "../tests/unit/lib_fixture.h"  // the started application the unit tests use
#include "context/acl.h"
#include "src/lib/startup.h"
#include "src/window_shell/fake/fake_shell.h"

namespace {

ws::fake::FakeApplication& app() {
    static auto* application = yelt::testing::started_app().release();
    return *application;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    auto& fake = app().fake();
    auto main = fake.window("main");
    if (!main) return 0;  // a fuzzed win_close ended the fixture's window
    // First byte picks the command (or a foreign name), second the page.
    const auto commands = std::size(ctx::COMMANDS);
    const size_t name_size = std::min<size_t>(data[1] % 8, size - 2);
    std::string command = data[0] < commands * 10
                              ? std::string(ctx::COMMANDS[data[0] % commands])
                              : std::string(reinterpret_cast<const char*>(data + 2), name_size);
    if (command == "win_close" || command == "update_now") return 0;
    static const char* pages[] = {"https://www.yeltos.kr/", "https://evil.example/",
                                  "yelt://localhost/index.html", "about:blank"};
    main->current_url = pages[data[1] % std::size(pages)];
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    auto args = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (args.is_discarded()) args = nlohmann::json::object();
    auto answer = fake.call("main", command, std::move(args));
    fake.run_tasks();
    main->ops.clear();
    fake.badge_counts.clear();
    fake.notifier_.shown.clear();
    if (!answer->answered) __builtin_trap();
    return 0;
}
