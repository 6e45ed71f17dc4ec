// The parsed parts other modules read directly: path segments, query,
// fragment and port as values rather than text.
#include "src/url/url.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Without a base, a bare host gives the single segment {""}. Dot segments are removed and a
// trailing slash leaves a final empty segment. %2e%2E counts as ".." in either case. A bare "?" or
// "#" gives an empty part, not an absent one. The default port 80 reads as nullopt while 47613 is
// kept. "C|" becomes "C:" and ".." does not climb above it. An opaque path has no segments.
TEST(UrlParts, PathSegmentsQueryFragmentAndPortAsValues) {
    struct Case {
        const char* address;
        std::vector<std::string> segments;
        bool opaque_path;
        std::optional<std::string> query;
        std::optional<std::string> fragment;
        std::optional<uint16_t> port;
    };
    const Case cases[] = {
        {"https://www.yeltos.kr/s/room-1/chat/abc?solo=1#x",
         {"s", "room-1", "chat", "abc"},
         false,
         "solo=1",
         "x",
         std::nullopt},
        {"https://www.yeltos.kr", {""}, false, std::nullopt, std::nullopt, std::nullopt},
        {"https://www.yeltos.kr/a/./b/../c/",
         {"a", "c", ""},
         false,
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"https://www.yeltos.kr/%2e%2E/a", {"a"}, false, std::nullopt, std::nullopt, std::nullopt},
        {"http://127.0.0.1:47613/?", {""}, false, "", std::nullopt, 47613},
        {"http://127.0.0.1:80/#", {""}, false, std::nullopt, "", std::nullopt},
        {"file:///C|/x/../../y", {"C:", "y"}, false, std::nullopt, std::nullopt, std::nullopt},
        {"mailto:someone@example.com?subject=hi",
         {},
         true,
         "subject=hi",
         std::nullopt,
         std::nullopt},
    };
    for (const Case& c : cases) {
        const auto u = url::parse(c.address);
        ASSERT_TRUE(u) << c.address;
        EXPECT_EQ(u->path_segments(), c.segments) << c.address;
        EXPECT_EQ(u->has_opaque_path(), c.opaque_path) << c.address;
        EXPECT_EQ(u->query(), c.query) << c.address;
        EXPECT_EQ(u->fragment(), c.fragment) << c.address;
        EXPECT_EQ(u->port_number(), c.port) << c.address;
    }
}

// An empty fragment keeps a bare "#" and nullopt removes it. The opaque-path case shows
// replacement also works without a hierarchical path.
TEST(UrlParts, ReplacingTheFragmentKeepsEverythingElse) {
    struct Case {
        std::string address;
        std::optional<std::string> fragment;
        std::string href;
    };
    const Case cases[] = {
        {"https://www.yeltos.kr/p?x#old", "new", "https://www.yeltos.kr/p?x#new"},
        {"https://www.yeltos.kr/p", "", "https://www.yeltos.kr/p#"},
        {"https://www.yeltos.kr/p?x#old", std::nullopt, "https://www.yeltos.kr/p?x"},
        {"sc:opaque#f", "g", "sc:opaque#g"},
    };
    for (const Case& c : cases) {
        auto u = url::parse(c.address);
        ASSERT_TRUE(u) << c.address;
        u->set_fragment(c.fragment);
        EXPECT_EQ(u->href(), c.href) << c.address;
        EXPECT_EQ(u->fragment(), c.fragment) << c.address;
        // The other parts still answer from the same text.
        const auto again = url::parse(c.href);
        ASSERT_TRUE(again) << c.href;
        EXPECT_EQ(u->pathname(), again->pathname()) << c.address;
        EXPECT_EQ(u->search(), again->search()) << c.address;
    }
}

// A "//" reference replaces the host and keeps only the base's scheme. "?q=1" drops the base's
// fragment. Against about:blank only a fragment reference resolves. An unparsable base makes the
// whole result empty.
TEST(UrlParts, RelativeReferencesResolveAgainstTheBaseText) {
    struct Case {
        const char* input;
        const char* base;
        std::optional<std::string> href;
    };
    const Case cases[] = {
        {"/auth/app/finish?code=x", "https://www.yeltos.kr/s/room",
         "https://www.yeltos.kr/auth/app/finish?code=x"},
        {"../b", "https://www.yeltos.kr/s/room/a", "https://www.yeltos.kr/s/b"},
        {"//evil.example/x", "https://www.yeltos.kr/", "https://evil.example/x"},
        {"?q=1", "https://www.yeltos.kr/p#f", "https://www.yeltos.kr/p?q=1"},
        {"#top", "about:blank", "about:blank#top"},
        {"x", "about:blank", std::nullopt},
        {"x", "not a base", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto u = url::parse(c.input, std::string_view(c.base));
        if (!c.href) {
            // For a refused pair the parse returns an empty result rather than a URL.
            EXPECT_FALSE(u) << c.input << " against " << c.base;
            continue;
        }
        ASSERT_TRUE(u) << c.input << " against " << c.base;
        EXPECT_EQ(u->href(), *c.href) << c.input << " against " << c.base;
    }
}

}  // namespace
