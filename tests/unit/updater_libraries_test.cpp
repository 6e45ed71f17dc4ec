// The libraries that only an update uses (the transfer library with the TLS
// libraries under it, the archive library) are not in the process until the updater first needs
// them: a program that starts and never makes a transfer does not carry them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "src/window_shell/updater/https_fetch.h"
#include "src/window_shell/updater/program_folder.h"

namespace ws::updater {
namespace {

// Whether a file whose name holds `name` is mapped into this process.
bool mapped(const std::string& name) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(name) != std::string::npos) return true;
    }
    return false;
}

TEST(UpdaterLibraries, EachLibraryIsOpenedByItsFirstUseAndNotBefore) {
    struct Case {
        const char* library;
        std::function<void()> first_use;
    };
    const std::vector<Case> cases = {
        {"/libcurl.so",
         [] {
             // Nothing listens on port 1 of loopback: the transfer fails at
             // once, after the library has been opened.
             FetchLimits limits;
             limits.max_bytes = 1024;
             limits.connect_timeout = std::chrono::seconds(5);
             EXPECT_FALSE(https_get("https://127.0.0.1:1/", limits, {}, "test"));
         }},
        {"/libarchive.so",
         [] {
             // Bytes that are no archive: the read fails once the library
             // has been opened, and nothing is written.
             const std::vector<uint8_t> not_an_archive = {'n', 'o', 't', ' ', 'a', 'r'};
             const int folder = ::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
             ASSERT_GE(folder, 0);
             EXPECT_FALSE(extract_tar_gz(not_an_archive, folder, ExtractLimits{}));
             ::close(folder);
         }},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(mapped(c.library)) << c.library << " is in the process before its first use";
        c.first_use();
        EXPECT_TRUE(mapped(c.library)) << c.library << " was not opened by its first use";
    }
}

}  // namespace
}  // namespace ws::updater
