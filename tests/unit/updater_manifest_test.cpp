// The release manifest the update server answers, and which versions count
// as an update.
#include <gtest/gtest.h>

#include <string>

#include "src/window_shell/updater/manifest.h"

namespace ws::updater {
namespace {

// version and url are inserted without escaping, and extra is spliced in before the closing brace,
// so extra must begin with a comma.
std::string manifest(const std::string& version, const std::string& url,
                     const std::string& extra = "") {
    return R"({"version":")" + version + R"(","notes":"고친 것","pub_date":"2026-12-01T00:00:00Z",)" +
           R"("url":")" + url + R"(","signature":"c2lnbmF0dXJl")" + extra + "}";
}

// Rejections show the rules: the manifest must be a JSON object within MANIFEST_MAX_BYTES, and the
// version must have three numbers, no leading zero, no v and no empty pre-release. The url must be
// absolute https, the signature a non-empty string, and the notes, if present, valid text.
TEST(Manifest, OnlyAWellFormedObjectWithAnHttpsArchiveIsAnUpdate) {
    const std::string archive = "https://releases.example/desktop/linux-x86_64/yeltos-1.0.11.tar.gz";
    struct Case {
        const char* name;
        std::string text;
        bool parses;
        const char* version;
    };
    const Case cases[] = {
        {"a complete manifest", manifest("1.0.11", archive), true, "1.0.11"},
        {"notes and date left out",
         R"({"version":"1.0.11","url":")" + archive + R"(","signature":"eA=="})", true, "1.0.11"},
        {"a pre-release", manifest("1.0.11-beta.2", archive), true, "1.0.11-beta.2"},
        {"build metadata", manifest("1.0.11+linux.7", archive), true, "1.0.11+linux.7"},
        {"extra members are ignored", manifest("1.0.11", archive, R"(,"platforms":{})"), true,
         "1.0.11"},
        {"not JSON", "<html>503 Service Unavailable</html>", false, ""},
        {"JSON but an array", "[1,2,3]", false, ""},
        {"JSON but a string", R"("1.0.11")", false, ""},
        {"empty", "", false, ""},
        {"no version", R"({"url":")" + archive + R"(","signature":"eA=="})", false, ""},
        {"version a number", R"({"version":1.011,"url":")" + archive + R"(","signature":"eA=="})",
         false, ""},
        {"version with an empty pre-release", manifest("1.0.11-", archive), false, ""},
        {"version with a leading zero", manifest("01.0.0", archive), false, ""},
        {"version with a v", manifest("v1.0.11", archive), false, ""},
        {"version of two numbers", manifest("1.0", archive), false, ""},
        {"an http archive", manifest("1.0.11", "http://releases.example/yeltos.tar.gz"), false,
         ""},
        {"a file archive", manifest("1.0.11", "file:///etc/passwd"), false, ""},
        {"a relative archive", manifest("1.0.11", "yeltos.tar.gz"), false, ""},
        {"no signature", R"({"version":"1.0.11","url":")" + archive + R"("})", false, ""},
        {"an empty signature",
         R"({"version":"1.0.11","url":")" + archive + R"(","signature":""})", false, ""},
        {"notes that are not text",
         R"({"version":"1.0.11","notes":[1],"url":")" + archive + R"(","signature":"eA=="})",
         false, ""},
        {"invalid UTF-8 in the notes", manifest("1.0.11", archive, ",\"x\":\"\xff\xfe\""), false,
         ""},
        {"larger than the cap", manifest("1.0.11", archive, R"(,"pad":")" +
                                                                std::string(MANIFEST_MAX_BYTES, 'x') +
                                                                "\""),
         false, ""},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_manifest(c.text);
        // Only success is compared here, so a case rejected for a different reason than its name
        // still passes.
        EXPECT_EQ(static_cast<bool>(parsed), c.parses) << c.name << ": " << parsed.error.message;
        // Values are checked only when both the expectation and the parser accept, so a wrong
        // acceptance is reported once, by the line above.
        if (parsed && c.parses) {
            EXPECT_EQ(parsed.value->version, c.version) << c.name;
            // rfind starting at 0 can only match at position 0, which makes this a prefix test.
            EXPECT_EQ(parsed.value->url.rfind("https://", 0), 0u) << c.name;
        }
    }
}

// The non-ASCII notes and the other members must come back byte for byte.
TEST(Manifest, KeepsWhatTheCycleAndTheDownloadUse) {
    const auto parsed = parse_manifest(
        manifest("1.0.11", "https://releases.example/desktop/linux-x86_64/yeltos-1.0.11.tar.gz"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed.value->notes, "고친 것");
    EXPECT_EQ(parsed.value->pub_date, "2026-12-01T00:00:00Z");
    EXPECT_EQ(parsed.value->signature, "c2lnbmF0dXJl");
    EXPECT_EQ(parsed.value->url,
              "https://releases.example/desktop/linux-x86_64/yeltos-1.0.11.tar.gz");
}

// Ordering follows semantic-version precedence. "alpha" ranks below "alpha.1" because it has fewer
// identifiers. "alpha.beta" ranks above "alpha.1" because a text identifier outranks a number.
// "rc.11" ranks above "rc.2" because numbers compare by value. A release outranks its own
// pre-releases, and build metadata is ignored. An offered version that is not valid, such as
// "1.0.11-", "01.0.11" or "", is never newer.
TEST(Manifest, OnlyAStrictlyNewerVersionIsAnUpdate) {
    struct Case {
        const char* offered;
        const char* running;
        bool newer;
    };
    const Case cases[] = {
        {"1.0.11", "1.0.10", true},
        {"1.0.10", "1.0.10", false},
        {"1.0.9", "1.0.10", false},
        {"1.1.0", "1.0.10", true},
        {"2.0.0", "1.0.10", true},
        {"0.9.99", "1.0.10", false},
        {"1.0.11-rc.1", "1.0.10", true},   // a pre-release of a later version
        {"1.0.10-rc.1", "1.0.10", false},  // a pre-release of the running version is older
        {"1.0.10+build.5", "1.0.10", false},  // build metadata does not count
        {"1.0.11-alpha", "1.0.11-alpha.1", false},
        {"1.0.11-alpha.beta", "1.0.11-alpha.1", true},
        {"1.0.11-rc.11", "1.0.11-rc.2", true},
        {"1.0.11", "1.0.11-rc.2", true},
        {"1.0.11-", "1.0.10", false},
        {"01.0.11", "1.0.10", false},
        {"", "1.0.10", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_newer(c.offered, c.running), c.newer) << c.offered << " vs " << c.running;
    }
}

}  // namespace
}  // namespace ws::updater
