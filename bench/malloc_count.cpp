// A heap-allocation counter for the page-call benchmark, preloaded into the
// program under test (LD_PRELOAD). It counts the malloc, calloc and realloc
// calls made on the process's initial thread, the one that runs the GTK main
// loop, and passes each on to the C library unchanged. On the real-time
// signal SIGRTMIN+8 (JavaScriptCore takes SIGUSR1 for its collector) it
// writes the count so far, in decimal, to the file named by
// MALLOC_COUNT_FILE; the bench reads it at two marks around the calls it
// measures.
//
// The preload and the file's name are taken out of the environment at once,
// so the engine's helper processes start as they would without the bench.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
}

namespace {

pthread_t initial_thread;
std::atomic<bool> ready{false};
std::atomic<unsigned long long> count{0};
char path[4096];
constexpr int REPORT_SIGNAL_OFFSET = 8;

inline void counted() {
    if (ready.load(std::memory_order_relaxed) && pthread_equal(pthread_self(), initial_thread)) {
        count.fetch_add(1, std::memory_order_relaxed);
    }
}

// Only async-signal-safe calls: open, write, close.
void report(int) {
    if (!path[0]) return;
    char digits[32];
    size_t at = sizeof digits;
    unsigned long long n = count.load(std::memory_order_relaxed);
    digits[--at] = '\n';
    do {
        digits[--at] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n);
    const int saved = errno;
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        (void)!write(fd, digits + at, sizeof digits - at);
        close(fd);
    }
    errno = saved;
}

__attribute__((constructor)) void start() {
    initial_thread = pthread_self();
    const char* file = getenv("MALLOC_COUNT_FILE");
    if (file && strlen(file) < sizeof path) {
        strcpy(path, file);
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = report;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(SIGRTMIN + REPORT_SIGNAL_OFFSET, &action, nullptr);
    }
    unsetenv("MALLOC_COUNT_FILE");
    unsetenv("LD_PRELOAD");
    ready.store(true);
}

}  // namespace

extern "C" {

void* malloc(size_t size) noexcept {
    counted();
    return __libc_malloc(size);
}

void* calloc(size_t n, size_t size) noexcept {
    counted();
    return __libc_calloc(n, size);
}

void* realloc(void* p, size_t size) noexcept {
    counted();
    return __libc_realloc(p, size);
}

}  // extern "C"
