// Start-up: process entry, window-shell assembly, the setup callback, run
// events and the hand-over from a second launch.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/window_shell/window_shell.h"

namespace yelt {

inline constexpr ws::LogicalSize MAIN_WINDOW_SIZE{1280, 840};
inline constexpr ws::LogicalSize MAIN_WINDOW_MIN_SIZE{900, 600};
inline constexpr const char* MAIN_LABEL = "main";
inline constexpr const char* WINDOW_STATE_FILE = ".window-state.json";
inline constexpr uint32_t WINDOW_STATE_FLAGS = ws::state_flags::ALL_BUT_DECORATIONS;
static_assert(WINDOW_STATE_FLAGS == 0x2F);
inline constexpr size_t CONTEXT_THREAD_STACK = 8u * 1024 * 1024;

inline constexpr const char* BUILD_FAILED_MESSAGE = "yeltOS™ 앱을 띄우지 못했습니다";
inline constexpr const char* THREAD_FAILED_MESSAGE = "unable to create thread with 8MiB stack";
inline constexpr const char* CONTEXT_FAILED_MESSAGE = "failed to build the application context";
// How long the end of the program waits for background tasks still running.
inline constexpr std::chrono::milliseconds TASKS_END_WAIT{5000};
inline constexpr const char* TASKS_LEFT_MESSAGE =
    "background tasks still run at the end: the application is left to them";

// The platform's window shell: builds the application from the assembled
// builder and the context.
using Backend =
    std::function<ws::Result<std::unique_ptr<ws::Application>>(ws::Builder, ctx::AppContext)>;

// The process entry and `run`, beside it, over the window shell of this build.
Backend platform_backend();
int bin_main();
int run();
// `run` over a given window shell, so start-up can be driven on the fake.
int run_with(const Backend& backend);

// The builder with the facilities, state, command handler and setup, in
// start-up order.
ws::Builder assemble();
// Builds the context on a thread of its own with an 8 MiB stack; empty when
// the thread could not be created or ended without a result (both reported
// and fatal to the caller).
std::optional<ctx::AppContext> build_context_on_thread(ctx::AssetTable assets);

ws::Status setup(ws::App& app);
void on_run_event(ws::App& app, ws::RunEvent event);
void on_second_instance(ws::App& app, std::vector<std::string> args, std::string cwd);
void focus_main_window(ws::App& app);

}  // namespace yelt
