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

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

namespace ws::gtk {

namespace {

constexpr const char* SOCKET_SUFFIX = ".sock";
constexpr const char* LOCK_SUFFIX = ".lock";
constexpr const char* ACK = "ok\n";
// A second launch waits this long for the running instance to take its line.
constexpr int HANDOFF_ACK_TIMEOUT_MS = 5000;
// The running instance may hold the lock a moment before it listens.
constexpr int CONNECT_ATTEMPTS = 50;
constexpr auto CONNECT_RETRY_PAUSE = std::chrono::milliseconds(100);
// A peer that does not finish its line in this time is dropped.
constexpr guint PEER_TIMEOUT_MS = 5000;
constexpr size_t PEERS_MAX = 16;
constexpr int LISTEN_BACKLOG = 8;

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

enum class Connect { Connected, NoListener, Failed };

Connect connect_to(const std::string& path, int& fd_out) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Connect::Failed;
    const sockaddr_un addr = address_of(path);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        fd_out = fd;
        return Connect::Connected;
    }
    const int err = errno;
    ::close(fd);
    return (err == ECONNREFUSED || err == ENOENT) ? Connect::NoListener : Connect::Failed;
}

bool write_all(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Sends the line to a connected running instance and waits for it to take it.
bool hand_over(int fd, const Handoff& self) {
    if (!peer_is_same_user(fd)) return false;
    timeval send_timeout{HANDOFF_ACK_TIMEOUT_MS / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
    if (!write_all(fd, encode_handoff(self))) return false;
    shutdown(fd, SHUT_WR);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(HANDOFF_ACK_TIMEOUT_MS);
    char buf[64];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // closed: the instance has the line
    }
    // The running instance exists and got the line as far as we can tell;
    // a slow one is still the running one.
    return true;
}

int bind_listener(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const sockaddr_un addr = address_of(path);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0 || listen(fd, LISTEN_BACKLOG) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// The accepting side, on the main loop. Shared with its GLib sources so that
// a source that fires after close() finds it stopped instead of freed.
struct SingleInstance::Listener {
    struct Peer {
        int fd = -1;
        guint watch = 0;
        guint timeout = 0;
        std::string buffer;
    };

    int listen_fd = -1;
    guint accept_watch = 0;
    std::vector<std::unique_ptr<Peer>> peers;
    std::function<void(Handoff)> on_handoff;

    void drop(Peer* peer) {
        if (peer->watch) g_source_remove(peer->watch);
        if (peer->timeout) g_source_remove(peer->timeout);
        ::close(peer->fd);
        std::erase_if(peers, [&](const auto& p) { return p.get() == peer; });
    }

    void stop() {
        if (accept_watch) g_source_remove(accept_watch);
        accept_watch = 0;
        while (!peers.empty()) drop(peers.back().get());
    }

    void accept_all() {
        for (;;) {
            const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EINTR) continue;
                return;  // EAGAIN, or nothing more to take now
            }
            if (!peer_is_same_user(fd) || peers.size() >= PEERS_MAX) {
                ::close(fd);
                continue;
            }
            auto peer = std::make_unique<Peer>();
            peer->fd = fd;
            auto* raw = peer.get();
            peers.push_back(std::move(peer));
            auto* ctx = new PeerRef{this, raw};
            raw->watch = g_unix_fd_add_full(
                G_PRIORITY_DEFAULT, fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                on_peer_readable, ctx, free_peer_ref);
            raw->timeout = g_timeout_add_full(G_PRIORITY_DEFAULT, PEER_TIMEOUT_MS, on_peer_timeout,
                                              new PeerRef{this, raw}, free_peer_ref);
        }
    }

    struct ReadOutcome {
        bool keep_watching = false;
        std::optional<Handoff> handoff;
    };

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
        if (handoff) (void)write_all(peer->fd, ACK);  // the launcher ends either way
        return {false, std::move(handoff)};
    }

    struct PeerRef {
        Listener* listener;
        Peer* peer;
    };
    static void free_peer_ref(gpointer data) { delete static_cast<PeerRef*>(data); }

    static gboolean on_peer_readable(gint, GIOCondition, gpointer data) {
        auto* ref = static_cast<PeerRef*>(data);
        Listener* listener = ref->listener;
        Peer* peer = ref->peer;
        ReadOutcome outcome = listener->read_peer(peer);
        if (outcome.keep_watching) return G_SOURCE_CONTINUE;
        peer->watch = 0;  // this source ends by returning REMOVE
        // The handler may stop the whole listener; nothing of it is touched
        // after the call.
        auto handler = listener->on_handoff;
        listener->drop(peer);
        if (outcome.handoff && handler) handler(std::move(*outcome.handoff));
        return G_SOURCE_REMOVE;
    }

    static gboolean on_peer_timeout(gpointer data) {
        auto* ref = static_cast<PeerRef*>(data);
        ref->peer->timeout = 0;
        ref->listener->drop(ref->peer);
        return G_SOURCE_REMOVE;
    }

    static gboolean on_acceptable(gint, GIOCondition, gpointer data) {
        static_cast<Listener*>(data)->accept_all();
        return G_SOURCE_CONTINUE;
    }
};

SingleInstance::SingleInstance(std::string socket_path, int listen_fd, int lock_fd)
    : socket_path_(std::move(socket_path)), listen_fd_(listen_fd), lock_fd_(lock_fd) {}

SingleInstance::~SingleInstance() { close(); }

SingleInstance::Start SingleInstance::start(const std::string& bundle_id, const Handoff& self) {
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
        // Someone holds the lock: a running instance is there or on its way
        // to listening.
        for (int i = 0; i < CONNECT_ATTEMPTS; ++i) {
            int fd = -1;
            const Connect c = connect_to(socket_path, fd);
            if (c == Connect::Connected) {
                const bool handed = hand_over(fd, self);
                ::close(fd);
                ::close(lock_fd);
                result.outcome = handed ? Outcome::HandedOver : Outcome::Unavailable;
                return result;
            }
            if (c == Connect::Failed) break;
            std::this_thread::sleep_for(CONNECT_RETRY_PAUSE);
        }
        // The lock holder never listened: run on without the facility rather
        // than take its socket.
        ::close(lock_fd);
        return result;
    }
    if (lock_fd < 0) {
        // No lock file of our own (a folder we cannot write to): the socket
        // alone decides; a refused or missing one is a crashed instance's.
        int fd = -1;
        const Connect c = connect_to(socket_path, fd);
        if (c == Connect::Connected) {
            const bool handed = hand_over(fd, self);
            ::close(fd);
            result.outcome = handed ? Outcome::HandedOver : Outcome::Unavailable;
            return result;
        }
        if (c == Connect::Failed) return result;
    }

    // We hold the lock, so any socket file there is a crashed instance's.
    (void)unlink(socket_path.c_str());
    const int listen_fd = bind_listener(socket_path);
    if (listen_fd < 0) {
        if (lock_fd >= 0) ::close(lock_fd);
        return result;
    }
    result.outcome = Outcome::Primary;
    result.instance.reset(new SingleInstance(socket_path, listen_fd, have_lock ? lock_fd : -1));
    return result;
}

void SingleInstance::listen(std::function<void(Handoff)> on_handoff) {
    if (listen_fd_ < 0 || listener_) return;
    listener_ = std::make_shared<Listener>();
    listener_->listen_fd = listen_fd_;
    listener_->on_handoff = std::move(on_handoff);
    listener_->accept_watch =
        g_unix_fd_add(listen_fd_, G_IO_IN, Listener::on_acceptable, listener_.get());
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
