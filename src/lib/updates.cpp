#include "src/lib/updates.h"

#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "src/lib/startup.h"
#include "src/lib/state.h"
#include "src/lib/window_factory.h"
#include "src/shell/idle.h"

namespace yelt {

namespace {

// Whether a pending update is held, without copying its archive.
bool has_pending(St& st) {
    auto pending = st.pending_update.lock();
    return pending.value.has_value();
}

// The check itself: obtain the updater, check, download and verify. This
// build has no updater facility yet, so there is never a verified archive.
std::optional<PendingUpdate> check_and_download(ws::App& /*app*/) { return std::nullopt; }

// The facility's install, which verifies the archive again first.
bool install(ws::App& /*app*/, const PendingUpdate& /*update*/) { return false; }

}  // namespace

void update_loop(ws::App& app) {
    for (;;) {
        run_update_check(app);
        std::this_thread::sleep_for(UPDATE_CHECK_INTERVAL);
    }
}

void run_update_check(ws::App& app) {
    auto& st = app.state<St>();
    {
        auto checking = st.update_checking.lock();
        if (checking.value || has_pending(st)) {
            checking.lock.unlock();
            announce_update(app);
            return;
        }
        checking.value = true;
    }
    if (auto update = check_and_download(app)) {
        st.pending_update.set(std::move(*update));
        announce_update(app);
    } else {
        std::fprintf(stderr, "%s\n", NO_UPDATE_LINE);
    }
    st.update_checking.set(false);
}

void announce_update(ws::App& app) {
    auto version = update_ready(app);
    if (!version) return;
    auto window = app.get_window(MAIN_LABEL);
    if (!window) return;
    const auto script = fill_template("window.__yeltUpdate && window.__yeltUpdate({0})",
                                      {nlohmann::json(*version).dump()});
    (void)window->eval(script);  // a page still loading simply misses it and asks itself later
}

bool install_pending(ws::App& app) {
    auto update = app.state<St>().pending_update.take();
    if (!update) return false;
    return install(app, *update);
}

void update_now(ws::App& app) {
    if (install_pending(app)) app.restart();
}

std::optional<std::string> update_ready(ws::App& app) {
    auto pending = app.state<St>().pending_update.lock();
    if (!pending.value) return std::nullopt;
    return pending.value->version;
}

void update_idle(ws::App& app, uint64_t idle_ms, bool busy) {
    if (!shell::idle_install_ok(idle_ms, busy)) return;
    if (!has_pending(app.state<St>())) return;
    update_now(app);
}

}  // namespace yelt
