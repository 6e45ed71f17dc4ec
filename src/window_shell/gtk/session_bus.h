// The user's session bus, reached once and kept, for the notification, the
// launcher badge and the file manager. Used on the main thread only; calls
// made before the connection is there wait for it, and are dropped if there
// is no bus. Losing the bus never ends the process: calls fail quietly until
// a bus is back.
#pragma once

#include <functional>
#include <memory>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

namespace ws::gtk {

class SessionBus {
public:
    SessionBus();
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // Reaches for the bus now, so that the process's shared connection is
    // told early not to end the process when it closes.
    void start();

    // Runs use with the connection, now or once it is made; never when the
    // bus cannot be reached (a later call tries again).
    void with(std::function<void(GDBusConnection*)> use);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace ws::gtk
