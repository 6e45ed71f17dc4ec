#include "src/window_shell/gtk/session_bus.h"

#include <gio/gio.h>

namespace ws::gtk {

struct SessionBus::State {
    GDBusConnection* connection = nullptr;
    bool connecting = false;
    std::vector<std::function<void(GDBusConnection*)>> waiting;

    ~State() {
        if (connection) g_object_unref(connection);
    }
};

namespace {

struct Pending {
    std::weak_ptr<SessionBus::State> state;
};

}  // namespace

SessionBus::SessionBus() : state_(std::make_shared<State>()) {}
SessionBus::~SessionBus() = default;

void SessionBus::with(std::function<void(GDBusConnection*)> use) {
    if (state_->connection) {
        use(state_->connection);
        return;
    }
    state_->waiting.push_back(std::move(use));
    if (state_->connecting) return;
    state_->connecting = true;
    auto* pending = new Pending{state_};
    g_bus_get(
        G_BUS_TYPE_SESSION, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Pending> owned(static_cast<Pending*>(data));
            g_autoptr(GDBusConnection) connection = g_bus_get_finish(result, nullptr);
            auto state = owned->state.lock();
            if (!state) return;
            state->connecting = false;
            auto waiting = std::move(state->waiting);
            state->waiting.clear();
            if (!connection) return;  // no session bus: these calls are dropped
            state->connection = static_cast<GDBusConnection*>(g_steal_pointer(&connection));
            for (auto& waiting_use : waiting) waiting_use(state->connection);
        },
        pending);
}

}  // namespace ws::gtk
