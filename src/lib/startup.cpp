#include "src/lib/startup.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "src/lib/app_origin.h"
#include "src/lib/dispatcher.h"
#include "src/lib/state.h"
#include "src/lib/updates.h"
#include "src/lib/window_factory.h"
#include "src/url/url.h"

namespace yelt {

namespace {

struct ContextJob {
    std::optional<ctx::AssetTable> assets;
    std::optional<ctx::AppContext> result;
};

void* context_thread_main(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    job->result = ctx::build_context(std::move(*job->assets));
    return nullptr;
}

}  // namespace

ws::Builder assemble() {
    ws::Builder builder;
    // The single instance goes first so that a second launch hands over
    // before any other facility starts.
    builder.single_instance(on_second_instance)
        .window_state(ws::WindowStateSettings{WINDOW_STATE_FILE, WINDOW_STATE_FLAGS})
        .opener()
        .dialog()
        .notification()
        .updater()
        .manage(std::make_shared<St>())
        .invoke_handler(dispatch_command)
        .setup(setup);
    return builder;
}

std::optional<ctx::AppContext> build_context_on_thread(ctx::AssetTable assets) {
    ContextJob job;
    job.assets.emplace(std::move(assets));

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, context_thread_main, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "%s\n", THREAD_FAILED_MESSAGE);
        return std::nullopt;
    }
    pthread_join(thread, nullptr);
    if (!job.result) {
        std::fprintf(stderr, "%s\n", CONTEXT_FAILED_MESSAGE);
        return std::nullopt;
    }
    return std::move(job.result);
}

int run_with(const Backend& backend) {
    ws::Builder builder = assemble();
    auto context = build_context_on_thread(ctx::embedded_assets());
    if (!context) return 101;
    auto app = backend(std::move(builder), std::move(*context));
    if (!app) {
        std::fprintf(stderr, "%s: %s\n", BUILD_FAILED_MESSAGE, app.error.message.c_str());
        return 101;
    }
    std::unique_ptr<ws::Application>& application = *app.value;
    const int code = application->run(on_run_event);
    // Tasks hold the application handle: it goes only once none runs. One
    // that does not end in time keeps it for the little that is left of the
    // process.
    if (!application->end_tasks(TASKS_END_WAIT)) {
        std::fprintf(stderr, "%s\n", TASKS_LEFT_MESSAGE);
        static auto* left_to_tasks = new std::vector<std::unique_ptr<ws::Application>>();
        left_to_tasks->push_back(std::move(application));
    }
    return code;
}

ws::Status setup(ws::App& app) {
    auto origin = url::parse(app_origin());
    if (!origin) return ws::Status::fail("invalid application origin: " + app_origin());
    auto window =
        open_app_window(app, MAIN_LABEL, *origin, MAIN_WINDOW_SIZE.width, MAIN_WINDOW_SIZE.height,
                        MAIN_WINDOW_MIN_SIZE.width, MAIN_WINDOW_MIN_SIZE.height);
    if (!window) return ws::Status::fail(window.error.message);
    app.spawn([&app] { update_loop(app); }, "update_loop");
    return ws::Status::success();
}

void on_run_event(ws::App& app, ws::RunEvent event) {
    if (event == ws::RunEvent::ExitRequested) {
        (void)install_pending(app);  // the exit goes ahead whatever the install did
    }
}

void on_second_instance(ws::App& app, std::vector<std::string> /*args*/, std::string /*cwd*/) {
    focus_main_window(app);
}

void focus_main_window(ws::App& app) {
    auto window = app.get_window(MAIN_LABEL);
    if (!window) return;
    // Each step is tried even when the one before failed.
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
}

}  // namespace yelt
