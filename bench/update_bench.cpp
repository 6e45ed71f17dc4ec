// One whole update through the updater facility: check the manifest, download
// and verify the archive, install it over a program folder. Prints one JSON
// line: seconds per step and in all, resident memory before and at its peak.
//
//   update_bench ENDPOINT CA_FILE PUBKEY_BASE64 PROGRAM_FOLDER RUNNING_VERSION

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "src/window_shell/updater/updater.h"

namespace {

using Clock = std::chrono::steady_clock;

long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    }
    return -1;
}

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

int fail(const char* step, const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", step, why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s ENDPOINT CA_FILE PUBKEY_BASE64 PROGRAM_FOLDER VERSION\n",
                     argv[0]);
        return 2;
    }
    auto key = ws::updater::parse_public_key_base64(argv[3]);
    if (!key) return fail("key", key.error.message);
    ws::updater::UpdaterConfig config;
    config.endpoints = {argv[1]};
    config.trust.ca_file = argv[2];
    config.key = *key.value;
    config.program_folder = argv[4];
    config.executable = "bin/yeltos";
    config.running_version = argv[5];
    config.arch = ws::updater::machine_arch();
    auto updater = ws::updater::make_updater(config);

    // The peak from here on: what the update itself adds.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long rss_before = status_kb("VmRSS");
    const auto t0 = Clock::now();
    auto offered = updater->check();
    if (!offered || !*offered.value) return fail("check", offered.error.message);
    const auto t1 = Clock::now();
    auto archive = updater->download(**offered.value);
    if (!archive) return fail("download", archive.error.message);
    const auto t2 = Clock::now();
    const ws::Status installed = updater->install(**offered.value, *archive.value);
    if (!installed) return fail("install", installed.error.message);
    const auto t3 = Clock::now();
    std::printf(
        "{\"check_s\":%.4f,\"download_verify_s\":%.4f,\"install_s\":%.4f,\"total_s\":%.4f,"
        "\"archive_bytes\":%zu,\"rss_before_kb\":%ld,\"rss_peak_kb\":%ld}\n",
        seconds(t0, t1), seconds(t1, t2), seconds(t2, t3), seconds(t0, t3), archive.value->size(),
        rss_before, status_kb("VmHWM"));
    return 0;
}
