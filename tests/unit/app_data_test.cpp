// The application data folder and its JSON files, as the download commands
// and the hook meet them: whatever is on disk, a reader gets a value and
// never a failure, and a writer never leaves a torn file behind.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "downloads_fixture.h"
#include "full_disk.h"
#include "context/json_text.h"
#include "src/lib/app_data.h"
#include "src/lib/downloads.h"

namespace yelt {
namespace {

using Json = nlohmann::json;
using testing::AppFolders;
namespace fs = std::filesystem;

// Adds nothing to AppFolders: the tests below use its folders (root, data) and its fake handle
// under a suite name of their own.
class DataFolder : public AppFolders {};

TEST_F(DataFolder, AppFileMakesTheFolderOnDemand) {
    // With the mask at 022 the folder's expected mode is fixed: 0777 & ~022 = 0755. The old mask
    // is put back right after the call, so later tests see the mask they had.
    const mode_t old_mask = umask(022);
    auto file = app_file(handle(), "prefs.json");
    umask(old_mask);
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, data / "prefs.json");
    ASSERT_TRUE(fs::is_directory(data));
    EXPECT_EQ(fs::status(data).permissions(), fs::perms(0755)) << "0777 before the umask";
    EXPECT_FALSE(fs::exists(*file)) << "only the folder is made";

    // Once the fake has no data folder, app_file answers empty, a read gives the empty object and
    // a write does nothing, all without failing.
    fake().data_dir.reset();
    EXPECT_FALSE(app_file(handle(), "prefs.json"));
    EXPECT_EQ(read_json(handle(), "prefs.json"), Json::object());
    write_json(handle(), "prefs.json", Json{{"ask", true}});  // nowhere to go: nothing happens
}

TEST_F(DataFolder, ReadAnswersTheValueOrAnEmptyObject) {
    struct Case {
        const char* name;
        std::string bytes;
        Json expected;
    };
    // A file holding one JSON value, with white space around it, reads as that value whatever its
    // type, so "null" reads as null. Only a file that does not parse as exactly one value gives
    // the empty object. The two nesting cases show that the limit counts structure and not
    // characters: 200 nested arrays are refused, while 300 '[' inside a string are plain text.
    const Case cases[] = {
        {"object", R"({"dir":"/x","ask":true})", Json{{"dir", "/x"}, {"ask", true}}},
        {"white space around", " \n\t{\"a\":1}\r\n ", Json{{"a", 1}}},
        {"null", "null", nullptr},
        {"array", "[1,\"a\"]", Json::array({1, "a"})},
        {"text", "\"Downloads\"", "Downloads"},
        {"number", "42", 42},
        {"flag", "false", false},
        {"repeated key, the last wins", R"({"a":1,"a":2})", Json{{"a", 2}}},
        {"empty file", "", Json::object()},
        {"trailing text", R"({"a":1} x)", Json::object()},
        {"two values", "{}{}", Json::object()},
        {"cut short", R"({"a":)", Json::object()},
        {"not UTF-8", "{\"a\":\"\xff\"}", Json::object()},
        {"byte-order mark", "\xEF\xBB\xBF{}", Json::object()},
        {"comment", "{} // note", Json::object()},
        {"nesting beyond the limit", std::string(200, '[') + std::string(200, ']'), Json::object()},
        {"deep nesting inside a text is text", "\"" + std::string(300, '[') + "\"",
         std::string(300, '[')},
    };
    // Each case overwrites the same file, so every read sees only that case's bytes.
    for (const auto& c : cases) {
        put_data("prefs.json", c.bytes);
        EXPECT_EQ(read_json(handle(), "prefs.json"), c.expected) << c.name;
    }
}

TEST_F(DataFolder, ReadOfWhatIsNoPlainFileIsAnEmptyObject) {
    EXPECT_EQ(read_json(handle(), "prefs.json"), Json::object()) << "missing";
    fs::create_directories(data / "prefs.json");
    EXPECT_EQ(read_json(handle(), "prefs.json"), Json::object()) << "a folder";
    put(root / "elsewhere.json", R"({"ask":true})");
    fs::create_symlink(root / "elsewhere.json", data / "downloads.json");
    EXPECT_EQ(read_json(handle(), "downloads.json"), Json({{"ask", true}}))
        << "a link to a file reads the file";
    ASSERT_EQ(mkfifo((data / "login.json").c_str(), 0600), 0);
    // A FIFO with no writer would hold an open for reading; the read must answer without waiting
    // for one.
    EXPECT_EQ(read_json(handle(), "login.json"), Json::object()) << "a FIFO, without blocking";
    // The text is a valid empty array, but with its two brackets it is two bytes over
    // JSON_FILE_MAX_BYTES, so its size alone makes it unreadable.
    put_data("huge.json", "[" + std::string(JSON_FILE_MAX_BYTES, ' ') + "]");
    EXPECT_EQ(read_json(handle(), "huge.json"), Json::object()) << "larger than any record";
}

// Under a mask of 022 the new file's 0666 becomes 0644, checked below.
TEST_F(DataFolder, WriteIsCompactSortedAndWithoutFinalLineBreak) {
    const mode_t old_mask = umask(022);
    write_json(
        handle(), "prefs.json",
        Json{{"dir", "/home/u/받은 파일"}, {"ask", true}, {"Z", nullptr}, {"é", 1}, {"q\"", "\n"}});
    umask(old_mask);
    // Keys come out in byte order: "Z" (0x5A) before the lower-case "ask", and "q\"" before "é",
    // whose UTF-8 starts with 0xC3. Non-ASCII text stays as raw UTF-8, while the quote and the
    // line break are escaped.
    EXPECT_EQ(data_file("prefs.json"),
              "{\"Z\":null,\"ask\":true,\"dir\":\"/home/u/받은 파일\",\"q\\\"\":\"\\n\",\"é\":1}");
    EXPECT_EQ(fs::status(data / "prefs.json").permissions(), fs::perms(0644))
        << "0666 before the umask";
    // json_text alone gives the same compact, key-sorted form for any parsed value.
    EXPECT_EQ(ctx::json_text(ctx::parse_json(R"({ "b" : [ 1 , 2 ] , "a" : { } })")),
              R"({"a":{},"b":[1,2]})");
    // The lone byte 0xff becomes U+FFFD (EF BF BD) in the output rather than making the call fail.
    EXPECT_EQ(ctx::json_text(Json("\xff")), "\"\xEF\xBF\xBD\"")
        << "never fails on bytes that are not UTF-8";
}

TEST_F(DataFolder, AFullDiskLeavesTheOldFileWhole) {
    put_data("prefs.json", R"({"ask":true})");
    // The new value carries a 4096-character dir, so its write needs room on disk. Any status
    // other than the lambda's 0 fails the test.
    const int status = testing::on_a_full_disk([&] {
        write_json(handle(), "prefs.json", Json{{"ask", false}, {"dir", std::string(4096, 'x')}});
        return 0;
    });
    ASSERT_EQ(status, 0) << "the write must fail quietly";
    EXPECT_EQ(data_file("prefs.json"), R"({"ask":true})");
    EXPECT_EQ(read_json(handle(), "prefs.json"), Json({{"ask", true}}));
    // A failed write may leave no file of its own beside prefs.json in the data folder.
    for (const auto& entry : fs::directory_iterator(data)) {
        EXPECT_EQ(entry.path().filename(), "prefs.json") << "no temporary file is left behind";
    }
}

TEST(PathText, TheOwnNameOfAPath) {
    struct Case {
        std::string path;
        std::string text;
    };
    // The last name of a path: trailing slashes and "." are dropped, while "..", the root, "." and
    // the empty path give empty text. The last case is split into two literals because "\xffb"
    // would be read as one hex escape.
    const Case cases[] = {
        {"/home/u/Downloads", "Downloads"},
        {"/home/u/Downloads/", "Downloads"},
        {"/home/u/Downloads//", "Downloads"},
        {"/home/u/Work/.", "Work"},
        {"/home/u/./Work", "Work"},
        {"/home/u/..", ""},
        {"/", ""},
        {"", ""},
        {".", ""},
        {"report.pdf", "report.pdf"},
        {"/x/받은 파일", "받은 파일"},
        {"/x/a\xff"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
    };
    for (const auto& c : cases) EXPECT_EQ(path_text(c.path), c.text) << c.path;
}

// nullopt gives JSON null, and any text gives an escaped JSON string. The lone lead byte 0xC3
// becomes U+FFFD.
TEST(OptStringJson, NullOrAnEscapedString) {
    struct Case {
        std::optional<std::string> text;
        std::string json;
    };
    const Case cases[] = {
        {std::nullopt, "null"},
        {"", "\"\""},
        {"Work", "\"Work\""},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash\ttab", R"("back\\slash\ttab")"},
        {"받은 파일", "\"받은 파일\""},
        {"bad \xc3", "\"bad \xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) EXPECT_EQ(ctx::json_text(opt_string_json(c.text)), c.json) << c.json;
    // Each invalid byte becomes a replacement character of its own: two bytes give two U+FFFD.
    EXPECT_EQ(json_string("\xff\xfe"), Json("\xEF\xBF\xBD\xEF\xBF\xBD"));
}

// A writer killed at any moment, or read while it writes, leaves either the
// old value or the new: never an empty object from a torn file.
TEST_F(DataFolder, AKilledOrConcurrentWriterNeverTearsARecord) {
    // The two values differ in length (about 3 KB against 5 KB), so a file cut short, or a mix of
    // the two, equals neither of them.
    Json prefs_a = {{"ask", true}, {"dir", "/home/u/" + std::string(3000, 'a')}};
    Json prefs_b = {{"ask", false}, {"dir", "/home/u/" + std::string(5000, 'b')}};
    Json index_a = Json::object(), index_b = Json::object();
    // 500 entries make the index tens of kilobytes, far larger than the prefs file.
    for (int i = 0; i < 500; ++i) {
        char id[40];
        // Keys shaped like UUIDs: for i = 26 this gives "0000001a-0000-4000-8000-000000000026".
        std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012d", i, i);
        index_a[id] = "/home/u/Downloads/file " + std::to_string(i) + ".pdf";
        index_b[id] = "/home/u/Downloads/other " + std::to_string(i) + ".bin";
    }
    // Both files hold a value before the first fork, so the very first read already has one of the
    // two to match.
    write_json(handle(), PREFS_FILE, prefs_a);
    write_json(handle(), DOWNLOADS_FILE, index_a);

    std::random_device seed_source;
    // The seed is printed with every failure, so the round's random pauses can be reported.
    const unsigned seed = seed_source();
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pause_us(0, 4000);
    for (int round = 0; round < 60; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child never leaves this loop; only SIGKILL ends it. It writes prefs_b when i is even
        // and prefs_a when i is odd.
        if (child == 0) {
            for (int i = 0;; ++i) {
                write_json(handle(), PREFS_FILE, i % 2 ? prefs_a : prefs_b);
                write_json(handle(), DOWNLOADS_FILE, i % 2 ? index_a : index_b);
            }
        }
        // Read while it writes, then kill it at a random moment.
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::microseconds(pause_us(rng));
        // do/while reads at least once, even when the drawn pause is 0 µs.
        do {
            const Json prefs = read_json(handle(), PREFS_FILE);
            ASSERT_TRUE(prefs == prefs_a || prefs == prefs_b)
                << "seed " << seed << " round " << round;
        } while (std::chrono::steady_clock::now() < until);
        // SIGKILL cannot be caught, so the writer stops wherever it is, possibly in the middle of
        // a write.
        kill(child, SIGKILL);
        int status = 0;
        // The child is reaped before the final reads, so no write can still be going on while they
        // run.
        waitpid(child, &status, 0);
        const Json prefs = read_json(handle(), PREFS_FILE);
        const Json index = read_json(handle(), DOWNLOADS_FILE);
        ASSERT_TRUE(prefs == prefs_a || prefs == prefs_b) << "seed " << seed << " round " << round;
        ASSERT_TRUE(index == index_a || index == index_b) << "seed " << seed << " round " << round;
    }
}

}  // namespace
}  // namespace yelt
