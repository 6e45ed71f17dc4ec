/*
 * Holds the shared, backend-independent parts of the window shell. These are the text of a process
 * end, the computer's clocks, operating-system error text and the default process launch. They
 * also cover the one-answer guard of a page call's responder, the builder's record of facilities
 * and handlers, and the gate every page call passes. Responder::resolve and reject both go through
 * claim, so across threads only one answer is ever sent. handle_page_call is where permissions,
 * argument shape and the fallback "not found" answer are applied, in that order.
 */
#include "src/window_shell/window_shell.h"

#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

namespace ws {

// A code takes precedence over a signal when both are set. Code 1 gives "exit status: 1", and a
// signal gives "signal: N" followed by its abbreviation when the system knows one.
std::string ExitStatus::text() const {
    if (code) return "exit status: " + std::to_string(*code);
    if (signal) {
        // glibc's sigabbrev_np answers the name without its "SIG" prefix, or null for a number
        // with no name, which is why the prefix is added here and the null case is skipped.
        const char* name = sigabbrev_np(*signal);
        std::string out = "signal: " + std::to_string(*signal);
        if (name) out += std::string(" (SIG") + name + ")";
        return out;
    }
    return "exit status: unknown";
}

namespace {

class SystemClock final : public Clock {
public:
    std::chrono::steady_clock::time_point monotonic() override {
        // CLOCK_MONOTONIC on Linux: it does not advance while suspended.
        return std::chrono::steady_clock::now();
    }
    std::chrono::system_clock::time_point wall() override {
        return std::chrono::system_clock::now();
    }
    void sleep_for(std::chrono::nanoseconds duration) override {
        std::this_thread::sleep_for(duration);
    }
};

}  // namespace

Clock& system_clock() {
    // A function-local static: one instance for the whole process, built on the first call, which
    // C++ makes thread-safe.
    static SystemClock clock;
    return clock;
}

std::string os_error_text(int error_number) {
    char buf[256];
    // The GNU strerror_r answers a pointer that may or may not be buf.
    const char* text = strerror_r(error_number, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

// This default starts the program synchronously through spawn and calls if_not_started only on
// failure; with no callback given, the error is dropped.
void Processes::launch(std::vector<std::string> argv, IfNotStarted if_not_started) {
    auto started = spawn(argv);
    if (!started && if_not_started) if_not_started(started.error);
}

void Responder::resolve(Json value) {
    if (claim()) send_value(std::move(value));
}
void Responder::resolve_null() { resolve(Json(nullptr)); }
void Responder::resolve_bool(bool value) { resolve(Json(value)); }
void Responder::resolve_text(std::string text) { resolve(Json(std::move(text))); }

// Parses the current address on every call; an absent or unparsable address counts as a different
// origin.
bool Window::shows_page_of(const url::Origin& origin) {
    const auto address = url();
    if (!address) return false;
    const auto page = url::parse(*address);
    return page && url::same_origin(page->origin(), origin);
}

// Test-and-set under the mutex: exactly one caller ever gets true, and answered_ never returns to
// false.
bool Responder::claim() {
    std::lock_guard lock(mu_);
    if (answered_) return false;
    answered_ = true;
    return true;
}

bool Responder::answered() const {
    std::lock_guard lock(mu_);
    return answered_;
}

// Each facility call appends to facilities_, so calling one twice lists it twice, while a handler
// or settings value is replaced by the latest call.
Builder& Builder::single_instance(SecondInstanceHandler handler) {
    on_second_instance_ = std::move(handler);
    facilities_.push_back(Facility::SingleInstance);
    return *this;
}

Builder& Builder::window_state(WindowStateSettings settings) {
    window_state_ = std::move(settings);
    facilities_.push_back(Facility::WindowState);
    return *this;
}

Builder& Builder::opener() {
    facilities_.push_back(Facility::Opener);
    return *this;
}

Builder& Builder::dialog() {
    facilities_.push_back(Facility::Dialog);
    return *this;
}

Builder& Builder::notification() {
    facilities_.push_back(Facility::Notification);
    return *this;
}

Builder& Builder::updater() {
    facilities_.push_back(Facility::Updater);
    return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
    command_handler_ = std::move(handler);
    return *this;
}

Builder& Builder::setup(SetupHandler handler) {
    setup_ = std::move(handler);
    return *this;
}

// Answers nullptr for a type that was never managed; managing the same type again replaces the
// earlier value.
void* Builder::managed(std::type_index type) const {
    auto it = managed_.find(type);
    return it == managed_.end() ? nullptr : it->second.get();
}

ctx::PageKind page_kind_of(std::string_view top_level_url) {
    const auto colon = top_level_url.find(':');
    if (colon != std::string_view::npos && top_level_url.substr(0, colon) == LOCAL_SCHEME) {
        return ctx::PageKind::Local;
    }
    return ctx::PageKind::Remote;
}

void handle_page_call(App& app, const CommandHandler& handler, const ctx::CallSite& site,
                      Invoke call, Json args) {
    // Without a responder the call could never be answered, so it is dropped before any check.
    if (!call.responder) return;
    // The permission check comes first, so a refused command never reaches the handler or has its
    // arguments touched.
    if (!app.context().permissions.allows(call.command, site)) {
        call.responder->reject(ctx::acl_refusal(call.command));
        return;
    }
    // Null, arrays and other values become an empty object, keeping the handler's promise of an
    // object.
    if (!args.is_object()) args = Json::object();
    call.app = &app;
    // The handler may move the responder into a task (an asynchronous
    // command); keep our own reference so an unhandled call is still answered.
    ResponderPtr responder = call.responder;
    // An empty handler counts as not handling the call.
    const bool handled = handler && handler(call, args);
    // A handler that answered but still returned false is not answered twice.
    if (!handled && !responder->answered()) {
        responder->reject("command " + call.command + " not found");
    }
}

}  // namespace ws
