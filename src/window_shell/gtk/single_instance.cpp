#include "src/window_shell/gtk/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "src/base/fd.h"
#include "src/base/write_all.h"

namespace ws::gtk {

namespace {

constexpr const char* SOCKET_SUFFIX = ".sock";
constexpr const char* LOCK_SUFFIX = ".lock";
constexpr std::string_view ACK = "ok\n";
// Pauses between tries, doubling from the first to the last.
constexpr auto RETRY_PAUSE_FIRST = std::chrono::milliseconds(50);
constexpr auto RETRY_PAUSE_MOST = std::chrono::milliseconds(1000);
// One try: connecting (the running instance's queue of new connections may
// be full), then the running instance's answer to the line.
constexpr int CONNECT_TIMEOUT_MS = 1000;
constexpr int HANDOFF_ACK_TIMEOUT_MS = 5000;
// A launch sends its line as soon as it is connected, so a peer that has not
// finished its line in this time is not a launch; it is dropped.
constexpr guint PEER_READ_TIMEOUT_MS = 1000;
// Peers read at once; a new one beyond this makes the oldest go.
constexpr size_t PEERS_MAX = 64;
// Connections taken per wake-up of the socket watch, so that a flood of them
// cannot hold the main loop.
constexpr int ACCEPTS_PER_WAKE = 64;
// When the process is out of descriptors, the socket watch rests this long
// before it tries again instead of waking at once, for ever.
constexpr guint ACCEPT_PAUSE_MS = 250;
constexpr int LISTEN_BACKLOG = 64;

std::string runtime_dir() {
    const char* env = g_getenv("XDG_RUNTIME_DIR");
    if (env && env[0] == '/') return env;
    return g_get_user_runtime_dir();
}

bool fits_sun_path(const std::string& path) { return path.size() < sizeof(sockaddr_un{}.sun_path); }

sockaddr_un address_of(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

bool peer_is_same_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == getuid();
}

void set_timeout(int fd, int option, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    (void)setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);  // without it a try may take longer
}

// Waits until the peer has answered ACK (true), or closed, failed or let the
// time pass without it (false).
bool wait_for_ack(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string got;
    char buf[16];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got.append(buf, static_cast<size_t>(n));
        if (got.size() >= ACK.size()) return got.compare(0, ACK.size(), ACK) == 0;
    }
}

enum class Try { HandedOver, Foreign, NoListener, Again };

// One try at handing the launch to the running instance: it counts only
// when the instance has answered that it took the line.
Try try_hand_over(const std::string& path, const Handoff& self,
                  std::chrono::steady_clock::time_point deadline) {
    const base::Fd owned(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!owned) return Try::Again;
    const int fd = owned.get();
    set_timeout(fd, SO_SNDTIMEO, CONNECT_TIMEOUT_MS);
    const sockaddr_un addr = address_of(path);
    Try result = Try::Again;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno == ECONNREFUSED || errno == ENOENT) result = Try::NoListener;
    } else {
        if (!peer_is_same_user(fd)) {
            result = Try::Foreign;
        } else if (base::write_all(fd, encode_handoff(self))) {
            shutdown(fd, SHUT_WR);
            const auto ack_by =
                std::min(deadline, std::chrono::steady_clock::now() +
                                       std::chrono::milliseconds(HANDOFF_ACK_TIMEOUT_MS));
            if (wait_for_ack(fd, ack_by)) result = Try::HandedOver;
        }
    }
    return result;
}

int bind_listener(const std::string& path) {
    base::Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return -1;
    const sockaddr_un addr = address_of(path);
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0 || listen(fd.get(), LISTEN_BACKLOG) != 0) {
        return -1;
    }
    return fd.release();
}

}  // namespace

// The accepting side, on the main loop. Shared with its GLib sources so that
// a source that fires after close() finds it stopped instead of freed.
struct SingleInstance::Listener : std::enable_shared_from_this<Listener> {
    struct Peer {
        int fd = -1;
        guint watch = 0;
        guint timeout = 0;
        std::string buffer;
    };
    struct PeerRef {
        Listener* listener;
        Peer* peer;
    };
    struct ReadOutcome {
        bool keep_watching = false;
        std::optional<Handoff> handoff;
    };

    int listen_fd = -1;
    guint accept_watch = 0;
    guint accept_pause = 0;
    bool out_of_descriptors = false;
    bool stopped = false;
    std::vector<std::unique_ptr<Peer>> peers;  // oldest first
    std::function<void(Handoff)> on_handoff;

    void drop(Peer* peer) {
        if (peer->watch) g_source_remove(peer->watch);
        if (peer->timeout) g_source_remove(peer->timeout);
        ::close(peer->fd);
        std::erase_if(peers, [&](const auto& p) { return p.get() == peer; });
    }

    void arm() { accept_watch = g_unix_fd_add(listen_fd, G_IO_IN, on_acceptable, this); }

    void stop() {
        stopped = true;
        if (accept_watch) g_source_remove(accept_watch);
        if (accept_pause) g_source_remove(accept_pause);
        accept_watch = accept_pause = 0;
        while (!peers.empty()) drop(peers.back().get());
    }

    // Out of descriptors: the pending connection stays in the queue and the
    // socket stays readable, so the watch would fire again at once, for ever.
    // It rests instead, and the oldest peer makes room.
    void pause_accepting() {
        if (accept_watch) g_source_remove(accept_watch);
        accept_watch = 0;
        if (!peers.empty()) drop(peers.front().get());
        if (!out_of_descriptors) {
            std::fprintf(stderr, "single instance: out of descriptors; the socket rests %u ms\n",
                         ACCEPT_PAUSE_MS);
        }
        out_of_descriptors = true;
        accept_pause = g_timeout_add(ACCEPT_PAUSE_MS, on_pause_over, this);
    }

    // Answers whether a launch was handed on (the listener may be stopped
    // by then and must not be touched).
    bool accept_some() {
        for (int i = 0; i < ACCEPTS_PER_WAKE; ++i) {
            const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EINTR) continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    pause_accepting();
                }
                return false;  // EAGAIN: nothing more to take now
            }
            out_of_descriptors = false;
            if (!peer_is_same_user(fd)) {
                ::close(fd);
                continue;
            }
            auto owned = std::make_unique<Peer>();
            owned->fd = fd;
            Peer* peer = owned.get();
            if (peers.size() >= PEERS_MAX) drop(peers.front().get());
            peers.push_back(std::move(owned));
            // A launch has sent its line by the time it is taken, as a rule.
            ReadOutcome outcome = read_peer(peer);
            if (!outcome.keep_watching) {
                if (finish(peer, std::move(outcome))) return true;
                continue;
            }
            peer->watch = g_unix_fd_add_full(
                G_PRIORITY_DEFAULT, fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                on_peer_readable, new PeerRef{this, peer}, free_peer_ref);
            peer->timeout =
                g_timeout_add_full(G_PRIORITY_DEFAULT, PEER_READ_TIMEOUT_MS, on_peer_timeout,
                                   new PeerRef{this, peer}, free_peer_ref);
        }
        return false;
    }

    // Reads what the peer has sent so far.
    ReadOutcome read_peer(Peer* peer) {
        char buf[4096];
        for (;;) {
            const ssize_t n = recv(peer->fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {true, std::nullopt};
            if (n <= 0) break;  // end of the message (or an error)
            peer->buffer.append(buf, static_cast<size_t>(n));
            if (peer->buffer.size() > HANDOFF_MAX_BYTES) return {};
            if (peer->buffer.find('\n') != std::string::npos) break;
        }
        const size_t end = peer->buffer.find('\n');
        auto handoff = parse_handoff(end == std::string::npos
                                         ? std::string_view(peer->buffer)
                                         : std::string_view(peer->buffer).substr(0, end + 1));
        if (handoff) (void)base::write_all(peer->fd, ACK);  // a launcher that is gone tries no more
        return {false, std::move(handoff)};
    }

    // Drops the peer and hands its launch on; answers whether it did. The
    // handler may stop the whole listener: nothing of it is touched after.
    bool finish(Peer* peer, ReadOutcome outcome) {
        auto handler = on_handoff;
        drop(peer);
        if (!outcome.handoff || !handler) return false;
        handler(std::move(*outcome.handoff));
        return true;
    }

    static void free_peer_ref(gpointer data) { delete static_cast<PeerRef*>(data); }

    static gboolean on_peer_readable(gint, GIOCondition, gpointer data) {
        auto* ref = static_cast<PeerRef*>(data);
        Listener* listener = ref->listener;
        Peer* peer = ref->peer;
        ReadOutcome outcome = listener->read_peer(peer);
        if (outcome.keep_watching) return G_SOURCE_CONTINUE;
        peer->watch = 0;  // this source ends by returning REMOVE
        auto keep = listener->shared_from_this();
        listener->finish(peer, std::move(outcome));
        return G_SOURCE_REMOVE;
    }

    static gboolean on_peer_timeout(gpointer data) {
        auto* ref = static_cast<PeerRef*>(data);
        ref->peer->timeout = 0;
        ref->listener->drop(ref->peer);
        return G_SOURCE_REMOVE;
    }

    static gboolean on_acceptable(gint, GIOCondition, gpointer data) {
        auto* listener = static_cast<Listener*>(data);
        auto keep = listener->shared_from_this();
        listener->accept_some();
        // Paused or stopped meanwhile: its source is gone already.
        return listener->accept_watch ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    }

    static gboolean on_pause_over(gpointer data) {
        auto* listener = static_cast<Listener*>(data);
        listener->accept_pause = 0;
        if (!listener->stopped) listener->arm();
        return G_SOURCE_REMOVE;
    }
};

SingleInstance::SingleInstance(std::string socket_path, int listen_fd, int lock_fd)
    : socket_path_(std::move(socket_path)), listen_fd_(listen_fd), lock_fd_(lock_fd) {}

SingleInstance::~SingleInstance() { close(); }

namespace {

// Hands the launch to the holder of the lock, trying again with growing
// pauses until it gives up. Primary when the lock came free meanwhile
// (the instance ended): lock_fd then holds it.
SingleInstance::Outcome hand_over_to_lock_holder(const std::string& socket_path, int lock_fd,
                                                 const Handoff& self,
                                                 std::chrono::milliseconds give_up) {
    using Outcome = SingleInstance::Outcome;
    const auto deadline = std::chrono::steady_clock::now() + give_up;
    auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(RETRY_PAUSE_FIRST);
    for (;;) {
        switch (try_hand_over(socket_path, self, deadline)) {
            case Try::HandedOver:
                return Outcome::HandedOver;
            case Try::Foreign:
                // Another user's process at our name: not an instance of ours
                // to hand to, and not one to wait for.
                return Outcome::Unavailable;
            case Try::NoListener:
            case Try::Again:
                break;
        }
        if (flock(lock_fd, LOCK_EX | LOCK_NB) == 0) return Outcome::Primary;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return Outcome::NotAnswered;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2,
                         std::chrono::duration_cast<std::chrono::milliseconds>(RETRY_PAUSE_MOST));
    }
}

}  // namespace

SingleInstance::Start SingleInstance::start(const std::string& bundle_id, const Handoff& self,
                                            std::chrono::milliseconds give_up) {
    Start result;
    const std::string dir = runtime_dir();
    const std::string socket_path = dir + "/" + bundle_id + SOCKET_SUFFIX;
    const std::string lock_path = dir + "/" + bundle_id + LOCK_SUFFIX;
    if (bundle_id.empty() || bundle_id.find('/') != std::string::npos ||
        !fits_sun_path(socket_path)) {
        return result;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);

    const int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    const bool have_lock = lock_fd >= 0 && flock(lock_fd, LOCK_EX | LOCK_NB) == 0;

    if (!have_lock && lock_fd >= 0) {
        // Someone holds the lock: that process is the running instance, busy
        // or on its way to listening, whatever its socket does now.
        result.outcome = hand_over_to_lock_holder(socket_path, lock_fd, self, give_up);
        if (result.outcome != Outcome::Primary) {
            ::close(lock_fd);
            return result;
        }
    } else if (lock_fd < 0) {
        // No lock file of our own (a folder we cannot write to): the socket
        // alone decides; a refused or missing one is a crashed instance's.
        const auto deadline = std::chrono::steady_clock::now() + give_up;
        switch (try_hand_over(socket_path, self, deadline)) {
            case Try::HandedOver:
                result.outcome = Outcome::HandedOver;
                return result;
            case Try::NoListener:
                break;
            case Try::Foreign:
            case Try::Again:
                return result;
        }
    }
    // We hold the lock, so any socket file there is a crashed instance's.
    (void)unlink(socket_path.c_str());
    const int listen_fd = bind_listener(socket_path);
    if (listen_fd < 0) {
        if (lock_fd >= 0) ::close(lock_fd);
        return result;
    }
    result.outcome = Outcome::Primary;
    result.instance.reset(new SingleInstance(socket_path, listen_fd, lock_fd));
    return result;
}

void SingleInstance::listen(std::function<void(Handoff)> on_handoff) {
    if (listen_fd_ < 0 || listener_) return;
    listener_ = std::make_shared<Listener>();
    listener_->listen_fd = listen_fd_;
    listener_->on_handoff = std::move(on_handoff);
    listener_->arm();
}

void SingleInstance::close() {
    if (listener_) {
        listener_->stop();
        listener_.reset();
    }
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
        (void)unlink(socket_path_.c_str());
    }
    if (lock_fd_ >= 0) {
        ::close(lock_fd_);
        lock_fd_ = -1;
    }
}

}  // namespace ws::gtk
