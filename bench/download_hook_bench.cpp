// The download hook's own time, measured on the fake window shell with its
// data folder and Downloads folder on the real disk: for each round, one
// requested event (a proposal whose plain name is taken, so a numbered name
// is chosen) and one finished event of a new file id. The finished event's
// record task runs on a worker and is timed apart: against a downloads.json
// of 500 entries it reads the file, adds one, removes the smallest, writes it
// back and flushes it to disk, then dispatches the page event. Prints p50,
// p95 and the maximum of each.
//
// Usage: download_hook_bench [rounds, default 500] [folder, default /var/tmp]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib_fixture.h"
#include "src/lib/downloads.h"

namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

constexpr double GOAL_MS = 2.0;
const std::string ORIGIN = "https://www.yeltos.kr";

double ms(nanoseconds d) { return duration<double, std::milli>(d).count(); }

double percentile(std::vector<nanoseconds> values, double p) {
    std::sort(values.begin(), values.end());
    return ms(values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))]);
}

std::string id_of(unsigned n) {
    char id[40];
    std::snprintf(id, sizeof id, "%08x-%04x-4000-8000-%012u", n, n & 0xffff, n);
    return id;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 500;
    const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::path("/var/tmp");
    std::string tmpl = (base / "yelt-hook-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root(tmpl);
    const fs::path downloads = root / "Downloads";
    fs::create_directories(downloads);
    fs::create_directories(root / "data");

    auto app = yelt::testing::started_app();
    auto& fake = app->fake();
    fake.data_dir = root / "data";
    fake.downloads_dir = downloads;
    auto main = fake.window("main");

    nlohmann::json full = nlohmann::json::object();
    for (unsigned i = 0; i < yelt::DOWNLOADS_MAX; ++i) {
        full[id_of(0x10000000u + i)] =
            (downloads / ("보고서 " + std::to_string(i) + ".pdf")).string();
    }
    std::ofstream(root / "data" / "downloads.json") << full.dump();
    std::ofstream(downloads / "report.pdf") << "taken";

    std::vector<nanoseconds> requested, finished, both, recorded;
    for (int r = 0; r < rounds; ++r) {
        ws::DownloadEvent ask;
        ask.kind = ws::DownloadEvent::Kind::Requested;
        ask.destination = downloads / "report.pdf";
        ws::DownloadEvent done;
        done.kind = ws::DownloadEvent::Kind::Finished;
        done.success = true;
        done.url = ORIGIN + "/api/spaces/s1/files/" + id_of(0x20000000u + r) + "/download";
        done.path = downloads / "report (1).pdf";

        const auto t0 = steady_clock::now();
        main->fire_download(ask);
        const auto t1 = steady_clock::now();
        main->fire_download(done);
        const auto t2 = steady_clock::now();
        fake.run_tasks();  // the record, flushed to disk, and the page event
        const auto t3 = steady_clock::now();
        requested.push_back(t1 - t0);
        finished.push_back(t2 - t1);
        both.push_back(t2 - t0);
        recorded.push_back(t3 - t2);
        if (main->scripts.size() != 1) {
            std::fprintf(stderr, "round %d: the page event was not dispatched\n", r);
            return 1;
        }
        main->scripts.clear();
    }
    const auto index = nlohmann::json::parse(std::ifstream(root / "data" / "downloads.json"));
    std::printf("download hook, %d rounds, downloads.json of %zu entries on %s\n", rounds,
                index.size(), base.c_str());
    std::printf("%-22s%10s%10s%10s\n", "", "p50 ms", "p95 ms", "max ms");
    for (auto [name, values] :
         {std::pair{"requested", &requested}, std::pair{"finished", &finished},
          std::pair{"requested + finished", &both}, std::pair{"record task (worker)", &recorded}}) {
        std::printf("%-22s%10.3f%10.3f%10.3f\n", name, percentile(*values, 0.5),
                    percentile(*values, 0.95), percentile(*values, 1.0));
    }
    std::printf(
        "goal: the hook's own time for requested + finished under %.1f ms (p95 %s); the\n"
        "record task reads, changes, writes and flushes downloads.json on a worker\n",
        GOAL_MS, percentile(both, 0.95) < GOAL_MS ? "met" : "missed");
    fs::remove_all(root);
    return 0;
}
