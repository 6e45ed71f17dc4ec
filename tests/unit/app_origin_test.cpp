// The hosted application's origin and the comparison of addresses with it.
#include <gtest/gtest.h>

#include "src/lib/app_origin.h"

namespace yelt {
namespace {

// Two addresses and whether they must count as the same origin.
struct OriginCase {
    const char* a;
    const char* b;
    bool same;
};

// Port 443 counts the same as no port, and the host is compared without regard to case. Scheme,
// port and subdomain all matter. Opaque origins (about:blank, data:) never match, not even
// themselves, and an empty or unparsable address matches nothing.
TEST(AppOrigin, SameOriginAsTheURLModuleDecidesIt) {
    const OriginCase cases[] = {
        {"https://www.yeltos.kr/a?b#c", "https://www.yeltos.kr", true},
        {"https://www.yeltos.kr:443/", "https://www.yeltos.kr", true},
        {"https://WWW.YELTOS.KR/", "https://www.yeltos.kr", true},
        {"http://www.yeltos.kr/", "https://www.yeltos.kr", false},
        {"https://www.yeltos.kr:444/", "https://www.yeltos.kr", false},
        {"https://x.www.yeltos.kr/", "https://www.yeltos.kr", false},
        {"about:blank", "about:blank", false},
        {"data:text/html,hi", "data:text/html,hi", false},
        {"not a url", "https://www.yeltos.kr", false},
        {"", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_origin(c.a, c.b), c.same) << c.a << " vs " << c.b;
    // The hosted origin is written without a trailing slash.
    EXPECT_EQ(app_origin(), "https://www.yeltos.kr");
}

}  // namespace
}  // namespace yelt
