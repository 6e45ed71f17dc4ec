#include "src/window_shell/gtk/session_bus.h"

#include <gio/gio.h>

namespace ws::gtk {

struct SessionBus::State {
    // The process's shared connection, kept for the life of the process with
    // exit-on-close off, closed or not: while it is kept, nobody (GTK, the
    // engine) gets a fresh shared one that would end the process.
    GDBusConnection* shared = nullptr;
    GDBusConnection* connection = nullptr;
    gulong closed_handler = 0;
    bool connecting = false;
    // The process's shared connection has closed once; it may still be held
    // elsewhere, closed, so later connections are the shell's own.
    bool lost_shared = false;
    std::vector<std::function<void(GDBusConnection*)>> waiting;

    void forget() {
        if (!connection) return;
        g_signal_handler_disconnect(connection, closed_handler);
        closed_handler = 0;
        g_clear_object(&connection);
    }

    ~State() {
        forget();
        g_clear_object(&shared);
    }

    // GDBus ends the whole process when the shared connection closes (the
    // bus went away); the shell goes on without it instead, and the next
    // call reaches for a bus again.
    void take(GDBusConnection* made) {
        g_dbus_connection_set_exit_on_close(made, FALSE);
        connection = made;
        closed_handler = g_signal_connect(
            made, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer self) {
                auto* state = static_cast<State*>(self);
                state->lost_shared = true;
                state->forget();
            }),
            this);
    }

    void connected(GDBusConnection* made) {
        connecting = false;
        auto uses = std::move(waiting);
        waiting.clear();
        if (!made) return;  // no session bus: these calls are dropped
        take(made);
        for (auto& use : uses) use(connection);
    }
};

namespace {

struct Pending {
    std::weak_ptr<SessionBus::State> state;
};

void on_shared(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> owned(static_cast<Pending*>(data));
    g_autoptr(GDBusConnection) made = g_bus_get_finish(result, nullptr);
    if (auto state = owned->state.lock()) {
        if (made && !state->shared) state->shared = G_DBUS_CONNECTION(g_object_ref(made));
        state->connected(static_cast<GDBusConnection*>(g_steal_pointer(&made)));
    }
}

void on_own(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> owned(static_cast<Pending*>(data));
    g_autoptr(GDBusConnection) made = g_dbus_connection_new_for_address_finish(result, nullptr);
    if (auto state = owned->state.lock()) {
        state->connected(static_cast<GDBusConnection*>(g_steal_pointer(&made)));
    }
}

}  // namespace

SessionBus::SessionBus() : state_(std::make_shared<State>()) {}
SessionBus::~SessionBus() = default;

void SessionBus::start() {
    if (state_->connection || state_->connecting) return;
    state_->connecting = true;
    if (!state_->lost_shared) {
        g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_shared, new Pending{state_});
        return;
    }
    g_autofree gchar* address =
        g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!address) {
        state_->connected(nullptr);
        return;
    }
    g_dbus_connection_new_for_address(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, on_own, new Pending{state_});
}

void SessionBus::with(std::function<void(GDBusConnection*)> use) {
    if (state_->connection) {
        use(state_->connection);
        return;
    }
    state_->waiting.push_back(std::move(use));
    start();
}

}  // namespace ws::gtk
