// Origins decide which pages may call the shell: the application's own
// pattern, the same-origin test and the text an origin is written as.
#include "src/url/url.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(AppUrlPattern, OnlyTheHostedOriginOverHttpsWithItsDefaultPortMatches) {
    const auto pattern = url::OriginPattern::compile("https://www.yeltos.kr/*");
    ASSERT_TRUE(pattern);
    struct Case {
        const char* address;
        bool matches;
    };
    const Case cases[] = {
        {"https://www.yeltos.kr/", true},
        {"https://www.yeltos.kr", true},
        {"https://www.yeltos.kr/s/room-1/chat/abc?solo=1#x", true},
        {"https://www.yeltos.kr/?#", true},
        {"https://www.yeltos.kr:443/x", true},
        {"https://WWW.YeltOS.kr/x", true},
        {"https://user:secret@www.yeltos.kr/x", true},
        {"https://www.yeltos.kr:8443/x", false},
        {"https://www.yeltos.kr:80/x", false},
        {"http://www.yeltos.kr/x", false},
        {"wss://www.yeltos.kr/x", false},
        {"https://evilwww.yeltos.kr/x", false},
        {"https://a.www.yeltos.kr/x", false},
        {"https://yeltos.kr/x", false},
        {"https://www.yeltos.kr.evil.example/x", false},
        {"https://www.yeltos.kr./x", false},
        {"blob:https://www.yeltos.kr/0b6f", false},
        {"about:blank", false},
        {"not an address", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pattern->matches(c.address), c.matches) << c.address;
    }
}

TEST(AppUrlPattern, LoopbackTestOriginKeepsItsPort) {
    const auto pattern = url::OriginPattern::compile("http://127.0.0.1:47613/*");
    ASSERT_TRUE(pattern);
    struct Case {
        const char* address;
        bool matches;
    };
    const Case cases[] = {
        {"http://127.0.0.1:47613/", true},  {"http://127.0.0.1:47613/s/room?x=1#y", true},
        {"http://0x7f.0.0.1:47613/", true}, {"http://127.0.0.1/", false},
        {"http://127.0.0.1:47614/", false}, {"https://127.0.0.1:47613/", false},
        {"http://localhost:47613/", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pattern->matches(c.address), c.matches) << c.address;
    }
}

TEST(AppUrlPattern, ParsedAddressesMatchLikeTheirText) {
    const auto pattern = url::OriginPattern::compile("https://www.yeltos.kr/*");
    ASSERT_TRUE(pattern);
    const auto inside = url::parse("https://www.yeltos.kr/a?b#c");
    const auto outside = url::parse("https://www.yeltos.kr:444/a");
    ASSERT_TRUE(inside && outside);
    EXPECT_TRUE(pattern->matches(*inside));
    EXPECT_FALSE(pattern->matches(*outside));
}

TEST(AppUrlPattern, OnlyAnOriginFollowedByAnyPathCompiles) {
    struct Case {
        const char* text;
        bool compiles;
    };
    const Case cases[] = {
        {"https://www.yeltos.kr/*", true},
        {"https://www.yeltos.kr:443/*", true},
        {"http://127.0.0.1:47613/*", true},
        {"http://[::1]:8080/*", true},
        {"https://www.yeltos.kr", false},
        {"https://www.yeltos.kr/", false},
        {"https://www.yeltos.kr/a/*", false},
        {"https://www.yeltos.kr/*?x", false},
        {"https://*.yeltos.kr/*", false},
        {"https://www.yeltos.kr:*/*", false},
        {"https://user@www.yeltos.kr/*", false},
        {"https://www.yeltos.kr:99999/*", false},
        {"https://www.yeltos.kr?q/*", false},
        {"data:text/plain/*", false},
        {"file:///tmp/*", false},
        {"/*", false},
        {"*", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(url::OriginPattern::compile(c.text).has_value(), c.compiles) << c.text;
    }
}

TEST(SameOrigin, TupleOriginsCompareSchemeHostAndPort) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"https://www.yeltos.kr/a", "https://www.yeltos.kr:443/b?c#d", true},
        {"https://www.yeltos.kr", "https://WWW.YELTOS.KR/", true},
        {"https://u:p@www.yeltos.kr/", "https://www.yeltos.kr/", true},
        {"http://127.0.0.1:47613/x", "http://127.0.0.1:47613", true},
        {"blob:https://www.yeltos.kr/0b6f", "https://www.yeltos.kr", true},
        {"https://www.yeltos.kr", "http://www.yeltos.kr", false},
        {"https://www.yeltos.kr", "https://www.yeltos.kr:8443", false},
        {"https://www.yeltos.kr", "https://yeltos.kr", false},
        {"http://127.0.0.1:47613", "http://localhost:47613", false},
        {"about:blank", "about:blank", false},
        {"data:text/plain,x", "data:text/plain,x", false},
        {"file:///tmp/a", "file:///tmp/a", false},
        {"blob:null/0b6f", "blob:null/0b6f", false},
        {"/relative", "/relative", false},
        {"not an address", "https://www.yeltos.kr", false},
        {"https://www.yeltos.kr", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(url::same_origin(std::string_view(c.a), std::string_view(c.b)), c.same)
            << c.a << " vs " << c.b;
        EXPECT_EQ(url::same_origin(std::string_view(c.b), std::string_view(c.a)), c.same)
            << c.b << " vs " << c.a;
    }
}

TEST(SameOrigin, AnOpaqueOriginIsNotEvenItsOwn) {
    const auto blank = url::parse("about:blank");
    ASSERT_TRUE(blank);
    const url::Origin o = blank->origin();
    EXPECT_TRUE(o.opaque);
    EXPECT_FALSE(url::same_origin(o, o));
}

TEST(OriginText, TupleOriginsWriteSchemeHostAndOtherPort) {
    struct Case {
        const char* address;
        const char* origin;
    };
    const Case cases[] = {
        {"https://www.yeltos.kr:443/s/room-1?solo=1#x", "https://www.yeltos.kr"},
        {"http://127.0.0.1:47613/auth/app/finish?code=1", "http://127.0.0.1:47613"},
        {"http://[::1]:8080/", "http://[::1]:8080"},
        {"https://user:pw@Example.COM/", "https://example.com"},
        {"blob:https://www.yeltos.kr/0b6f", "https://www.yeltos.kr"},
        {"blob:ftp://host/x", "null"},
        {"data:text/plain,x", "null"},
        {"about:blank", "null"},
        {"file:///tmp/a", "null"},
    };
    for (const Case& c : cases) {
        const auto u = url::parse(c.address);
        ASSERT_TRUE(u) << c.address;
        EXPECT_EQ(u->origin().serialize(), c.origin) << c.address;
    }
}

}  // namespace
