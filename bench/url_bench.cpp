// The trusted-caller test parses the address a window shows and compares its
// origin with the application's on every window command, so this path must
// stay well under a microsecond.
#include "src/url/url.h"

#include <benchmark/benchmark.h>

namespace {

constexpr std::string_view PAGE_ADDRESS = "https://www.yeltos.kr/s/room-1/chat/abc?solo=1#x";

void BM_ParseAndOrigin(benchmark::State& state) {
    for (auto _ : state) {
        auto u = url::parse(PAGE_ADDRESS);
        benchmark::DoNotOptimize(u);
        url::Origin origin = u->origin();
        benchmark::DoNotOptimize(origin);
    }
}
BENCHMARK(BM_ParseAndOrigin);

void BM_SameOriginAsApp(benchmark::State& state) {
    for (auto _ : state) {
        bool same = url::same_origin(PAGE_ADDRESS, std::string_view("https://www.yeltos.kr"));
        benchmark::DoNotOptimize(same);
    }
}
BENCHMARK(BM_SameOriginAsApp);

void BM_AppPatternMatch(benchmark::State& state) {
    const auto pattern = url::OriginPattern::compile("https://www.yeltos.kr/*");
    for (auto _ : state) {
        bool matches = pattern->matches(PAGE_ADDRESS);
        benchmark::DoNotOptimize(matches);
    }
}
BENCHMARK(BM_AppPatternMatch);

}  // namespace
