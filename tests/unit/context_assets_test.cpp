// The embedded asset table as the window shell serves it for the
// application's own local address.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "context/context.h"

namespace {

// Exact bytes of the page: 78 counts bytes, not characters. Each ™ takes three bytes in UTF-8, so
// 15+22+7+9+8+3+9+4 for the markup and the text, plus 1 for the final newline, gives 78.
const std::string PLACEHOLDER_PAGE =
    "<!doctype html><meta charset=\"utf-8\"><title>yeltOS™</title><p>yeltOS™</p>\n";

// Copies the bytes into a string so that gtest can compare the page with the expected text and
// print both as text when they differ.
std::string as_text(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(AssetTable, PlaceholderPageIsTheExact78Bytes) {
    // Checks the expected string itself first, so a later mismatch points at the table and not at
    // this constant.
    ASSERT_EQ(PLACEHOLDER_PAGE.size(), 78u);
    const auto page = ctx::embedded_assets().get("/index.html");
    // get answers with an optional buffer. ASSERT stops the test before the dereference below if
    // it is empty.
    ASSERT_TRUE(page);
    EXPECT_EQ(as_text(*page), PLACEHOLDER_PAGE);

    // The page the program carries is the one in the source tree.
    std::ifstream source(YELT_SOURCE_DIR "/ui/index.html", std::ios::binary);
    // ASSERT so that a missing source file fails here instead of being read as an empty string.
    ASSERT_TRUE(source);
    // Binary mode and a raw streambuf iterator read the file byte for byte, keeping whatever line
    // ending it has on disk.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(source), {}), PLACEHOLDER_PAGE);
}

// A lookup matches the whole key byte for byte: no case folding, no added leading slash, no path
// normalising and no query stripping.
TEST(AssetTable, OnlyTheExactKeyAnswers) {
    struct Case {
        std::string key;
        bool found;
    };
    // The last key is built with an explicit length of 12 so that it keeps its trailing NUL; a
    // lookup that stopped at the first NUL would answer it.
    const Case cases[] = {
        {"/index.html", true},
        {"index.html", false},
        {"/INDEX.HTML", false},
        {"/Index.html", false},
        {"/", false},
        {"", false},
        {"//index.html", false},
        {"/index.html/", false},
        {"/./index.html", false},
        {"/index.html?x=1", false},
        {std::string("/index.html\0", 12), false},
    };
    const ctx::AssetTable table = ctx::embedded_assets();
    for (const Case& c : cases)
        EXPECT_EQ(table.get(c.key).has_value(), c.found) << "\"" << c.key << "\"";
}

TEST(AssetTable, EachLookupGivesItsOwnBuffer) {
    const ctx::AssetTable table = ctx::embedded_assets();
    auto first = table.get("/index.html");
    auto second = table.get("/index.html");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    // Different data pointers show that each call hands out a fresh vector, not a view of shared
    // storage.
    EXPECT_NE(first->data(), second->data());
    (*first)[0] = 'X';  // a caller that changes its copy changes nobody else's
    EXPECT_EQ(as_text(*second), PLACEHOLDER_PAGE);
    EXPECT_EQ(as_text(*table.get("/index.html")), PLACEHOLDER_PAGE);
}

// 8 threads × 200 rounds = 1600 lookups. Each thread counts only in its own slot of good, so no
// two threads write the same int.
TEST(AssetTable, ConcurrentLookupsAllSeeThePage) {
    const ctx::AssetTable table = ctx::embedded_assets();
    constexpr int THREADS = 8, ROUNDS = 200;
    std::vector<int> good(THREADS, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < ROUNDS; ++i) {
                const auto page = table.get("/index.html");
                if (page && as_text(*page) == PLACEHOLDER_PAGE) ++good[static_cast<size_t>(t)];
            }
        });
    // Every thread is joined before the counts are read, so all writes to good are complete and
    // visible.
    for (auto& th : threads) th.join();
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(good[static_cast<size_t>(t)], ROUNDS);
}

TEST(AssetTable, ListsOneCompressedEntry) {
    const ctx::AssetTable table = ctx::embedded_assets();
    ASSERT_EQ(table.entries().size(), 1u);
    const auto& entry = table.entries().front();
    EXPECT_EQ(entry.key, "/index.html");
    EXPECT_GT(entry.size, 0u);
    // The stored size is the byte count of the entry as kept in the table. Being under 78 shows
    // the page is stored compressed and is expanded by get.
    EXPECT_LT(entry.size, PLACEHOLDER_PAGE.size()) << "stored compressed";
}

TEST(AssetTable, NoContentSecurityHashes) {
    const ctx::AssetTable table = ctx::embedded_assets();
    for (const char* page : {"/index.html", "/", "", "index.html"})
        EXPECT_TRUE(table.csp_hashes(page).empty()) << page;
}

// The constructor arguments are entries, hashes for every page, and a map of hashes per page. The
// hashes for every page come first and the page's own follow in their given order. A page with no
// entry in the map gets only the shared ones.
TEST(AssetTable, HashesOfAPageFollowTheOnesForAllPages) {
    const ctx::AssetTable table({}, {"'sha256-all'"},
                                {{"/a.html", {"'sha256-a1'", "'sha256-a2'"}}});
    EXPECT_EQ(table.csp_hashes("/a.html"),
              (std::vector<std::string>{"'sha256-all'", "'sha256-a1'", "'sha256-a2'"}));
    EXPECT_EQ(table.csp_hashes("/b.html"), (std::vector<std::string>{"'sha256-all'"}));
}

// A damaged entry answers nothing, exactly like a missing one.
TEST(AssetTable, EntryThatDoesNotDecompressAnswersNothing) {
    // The table is kept: its entries live as long as it does.
    const ctx::AssetTable embedded = ctx::embedded_assets();
    // An Entry holds a pointer into the embedded table's storage, so embedded must stay alive
    // while good is in use.
    const auto& good = embedded.entries().front();
    // Copies the compressed stream into a vector this test owns, so that it can be altered.
    const std::vector<uint8_t> stream(good.data, good.data + good.size);

    // A complete stream followed by one extra zero byte must still be refused.
    std::vector<uint8_t> trailing = stream;
    trailing.push_back(0x00);
    const std::vector<uint8_t> garbage = {'n', 'o', 't', ' ', 'b',  'r',
                                          'o', 't', 'l', 'i', 0xFF, 0xFE};
    // The first half of the stream, rounded down.
    const std::vector<uint8_t> cut(stream.begin(),
                                   stream.begin() + static_cast<long>(stream.size() / 2));

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool found;
    };
    const Case cases[] = {
        {"the stream as built", stream, true},
        {"garbage", garbage, false},
        {"cut short", cut, false},
        {"bytes after the end", trailing, false},
        {"empty", {}, false},
    };
    for (const Case& c : cases) {
        // Each table points into c.bytes, which lives in cases for the whole loop.
        const ctx::AssetTable table(
            {ctx::AssetTable::Entry{"/index.html", c.bytes.data(), c.bytes.size()}}, {}, {});
        const auto page = table.get("/index.html");
        EXPECT_EQ(page.has_value(), c.found) << c.what;
        if (page) {
            // When a lookup does answer, its content is checked too, not only its presence.
            EXPECT_EQ(as_text(*page), PLACEHOLDER_PAGE) << c.what;
        }
    }
}

}  // namespace
