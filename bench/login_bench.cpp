// The loopback login listener, measured on real sockets:
//  1. the time from sending a valid code's request line to receiving the
//     reply's last byte, over many logins (p50, p90, p99);
//  2. the listener thread's CPU time while it waits with nobody connecting,
//     as a share of one core.
//
//  3. the same time from connect to the reply's last byte while 1,000 idle
//     connections and 100 slow senders (a byte every 100 ms) hold the port.
//
// Usage: login_bench [logins, default 1000] [idle seconds, default 30]
//                    [crowded logins, default 20]
// The idle figure is the same share for any length of wait: every pass of
// the wait is alike (a look at the clock, an accept that finds nobody, a
// poll of at most 200 ms), so a shorter window extrapolates to the full 300 s.
#include <poll.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "src/lib/listener.h"
#include "src/lib/login.h"
#include "lib_fixture.h"
#include "login_fixture.h"

namespace {

using namespace std::chrono;
using yelt::testing::Client;

const std::string VERIFIER(64, 'a');
const std::string LOGIN_URL = "https://www.yeltos.kr/auth/google/start?app=desktop&port=1&v=c";
const std::string REQUEST = "GET /?code=4%2F0AbCdEfGhIjKlMnOpQrStUvWxYz&scope=email HTTP/1.1\r\n"
                            "Host: 127.0.0.1\r\nUser-Agent: bench\r\n\r\n";

double ms(nanoseconds d) { return duration<double, std::milli>(d).count(); }

nanoseconds percentile(std::vector<nanoseconds> sorted, double p) {
    std::sort(sorted.begin(), sorted.end());
    const size_t at = std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()));
    return sorted[at];
}

nanoseconds thread_cpu(pthread_t thread) {
    clockid_t id;
    if (pthread_getcpuclockid(thread, &id) != 0) return nanoseconds::zero();
    timespec ts{};
    clock_gettime(id, &ts);
    return seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec);
}

// A login's listener on a fresh loopback port, on a thread of its own.
std::pair<uint16_t, std::thread> start_listener(ws::App& app) {
    yelt::LoopbackListener listener = yelt::open_loopback_listener();
    const uint16_t port = listener.port;
    yelt::ListenerHandover handover{&app, LOGIN_URL, VERIFIER, std::move(listener.socket)};
    return {port, std::thread([handover = std::move(handover)]() mutable {
                yelt::run_login_listener(std::move(handover));
            })};
}

}  // namespace

int main(int argc, char** argv) {
    const int logins = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int idle_seconds = argc > 2 ? std::atoi(argv[2]) : 30;
    const int crowded_logins = argc > 3 ? std::atoi(argv[3]) : 20;
    const size_t reply_size = yelt::login_reply(true).size();

    std::vector<nanoseconds> times;
    times.reserve(logins);
    for (int i = 0; i < logins; ++i) {
        auto app = yelt::testing::started_app();
        auto [port, thread] = start_listener(app->fake());
        std::this_thread::sleep_for(1ms);  // the thread is waiting, as it would for a browser
        auto [client, error] = Client::connect(port);
        if (!client) {
            std::fprintf(stderr, "connect failed: %d\n", error);
            return 1;
        }
        const auto sent = steady_clock::now();
        client->send(REQUEST);
        const std::string reply = client->read_exactly(reply_size);
        const auto received = steady_clock::now();
        if (reply.size() < reply_size) {
            std::fprintf(stderr, "short reply at login %d\n", i);
            return 1;
        }
        times.push_back(received - sent);
        client->close();
        thread.join();
    }
    std::printf("request line to last reply byte over %d logins: p50 %.3f ms, p90 %.3f ms, "
                "p99 %.3f ms\n",
                logins, ms(percentile(times, 0.5)), ms(percentile(times, 0.9)),
                ms(percentile(times, 0.99)));

    constexpr int CROWD = 1000;
    constexpr int SLOW = 100;
    yelt::testing::DescriptorLimit limit(2 * (CROWD + SLOW) + 256);
    if (!limit.raised()) {
        std::fprintf(stderr, "the hard limit on open descriptors (%llu) is too low for the crowd\n",
                     static_cast<unsigned long long>(limit.hard()));
        return 1;
    }
    std::vector<nanoseconds> crowded;
    for (int i = 0; i < crowded_logins; ++i) {
        auto app = yelt::testing::started_app();
        auto [port, thread] = start_listener(app->fake());
        yelt::testing::Crowd crowd(port, CROWD);
        yelt::testing::SlowSenders slow(port, SLOW, "GET /?code=slow HTTP/1.1\r\n", 100ms);
        std::this_thread::sleep_for(500ms);
        if (!crowd.wait_settled(10s) || !slow.wait_settled(10s)) {
            std::fprintf(stderr, "the crowd's connections were not set up within 10 s\n");
            return 1;
        }
        const auto started = steady_clock::now();
        auto [client, error] = Client::connect_within(port, 10s);
        if (!client) {
            std::fprintf(stderr, "connect failed while crowded: %d\n", error);
            return 1;
        }
        client->send(REQUEST);
        const std::string reply = client->read_exactly(reply_size);
        if (reply.size() < reply_size) {
            std::fprintf(stderr, "short reply at crowded login %d\n", i);
            return 1;
        }
        crowded.push_back(steady_clock::now() - started);
        thread.join();
    }
    if (!crowded.empty()) {
        std::printf(
            "connect to last reply byte with %d idle and %d slow connections held, over %d "
            "logins: p50 %.3f ms, p90 %.3f ms, max %.3f ms\n",
            CROWD, SLOW, crowded_logins, ms(percentile(crowded, 0.5)), ms(percentile(crowded, 0.9)),
            ms(percentile(crowded, 1.0)));
    }

    auto app = yelt::testing::started_app();
    yelt::testing::RealTimeApp real(app->fake());
    yelt::LoopbackListener listener = yelt::open_loopback_listener();
    yelt::ListenerBounds bounds;
    bounds.listen_limit = seconds(idle_seconds);
    yelt::ListenerHandover handover{&real, LOGIN_URL, VERIFIER, std::move(listener.socket)};
    std::thread idle([handover = std::move(handover), bounds]() mutable {
        yelt::run_login_listener(std::move(handover), bounds);
    });
    const pthread_t handle = idle.native_handle();
    // Sampled from one second in (the thread is in its wait by then) to just
    // before the deadline, while the thread still exists.
    std::this_thread::sleep_for(1s);
    const nanoseconds cpu_before = thread_cpu(handle);
    const auto from = steady_clock::now();
    std::this_thread::sleep_for(seconds(idle_seconds) - 1100ms);
    const nanoseconds cpu = thread_cpu(handle) - cpu_before;
    const auto window = steady_clock::now() - from;
    std::printf("first second (start, opening, first passes): %.3f ms CPU\n", ms(cpu_before));
    idle.join();
    const double share = 100.0 * duration<double>(cpu).count() / duration<double>(window).count();
    std::printf("idle wait: %.3f ms CPU in %.1f s = %.4f%% of one core; over the full %lld s "
                "that is %.1f ms\n",
                ms(cpu), duration<double>(window).count(), share,
                static_cast<long long>(yelt::LOGIN_LISTEN_LIMIT.count()),
                share / 100.0 * 1000.0 * static_cast<double>(yelt::LOGIN_LISTEN_LIMIT.count()));

    // What waking every 200 ms costs by itself on this computer, for scale.
    std::thread timer([idle_seconds] {
        const auto until = steady_clock::now() + seconds(idle_seconds) - 1s;
        while (steady_clock::now() < until) ::poll(nullptr, 0, 200);
    });
    const nanoseconds timer_cpu_before = thread_cpu(timer.native_handle());
    const auto timer_from = steady_clock::now();
    std::this_thread::sleep_for(seconds(idle_seconds) - 1100ms);
    const nanoseconds timer_cpu = thread_cpu(timer.native_handle()) - timer_cpu_before;
    const auto timer_window = steady_clock::now() - timer_from;
    timer.join();
    std::printf("for scale, a thread that only wakes every 200 ms: %.3f ms CPU in %.1f s = "
                "%.4f%% of one core\n",
                ms(timer_cpu), duration<double>(timer_window).count(),
                100.0 * duration<double>(timer_cpu).count() /
                    duration<double>(timer_window).count());
    return 0;
}
