// The trusted-caller test parses the address a window shows and compares its
// origin with the application's on every window command, so this path must
// stay well under a microsecond.
//
// Each case runs in rounds; within a round every parser takes its turn (the
// order swaps from round to round), so that a busy machine slows all of them
// alike. The figure is the median over the rounds, in nanoseconds per case.
// Built with YELT_ADA_DIR, the bench also times the ada parser; the ratio is
// the median of the two parsers' ratios round by round, since the two turns
// of one round meet the same load.
#include "url_bench.h"
#include "src/url/url.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

// Every heap allocation of the process is counted, the URL library's and
// libidn2's alike, by standing in for the C allocator; the bench is
// single-threaded. A sanitizer brings its own allocator, so under one
// nothing is counted.
#if defined(__SANITIZE_ADDRESS__)
#define YELT_URL_BENCH_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || \
    __has_feature(thread_sanitizer)
#define YELT_URL_BENCH_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef YELT_URL_BENCH_COUNTS_ALLOCATIONS
#define YELT_URL_BENCH_COUNTS_ALLOCATIONS 1
#endif

namespace {
std::size_t g_allocations = 0;
}

#if YELT_URL_BENCH_COUNTS_ALLOCATIONS
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* ptr, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* ptr);

void* malloc(std::size_t size) noexcept {
    ++g_allocations;
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
    ++g_allocations;
    return __libc_calloc(count, size);
}
void* realloc(void* ptr, std::size_t size) noexcept {
    ++g_allocations;
    return __libc_realloc(ptr, size);
}
void* memalign(std::size_t alignment, std::size_t size) noexcept {
    ++g_allocations;
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    ++g_allocations;
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
    ++g_allocations;
    *out = __libc_memalign(alignment, size);
    return *out != nullptr ? 0 : ENOMEM;
}
void free(void* ptr) noexcept { __libc_free(ptr); }
}
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view APP_ORIGIN = "https://www.yeltos.kr";
constexpr std::string_view PAGE_ROOT[] = {"https://www.yeltos.kr/"};
constexpr std::string_view APP_PAGE[] = {"https://www.yeltos.kr/s/room-1/chat/abc?solo=1#x"};
constexpr std::string_view PUNYCODE_HOST[] = {"https://xn--nxasmq6b.com/"};

// What the shell meets besides its own pages: its test origin, sign-in
// pages, links a page opens, files, odd spellings and non-web schemes.
constexpr std::string_view MIXED[] = {
    "https://www.yeltos.kr/",
    "https://www.yeltos.kr/s/room-1/chat/abc?solo=1#x",
    "http://127.0.0.1:47613/auth/app/finish?code=x",
    "https://user:pass@example.com:8080/path/to/file.html?query=1&b=2#frag",
    "HTTPS://Example.COM/a/./b/../c/",
    "http://[::1]:8080/",
    "file:///home/user/doc.txt",
    "https://ko.wikipedia.org/wiki/\xEC\x84\x9C\xEC\x9A\xB8",
    "https://releases.yeltos.kr/desktop/linux/x86_64/1.0.10",
    "blob:https://www.yeltos.kr/6f1c-4e2d",
    "mailto:someone@example.com?subject=hi",
    "about:blank",
};

std::size_t ours_parse_and_origin(std::string_view address) {
    const auto u = url::parse(address);
    if (!u) return 0;
    const url::Origin origin = u->origin();
    keep(origin);
    return origin.host.size();
}

std::size_t ours_parse_only(std::string_view address) {
    const auto u = url::parse(address);
    keep(u);
    return u.has_value() ? 1 : 0;
}

std::size_t ours_same_origin_as_app(std::string_view address) {
    return url::same_origin(address, APP_ORIGIN) ? 1 : 0;
}

std::size_t ours_pattern_match(std::string_view address) {
    static const auto pattern = url::OriginPattern::compile("https://www.yeltos.kr/*");
    return pattern->matches(address) ? 1 : 0;
}

const UrlBenchContender OURS = {"ours", ours_parse_and_origin, ours_parse_only};

enum class Work { parse_and_origin, parse_only, same_origin_as_app, pattern_match };

struct Case {
    const char* name;
    std::span<const std::string_view> addresses;
    Work work;
    bool compared;  // whether the other parser can do this work too
};

const Case CASES[] = {
    {"page address /, parse + origin", PAGE_ROOT, Work::parse_and_origin, true},
    {"app page, parse + origin", APP_PAGE, Work::parse_and_origin, true},
    {"app page, parse only", APP_PAGE, Work::parse_only, true},
    {"mixed set of 12, parse + origin", MIXED, Work::parse_and_origin, true},
    {"punycode host, parse + origin", PUNYCODE_HOST, Work::parse_and_origin, true},
    {"app page, same origin as app text", APP_PAGE, Work::same_origin_as_app, false},
    {"app page, app pattern match", APP_PAGE, Work::pattern_match, false},
};

std::size_t run_once(const UrlBenchContender& who, const Case& c) {
    std::size_t sum = 0;
    for (std::string_view address : c.addresses) {
        switch (c.work) {
            case Work::parse_and_origin: sum += who.parse_and_origin(address); break;
            case Work::parse_only: sum += who.parse_only(address); break;
            case Work::same_origin_as_app: sum += ours_same_origin_as_app(address); break;
            case Work::pattern_match: sum += ours_pattern_match(address); break;
        }
    }
    return sum;
}

std::size_t g_sink = 0;

double ns_per_run(const UrlBenchContender& who, const Case& c, std::size_t runs) {
    const auto start = Clock::now();
    for (std::size_t i = 0; i < runs; ++i) g_sink += run_once(who, c);
    const auto elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    return elapsed / static_cast<double>(runs);
}

// Runs per batch so that one batch takes about batch_ms.
std::size_t calibrate(const UrlBenchContender& who, const Case& c, double batch_ms) {
    std::size_t runs = 16;
    for (;;) {
        const double ns = ns_per_run(who, c, runs);
        if (ns * static_cast<double>(runs) >= batch_ms * 1e6 / 4 || runs >= (std::size_t{1} << 30))
            return std::max<std::size_t>(1, static_cast<std::size_t>(batch_ms * 1e6 / ns));
        runs *= 4;
    }
}

// Heap allocations per case, or "-" when this build cannot count them.
std::string allocations_text(const UrlBenchContender& who, const Case& c) {
    if (!YELT_URL_BENCH_COUNTS_ALLOCATIONS) return "-";
    constexpr std::size_t RUNS = 1000;
    g_sink += run_once(who, c);  // first-use set-up is not counted
    const std::size_t before = g_allocations;
    for (std::size_t i = 0; i < RUNS; ++i) g_sink += run_once(who, c);
    char text[32];
    std::snprintf(text, sizeof text, "%.2f",
                  static_cast<double>(g_allocations - before) / static_cast<double>(RUNS));
    return text;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

struct Options {
    int rounds = 21;
    double batch_ms = 2;
};

bool parse_options(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc) {
            options->rounds = std::atoi(argv[++i]);
        } else if (arg == "--batch-ms" && i + 1 < argc) {
            options->batch_ms = std::atof(argv[++i]);
        } else {
            return false;
        }
    }
    return options->rounds > 0 && options->batch_ms > 0;
}

// The parser to compare with, when the bench was built with one.
const UrlBenchContender* other_parser() {
#ifdef YELT_URL_BENCH_ADA
    return &ADA_CONTENDER;
#else
    return nullptr;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse_options(argc, argv, &options)) {
        std::fprintf(stderr, "usage: %s [--rounds N] [--batch-ms MS]\n", argv[0]);
        return 2;
    }
    const UrlBenchContender* const other = other_parser();
    struct Figures {
        std::size_t runs[2] = {0, 0};
        std::vector<double> ns[2];
    };
    std::vector<Figures> figures(std::size(CASES));
    const UrlBenchContender* who[2] = {&OURS, other};
    const auto contenders = [&](const Case& c) { return other != nullptr && c.compared ? 2 : 1; };

    for (std::size_t i = 0; i < std::size(CASES); ++i) {
        for (int k = 0; k < contenders(CASES[i]); ++k)
            figures[i].runs[k] = calibrate(*who[k], CASES[i], options.batch_ms);
    }
    for (int round = 0; round < options.rounds; ++round) {
        for (std::size_t i = 0; i < std::size(CASES); ++i) {
            const int n = contenders(CASES[i]);
            for (int j = 0; j < n; ++j) {
                const int k = (round % 2 == 0) ? j : n - 1 - j;
                figures[i].ns[k].push_back(ns_per_run(*who[k], CASES[i], figures[i].runs[k]));
            }
        }
    }

    std::printf("url_bench: median of %d alternating rounds, ns per case\n", options.rounds);
    if (other != nullptr) {
        const std::string their_allocs = std::string(other->name) + " allocs";
        std::printf("%-36s %9s %9s %7s %13s %13s\n", "case", "ours", other->name, "ratio",
                    "ours allocs", their_allocs.c_str());
    } else {
        std::printf("%-36s %9s %13s\n", "case", "ours", "ours allocs");
    }
    for (std::size_t i = 0; i < std::size(CASES); ++i) {
        const Case& c = CASES[i];
        const double ours = median(figures[i].ns[0]);
        const std::string ours_allocs = allocations_text(OURS, c);
        if (contenders(c) == 2) {
            std::vector<double> ratios;
            for (std::size_t r = 0; r < figures[i].ns[0].size(); ++r)
                ratios.push_back(figures[i].ns[0][r] / figures[i].ns[1][r]);
            std::printf("%-36s %9.0f %9.0f %6.2fx %13s %13s\n", c.name, ours,
                        median(figures[i].ns[1]), median(ratios), ours_allocs.c_str(),
                        allocations_text(*other, c).c_str());
        } else if (other != nullptr) {
            std::printf("%-36s %9.0f %9s %7s %13s %13s\n", c.name, ours, "-", "-",
                        ours_allocs.c_str(), "-");
        } else {
            std::printf("%-36s %9.0f %13s\n", c.name, ours, ours_allocs.c_str());
        }
    }
    keep(g_sink);
    return 0;
}
