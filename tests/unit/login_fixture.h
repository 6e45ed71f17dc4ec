// Helpers for the login tests: an application on the fake window shell whose
// time is the computer's own, loopback clients, and counting descriptors.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/lib/listener.h"
#include "src/window_shell/fake/fake_shell.h"
#include "temp_folder.h"

namespace yelt::testing {

// The fake application with the computer's clock: for tests whose limits are
// waited out in real time, such as a silent client against the deadline.
class RealTimeApp final : public ws::App {
public:
    explicit RealTimeApp(ws::fake::FakeApp& fake) : fake_(fake) {}

    const ctx::AppContext& context() const override { return fake_.context(); }
    ws::WindowPtr get_window(const std::string& label) override { return fake_.get_window(label); }
    std::vector<ws::WindowPtr> windows() override { return fake_.windows(); }
    ws::Result<ws::WindowPtr> create_window(ws::WindowSettings settings) override {
        return fake_.create_window(std::move(settings));
    }
    void run_on_main(std::function<void()> task) override { fake_.run_on_main(std::move(task)); }
    bool run_on_main_within(std::function<void()> task, std::chrono::milliseconds limit) override {
        return fake_.run_on_main_within(std::move(task), limit);
    }
    void spawn(std::function<void()> task, std::string_view name) override {
        fake_.spawn(std::move(task), name);
    }
    void exit(int code) override { fake_.exit(code); }
    [[noreturn]] void restart() override { fake_.restart(); }
    std::optional<std::filesystem::path> app_data_dir() override { return fake_.app_data_dir(); }
    std::optional<std::filesystem::path> app_config_dir() override {
        return fake_.app_config_dir();
    }
    std::optional<std::filesystem::path> download_dir() override { return fake_.download_dir(); }
    std::filesystem::path temp_dir() override { return fake_.temp_dir(); }
    ws::Opener& opener() override { return fake_.opener(); }
    ws::Dialog& dialog() override { return fake_.dialog(); }
    ws::Notifier& notifier() override { return fake_.notifier(); }
    ws::Processes& processes() override { return fake_.processes(); }
    ws::Clock& clock() override { return ws::system_clock(); }
    bool start_thread(const char* name, std::function<void()> body) override {
        return fake_.start_thread(name, std::move(body));
    }
    const ws::PlatformNames& platform_names() const override { return fake_.platform_names(); }

protected:
    void* managed_state(std::type_index type) override { return fake_.builder().managed(type); }

private:
    ws::fake::FakeApp& fake_;
};

// The descriptors this process holds now.
inline int open_descriptors() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count - 1;  // the iterator's own
}

// One loopback client.
class Client {
public:
    // Connected, or the connect's error number.
    static std::pair<std::optional<Client>, int> connect(uint16_t port) {
        base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            return {std::nullopt, errno};
        }
        return {Client(std::move(fd)), 0};
    }

    // Connected within `limit`, or the connect's error number (ETIMEDOUT
    // when the listener took longer). The connection blocks afterwards.
    static std::pair<std::optional<Client>, int> connect_within(uint16_t port,
                                                                std::chrono::milliseconds limit) {
        base::Fd fd = connect_without_waiting(port);
        if (!fd) return {std::nullopt, errno};
        pollfd p{fd.get(), POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return {std::nullopt, ETIMEDOUT};
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        if (error != 0) return {std::nullopt, error};
        (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
        return {Client(std::move(fd)), 0};
    }

    // A connection begun without waiting for the listener to take it, as a
    // process that holds the port open many at once; empty when the socket
    // could not be made.
    static base::Fd connect_without_waiting(uint16_t port) {
        base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd) return fd;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
            errno != EINPROGRESS) {
            fd.reset();
        }
        return fd;
    }

    // Sends everything it can; false when the peer has closed or reset the
    // connection before all of it went out.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(sent));
        }
        return true;
    }
    void end_sending() { (void)::shutdown(fd_.get(), SHUT_WR); }

    // Everything the server sends until it closes, or until `limit`.
    std::string read_all(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        std::string out;
        char buffer[4096];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{fd_.get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
            const ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, 0);
            if (got <= 0) return out;
            out.append(buffer, static_cast<size_t>(got));
        }
    }

    // Exactly `size` bytes, or fewer when the server closes first.
    std::string read_exactly(size_t size) {
        std::string out;
        char buffer[4096];
        while (out.size() < size) {
            const ssize_t got = ::recv(fd_.get(), buffer, std::min(sizeof buffer, size - out.size()), 0);
            if (got <= 0) break;
            out.append(buffer, static_cast<size_t>(got));
        }
        return out;
    }

    // Whether the server has closed the connection without sending a byte;
    // answers at once.
    bool closed_without_data() {
        char byte;
        const ssize_t got = ::recv(fd_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

    void close() { fd_.reset(); }

private:
    explicit Client(base::Fd fd) : fd_(std::move(fd)) {}
    base::Fd fd_;
};

// Sends one request line and answers the whole reply.
inline std::string exchange(uint16_t port, std::string_view request) {
    auto [client, error] = Client::connect(port);
    if (!client) return "connect failed: " + std::to_string(error);
    client->send(request);
    return client->read_all();
}

// Raises the soft limit on open descriptors to at least `wanted` while it
// lives, for a test that holds a thousand connections in one process.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t wanted) {
        if (::getrlimit(RLIMIT_NOFILE, &before_) != 0) return;
        if (before_.rlim_cur >= wanted) {
            raised_ = true;
            return;
        }
        if (before_.rlim_max != RLIM_INFINITY && before_.rlim_max < wanted) return;
        rlimit raised = before_;
        raised.rlim_cur = wanted;
        raised_ = ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
        changed_ = raised_;
    }
    ~DescriptorLimit() {
        if (changed_)
            (void)::setrlimit(RLIMIT_NOFILE, &before_);  // as it was; nothing to do if not
    }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;
    // False when the hard limit is below `wanted`.
    bool raised() const { return raised_; }
    rlim_t hard() const { return before_.rlim_max; }

private:
    rlimit before_{};
    bool raised_ = false;
    bool changed_ = false;
};

// Connections opened to the port without waiting for the listener, held open
// and silent until the crowd goes.
struct Crowd {
    std::vector<base::Fd> sockets;
    Crowd(uint16_t port, int count) {
        for (int i = 0; i < count; ++i) sockets.push_back(Client::connect_without_waiting(port));
    }

    // Waits until every connection is set up (or refused, or already closed
    // by the listener), at most `limit`; false when some are still under way.
    // A burst of connects overflows the listener's backlog, and the system
    // sends each dropped one again a second or more later: only after this
    // is the port as quiet as the crowd means to keep it.
    bool wait_settled(std::chrono::milliseconds limit) {
        std::vector<pollfd> pending;
        for (const base::Fd& socket : sockets) {
            if (socket) pending.push_back({socket.get(), POLLOUT, 0});
        }
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!pending.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            if (::poll(pending.data(), pending.size(), static_cast<int>(left.count())) < 0 &&
                errno != EINTR) {
                return false;
            }
            std::erase_if(pending, [](const pollfd& p) { return p.revents != 0; });
        }
        return true;
    }
};

// Clients that send one byte of `text` each, every `interval`, on a thread of
// their own until they are stopped or the text runs out.
class SlowSenders {
public:
    SlowSenders(uint16_t port, int count, std::string text, std::chrono::milliseconds interval)
        : crowd_(port, count) {
        thread_ = std::thread([this, text = std::move(text), interval] {
            for (std::size_t at = 0; at < text.size() && !stop_; ++at) {
                for (const base::Fd& socket : crowd_.sockets) {
                    // Refused until connected, and after the listener drops it: both are its loss.
                    (void)::send(socket.get(), &text[at], 1, MSG_NOSIGNAL);
                }
                for (auto slept = std::chrono::milliseconds(0); slept < interval && !stop_;
                     slept += std::chrono::milliseconds(10)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
        });
    }
    ~SlowSenders() {
        stop_ = true;
        thread_.join();
    }
    SlowSenders(const SlowSenders&) = delete;
    SlowSenders& operator=(const SlowSenders&) = delete;
    bool wait_settled(std::chrono::milliseconds limit) { return crowd_.wait_settled(limit); }

private:
    Crowd crowd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Sends one signal after another to a thread, without pause, until stopped.
// The signal's handler does nothing and is installed without SA_RESTART, so
// every wait the thread is in at that moment ends early with EINTR.
class SignalRain {
public:
    explicit SignalRain(pthread_t target) {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        (void)::sigaction(SIGNAL, &action, &before_);  // SIGUSR1 can always be caught
        thread_ = std::thread([this, target] {
            while (!stop_) {
                if (::pthread_kill(target, SIGNAL) == 0) ++sent_;
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
    }
    ~SignalRain() {
        stop_ = true;
        thread_.join();
        (void)::sigaction(SIGNAL, &before_, nullptr);  // as it was
    }
    SignalRain(const SignalRain&) = delete;
    SignalRain& operator=(const SignalRain&) = delete;
    int sent() const { return sent_; }

private:
    static constexpr int SIGNAL = SIGUSR1;
    struct sigaction before_ {};
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    std::thread thread_;
};

// Every way of opening an address outside fails: the default handler, the
// opener program (ending as `ended`) and the opener facility.
inline void fail_every_opening(ws::fake::FakeApp& fake, ws::ExitStatus ended) {
    fake.opener_.fail_launch = true;
    fake.opener_.fail = true;
    fake.processes_.run_results.push_back(ws::Result<ws::ExitStatus>::ok(ended));
}

// Lines of the login log without their time stamps.
inline std::vector<std::string> login_log_texts(const std::filesystem::path& data_dir) {
    std::ifstream in(data_dir / "login.log");
    std::vector<std::string> texts;
    std::string line;
    while (std::getline(in, line)) {
        const auto blank = line.find(' ');
        texts.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
    }
    return texts;
}

}  // namespace yelt::testing
