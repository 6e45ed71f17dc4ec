// A started application on the in-memory window shell: start-up has run and
// the main window shows the hosted application's start page.
#pragma once

#include <memory>

#include "context/context.h"
#include "json_print.h"
#include "src/lib/startup.h"
#include "src/lib/state.h"
#include "src/window_shell/fake/fake_shell.h"

namespace yelt::testing {

// Start-up as the program runs it, on the fake. The update task it starts
// runs forever, so it stays queued unless `keep_tasks` says otherwise.
inline std::unique_ptr<ws::fake::FakeApplication> started_app(bool keep_tasks = false) {
    auto context = ctx::build_context(ctx::embedded_assets());
    auto built = ws::fake::build(assemble(), std::move(*context));
    std::unique_ptr<ws::fake::FakeApplication> app(
        static_cast<ws::fake::FakeApplication*>(built.value->release()));
    app->run(on_run_event);
    if (!keep_tasks) app->fake().drop_tasks();
    return app;
}

inline constexpr const char* HOSTED_PAGE = "https://www.yeltos.kr/s/room/chat/1";

}  // namespace yelt::testing
