#include "src/lib/updates.h"

#include <cstdio>
#include <exception>

#include "context/json_text.h"
#include "src/lib/startup.h"
#include "src/lib/state.h"
#include "src/lib/window_factory.h"

namespace yelt {

namespace {

constexpr const char* ANNOUNCE_TEMPLATE = "window.__yeltUpdate && window.__yeltUpdate({0})";

// Whether a pending update is held, without copying its archive.
bool has_pending(St& st) {
    auto pending = st.pending_update.lock();
    return pending.value.has_value();
}

// One line on standard error for work that ended by an exception instead of
// a value: the loop goes on, and the failure is not silent.
void report_dropped(const char* what) {
    std::fprintf(stderr, "update check dropped: %s\n", what);
}

// Obtain the updater, check, download and verify. Any failure is the same
// answer, nothing to store; its reason is dropped here on purpose.
std::optional<PendingUpdate> check_and_download(ws::App& app) {
    try {
        auto updater = app.updater();
        if (!updater) return std::nullopt;
        auto offered = (*updater.value)->check();
        if (!offered || !*offered.value) return std::nullopt;
        auto archive = (*updater.value)->download(**offered.value);
        if (!archive) return std::nullopt;
        return PendingUpdate{std::move(**offered.value), std::move(*archive.value)};
    } catch (const std::exception& e) {
        report_dropped(e.what());
    } catch (...) {
        report_dropped("unknown failure");
    }
    return std::nullopt;
}

}  // namespace

void update_loop(ws::App& app, std::chrono::nanoseconds interval) {
    for (;;) {
        try {
            run_update_check(app);
        } catch (const std::exception& e) {
            report_dropped(e.what());
        } catch (...) {
            report_dropped("unknown failure");
        }
        app.clock().sleep_for(interval);
    }
}

void run_update_check(ws::App& app) {
    auto& st = app.state<St>();
    {
        auto checking = st.update_checking.lock();
        // Lock order: update_checking, then pending_update inside it.
        if (checking.value || has_pending(st)) {
            checking.lock.unlock();
            announce_update(app);
            return;
        }
        checking.value = true;
    }
    // However this run ends, the next check may start.
    struct CheckDone {
        St& st;
        ~CheckDone() { st.update_checking.set(false); }
    } done{st};

    if (auto update = check_and_download(app)) {
        st.pending_update.set(std::move(*update));
        announce_update(app);
    } else {
        std::fprintf(stderr, "%s\n", NO_UPDATE_LINE);
    }
}

void announce_update(ws::App& app) {
    auto version = update_ready(app);
    if (!version) return;
    auto window = app.get_window(MAIN_LABEL);
    if (!window) return;
    // The version came from the update server: written by the one JSON
    // writer for outside text, which cannot throw on bytes that are not UTF-8.
    const std::string quoted = ctx::json_quoted(*version);
    // A page still loading misses it and asks with update_ready once loaded.
    (void)window->eval(fill_template(ANNOUNCE_TEMPLATE, {quoted}));
}

bool install_pending(ws::App& app) {
    auto pending = app.state<St>().pending_update.take();
    if (!pending) return false;
    auto updater = app.updater();
    if (!updater) return false;
    // A failed install is dropped: nothing is pending until a later check
    // downloads the update again.
    return static_cast<bool>((*updater.value)->install(pending->update, pending->archive));
}

void update_now(ws::App& app) {
    if (install_pending(app)) app.restart();
}

std::optional<std::string> update_ready(ws::App& app) {
    auto pending = app.state<St>().pending_update.lock();
    if (!pending.value) return std::nullopt;
    return pending.value->update.version;
}

bool idle_install_ok(uint64_t idle_ms, bool busy) { return idle_ms >= IDLE_INSTALL_MS && !busy; }

void update_idle(ws::App& app, uint64_t idle_ms, bool busy) {
    if (!idle_install_ok(idle_ms, busy)) return;
    if (!has_pending(app.state<St>())) return;
    update_now(app);
}

}  // namespace yelt
