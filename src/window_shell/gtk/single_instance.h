// One running instance per user: a Unix-domain socket in the user's runtime
// folder, named after the bundle identifier. A second launch hands its
// argument list and working folder to the running instance and ends once the
// instance has answered that it took them; the running instance hears it on
// its main loop. A lock file beside the socket decides which process is the
// running instance, never a connection that did or did not succeed: a socket
// left by a crash never blocks start-up, two launches at once cannot both
// become the running one, and a launch that finds the lock held retries the
// hand-over for a while but never starts as a second instance. Peers of
// another user are never talked to, in either direction; peers that connect
// and send nothing are dropped soon, so a flood of them cannot lock launches
// out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "src/window_shell/gtk/handoff.h"

namespace ws::gtk {

class SingleInstance {
public:
    enum class Outcome {
        Primary,      // this process is the running instance and listens
        HandedOver,   // a running instance took the launch; end with status 0
        NotAnswered,  // another process holds the lock and never took the launch
        Unavailable   // no socket could be had; run without the facility
    };

    struct Start {
        Outcome outcome = Outcome::Unavailable;
        std::unique_ptr<SingleInstance> instance;  // set for Primary
    };

    // A launch that finds the lock held tries to hand over for this long.
    static constexpr std::chrono::milliseconds HANDOFF_GIVE_UP{20000};

    // Hands `self` over to a running instance, or becomes it.
    static Start start(const std::string& bundle_id, const Handoff& self,
                       std::chrono::milliseconds give_up = HANDOFF_GIVE_UP);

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
