// An install killed at any moment (SIGKILL: nothing gets to clean up) leaves
// the program folder holding one whole version that starts, never a mix.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "src/window_shell/updater/program_folder.h"
#include "update_support.h"

namespace ws::updater {
namespace {

using namespace yelt::testing;

constexpr int ROUNDS = 100;
constexpr unsigned SEED = 20261216;
constexpr int FILES_PER_VERSION = 16;
constexpr size_t FILE_BYTES = 64 * 1024;

std::vector<ArchiveEntry> version_entries(const std::string& version) {
    auto entries = program_entries(version);
    std::mt19937 fill(std::hash<std::string>{}(version));
    entries.push_back({"share/data", ArchiveEntry::Kind::Folder, "", 0755});
    for (int i = 0; i < FILES_PER_VERSION; ++i) {
        std::string bytes(FILE_BYTES, '\0');
        for (auto& b : bytes) b = static_cast<char>(fill());
        entries.push_back(file_entry("share/data/part-" + std::to_string(i), bytes));
    }
    return entries;
}

std::string run_program(const fs::path& program) {
    FILE* p = popen((program / "bin/yeltos").c_str(), "r");
    if (!p) return "";
    char line[64] = {};
    const bool read = fgets(line, sizeof line, p) != nullptr;
    pclose(p);
    return read ? line : "";
}

// Installs in a child; the parent kills it after `delay` unless it is done by then.
// Answers whether the kill found it still running.
bool install_and_kill(const fs::path& program, const std::string& archive,
                      std::chrono::microseconds delay) {
    const pid_t child = fork();
    if (child == 0) {
        const Status done = replace_program_folder(
            program, {reinterpret_cast<const uint8_t*>(archive.data()), archive.size()},
            "bin/yeltos");
        _exit(done ? 0 : 1);
    }
    const auto deadline = std::chrono::steady_clock::now() + delay;
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    if (WIFEXITED(status)) {
        EXPECT_EQ(WEXITSTATUS(status), 0) << "an install failed on its own";
    }
    return WIFSIGNALED(status);
}

TEST(InstallCrash, AKilledInstallLeavesOneWholeVersionThatStarts) {
    TempFolder root;
    const fs::path program = root / "apps/yeltos";
    fs::create_directories(program);
    const std::string archives[2] = {make_tar_gz(version_entries("1.0.10")),
                                     make_tar_gz(version_entries("1.0.11"))};
    std::map<std::string, std::string> trees[2];
    for (int v = 0; v < 2; ++v) {
        const fs::path reference = root / ("reference-" + std::to_string(v));
        fs::create_directories(reference);
        ASSERT_TRUE(extract_to(reference, archives[v]));
        trees[v] = tree_of(reference);
    }
    ASSERT_TRUE(extract_to(program, archives[0]));

    // How long one install takes here, so the kills fall before, during and after it.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_FALSE(install_and_kill(program, archives[1], std::chrono::seconds(30)));
    const auto took =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    ASSERT_EQ(tree_of(program), trees[1]);

    // Kill times spread over the whole install. An install's time drifts with
    // the machine's load, so the spread follows it: it grows while kills keep
    // landing inside installs and shrinks toward installs that finish.
    std::mt19937 rng(SEED);
    double spread_us = static_cast<double>(took.count()) * 1.2;
    int current = 1, interrupted = 0, completed = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        const int next = 1 - current;
        const auto delay = std::chrono::microseconds(
            std::uniform_int_distribution<long>(0, static_cast<long>(spread_us))(rng));
        const auto started = std::chrono::steady_clock::now();
        if (install_and_kill(program, archives[next], delay)) {
            ++interrupted;
            spread_us = std::max(spread_us, static_cast<double>(delay.count()) * 1.1);
        } else {
            ++completed;
            const auto ran = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - started);
            spread_us = (spread_us + static_cast<double>(ran.count()) * 1.2) / 2;
        }
        const auto tree = tree_of(program);
        const int found = tree == trees[0] ? 0 : tree == trees[1] ? 1 : -1;
        ASSERT_NE(found, -1) << "round " << round << ": the program folder is neither version whole";
        EXPECT_EQ(run_program(program), found == 0 ? "1.0.10\n" : "1.0.11\n") << "round " << round;
        current = found;
    }
    std::printf("first install took %lld us; %d kills interrupted an install, %d came after it "
                "ended\n",
                static_cast<long long>(took.count()), interrupted, completed);
    EXPECT_GE(interrupted, ROUNDS / 10) << "the kills did not fall inside installs";

    // A finished install afterwards leaves nothing of the interrupted ones.
    ASSERT_FALSE(install_and_kill(program, archives[1 - current], std::chrono::seconds(30)));
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(root / "apps")) beside.push_back(e.path().filename());
    EXPECT_EQ(beside, std::vector<std::string>{"yeltos"});
}

}  // namespace
}  // namespace ws::updater
