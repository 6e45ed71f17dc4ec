// One running instance per user: a Unix-domain socket in the user's runtime
// folder, named after the bundle identifier. A second launch hands its
// argument list and working folder to the running instance and ends; the
// running instance hears it on its main loop. A lock file beside the socket
// says whether an instance runs, so a socket left by a crash never blocks
// start-up and two launches at once cannot both become the running one.
// Peers of another user are never talked to, in either direction.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "src/window_shell/gtk/handoff.h"

namespace ws::gtk {

class SingleInstance {
public:
    enum class Outcome {
        Primary,     // this process is the running instance and listens
        HandedOver,  // a running instance took the launch; end with status 0
        Unavailable  // no socket could be had; run without the facility
    };

    struct Start {
        Outcome outcome = Outcome::Unavailable;
        std::unique_ptr<SingleInstance> instance;  // set for Primary
    };

    // Hands `self` over to a running instance, or becomes it.
    static Start start(const std::string& bundle_id, const Handoff& self);

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Starts accepting on the default main context; on_handoff runs there
    // for every well-formed message of a same-user peer.
    void listen(std::function<void(Handoff)> on_handoff);
    // Stops listening, removes the socket file and releases the lock.
    void close();

    const std::string& socket_path() const { return socket_path_; }

private:
    struct Listener;
    SingleInstance(std::string socket_path, int listen_fd, int lock_fd);

    std::string socket_path_;
    int listen_fd_ = -1;
    int lock_fd_ = -1;
    std::shared_ptr<Listener> listener_;
};

}  // namespace ws::gtk
