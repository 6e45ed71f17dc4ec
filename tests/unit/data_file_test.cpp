// The application's own small files: what a reader gets back from whatever
// is on disk, and that a write never leaves a torn or misplaced file.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "full_disk.h"
#include "src/base/data_file.h"
#include "temp_folder.h"

namespace base::files {
namespace {

namespace fs = std::filesystem;

class DataFiles : public ::testing::Test {
protected:
    void put(const fs::path& file, const std::string& text) {
        std::ofstream(file, std::ios::binary) << text;
    }
    // Lists the names in the folder, so tests can see that a write left no temporary file behind.
    std::vector<std::string> entries() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
        return names;
    }
    yelt::testing::TempFolder temp_;
    fs::path dir = temp_.path();
};

// read_regular(path, limit) gives nothing for a FIFO, a folder, a missing path or a file over the
// limit. It follows a link to a regular file.
TEST_F(DataFiles, ReadsOnlyRegularFilesWithinTheirLimit) {
    put(dir / "small", "{\"a\":1}");
    put(dir / "large", std::string(2048, 'x'));
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "small", dir / "link");

    struct Case {
        const char* name;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"small", "{\"a\":1}"},   {"link", "{\"a\":1}"},   // a link to a regular file is that file
        {"large", std::nullopt},  {"fifo", std::nullopt},  // must not block waiting for a writer
        {"folder", std::nullopt}, {"missing", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_regular(dir / c.name, 1024), c.expected) << c.name;
    }
    // A file of exactly the limit, 2048 bytes with a limit of 2048, is read, so the limit is
    // inclusive.
    EXPECT_EQ(read_regular(dir / "large", 2048), std::string(2048, 'x'));
}

TEST_F(DataFiles, AWriteReplacesTheFileWholeAndLeavesNoTemporaryFile) {
    put(dir / "prefs.json", "old");
    ASSERT_TRUE(write_atomically(dir / "prefs.json", "new", 0666));
    EXPECT_EQ(read_regular(dir / "prefs.json", 100), "new");
    EXPECT_EQ(entries(), std::vector<std::string>{"prefs.json"});

    // umask can only be read by setting it, so it is set to 0 and then put back straight away.
    const mode_t mask = umask(0);
    umask(mask);
    struct stat st {};
    ASSERT_EQ(stat((dir / "prefs.json").c_str(), &st), 0);
    // The mode asked for is filtered by the process mask: 0666 under a mask of 022 gives 0644.
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

TEST_F(DataFiles, AFailedWriteSaysSoAndKeepsTheOldContents) {
    put(dir / "downloads.json", "old");
    // The lambda reports success as 1 and failure as 0, and the test expects 0 back.
    const int failed = yelt::testing::on_a_full_disk(
        [&] { return write_atomically(dir / "downloads.json", std::string(4096, 'x')) ? 1 : 0; });
    EXPECT_EQ(failed, 0) << "the write must report failure";
    EXPECT_EQ(read_regular(dir / "downloads.json", 100), "old");
    // After the failure the folder holds only the original file, with its old contents.
    EXPECT_EQ(entries(), std::vector<std::string>{"downloads.json"});
}

// write_atomically does not create missing parent folders. ensure_folder creates one, but refuses
// when a file already has that name.
TEST_F(DataFiles, AWriteIntoAMissingFolderFailsCleanly) {
    EXPECT_FALSE(write_atomically(dir / "nowhere" / "prefs.json", "x"));
    EXPECT_TRUE(ensure_folder(dir / "nowhere"));
    EXPECT_TRUE(write_atomically(dir / "nowhere" / "prefs.json", "x"));
    put(dir / "plain", "");
    EXPECT_FALSE(ensure_folder(dir / "plain")) << "a file where the folder should be";
}

// The link at the target is replaced by a regular file, and the file it pointed to keeps its
// content.
TEST_F(DataFiles, AWriteReplacesALinkAtTheTargetNotWhatItPointsTo) {
    put(dir / "elsewhere", "keep");
    fs::create_symlink(dir / "elsewhere", dir / "state.json");
    ASSERT_TRUE(write_atomically(dir / "state.json", "new"));
    EXPECT_EQ(read_regular(dir / "elsewhere", 100), "keep");
    EXPECT_FALSE(fs::is_symlink(dir / "state.json"));
    EXPECT_EQ(read_regular(dir / "state.json", 100), "new");
}

// A forked child rewrites a 64 KiB file forever, alternating a and b, until it is killed. Kill
// times grow from 200 µs in round 0 to 5543 µs in round 39, so the kills land at different points
// of a write. Afterwards the file must be wholly a or wholly b.
TEST_F(DataFiles, AKilledWriterNeverLeavesATornFile) {
    const fs::path file = dir / "downloads.json";
    const std::string a(64 * 1024, 'a'), b(64 * 1024, 'b');
    ASSERT_TRUE(write_atomically(file, a));
    for (int round = 0; round < 40; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0;; ++i) (void)write_atomically(file, i % 2 ? a : b);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200 + 137 * round));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        const auto text = read_regular(file, 1 << 20);
        ASSERT_TRUE(text) << "round " << round;
        EXPECT_TRUE(*text == a || *text == b) << "round " << round << ": " << text->size();
    }
}

// 8 threads each append 200 lines of 300 copies of their own letter plus a newline. The file must
// hold 1600 lines, each of one letter only.
TEST_F(DataFiles, LinesOfConcurrentWritersNeverInterleave) {
    const fs::path log = dir / "login.log";
    constexpr int THREADS = 8, LINES = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) {
        writers.emplace_back([&, t] {
            const std::string line = std::string(300, static_cast<char>('a' + t)) + "\n";
            for (int i = 0; i < LINES; ++i) ASSERT_TRUE(append(log, line));
        });
    }
    for (auto& w : writers) w.join();
    std::ifstream in(log);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        ASSERT_EQ(line.size(), 300u);
        EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "a torn line";
    }
    EXPECT_EQ(count, THREADS * LINES);
}

// Appending to a FIFO or a folder returns false instead of blocking or writing.
TEST_F(DataFiles, AppendRefusesWhatIsNotARegularFile) {
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");
    EXPECT_FALSE(append(dir / "fifo", "x\n")) << "must not block on a FIFO without a reader";
    EXPECT_FALSE(append(dir / "folder", "x\n"));
}

}  // namespace
}  // namespace base::files
