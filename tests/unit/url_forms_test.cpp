// Query pairs as the login rebuild and the loopback listener read and write
// them: decoded on the way in, re-encoded with the form rules on the way out.
#include "src/url/url.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using url::QueryPairs;

// Names are percent-decoded as well as values, and "%76" and "V" stay two pairs because names keep
// their case. '+' becomes a space before escapes are decoded, so "%2B" survives as '+'. Broken
// escapes are kept literally, and ill-formed UTF-8, escaped or raw, becomes replacement sequences.
TEST(FormUrlencoded, QueryTextReadsAsDecodedPairs) {
    struct Case {
        const char* name;
        std::string query;
        QueryPairs pairs;
    };
    const Case cases[] = {
        {"escaped key decodes to its letter", "%76=1&V=2", {{"v", "1"}, {"V", "2"}}},
        {"empty pieces vanish", "&&a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
        {"piece without = has an empty value", "flag&x=", {{"flag", ""}, {"x", ""}}},
        {"only the first = splits", "a==b=c", {{"a", "=b=c"}}},
        {"empty name is kept", "=x", {{"", "x"}}},
        {"plus is a space, escaped plus is a plus",
         "code=a+b&c=%2B",
         {{"code", "a b"}, {"c", "+"}}},
        {"escaped space", "v=a%20b", {{"v", "a b"}}},
        {"lone or broken escapes stay", "a=%&b=%4&c=%zz", {{"a", "%"}, {"b", "%4"}, {"c", "%zz"}}},
        {"ill-formed UTF-8 becomes U+FFFD", "a=%FF%C3", {{"a", "\xEF\xBF\xBD\xEF\xBF\xBD"}}},
        {"raw ill-formed bytes too", "a=\xC0", {{"a", "\xEF\xBF\xBD"}}},
        {"UTF-8 escapes decode", "n=%C3%A9", {{"n", "\xC3\xA9"}}},
        {"empty query has no pairs", "", {}},
        {"order kept, duplicates kept", "code=&code=x", {{"code", ""}, {"code", "x"}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(url::form_urlencoded_parse(c.query), c.pairs) << c.name;
    }
}

// Only ASCII letters, digits and *-._ pass through; a space becomes '+', and everything else,
// tilde included, is escaped with upper-case hex. Every pair writes its '=', even with an empty
// value.
TEST(FormUrlencoded, PairsWriteWithFormEncoding) {
    struct Case {
        const char* name;
        QueryPairs pairs;
        std::string text;
    };
    const Case cases[] = {
        {"space as plus", {{"v", "a b"}}, "v=a+b"},
        {"tilde escaped", {{"v", "~"}}, "v=%7E"},
        {"empty value keeps =", {{"flag", ""}}, "flag="},
        {"plus escaped", {{"code", "+"}}, "code=%2B"},
        {"letters, digits and *-._ as they are", {{"aZ09*-._", "x"}}, "aZ09*-._=x"},
        {"other ASCII escaped", {{"k", "!'()&=/?#%"}}, "k=%21%27%28%29%26%3D%2F%3F%23%25"},
        {"UTF-8 bytes escaped upper-case", {{"n", "\xC3\xA9"}}, "n=%C3%A9"},
        {"joined by &", {{"a", "1"}, {"b", "2"}}, "a=1&b=2"},
        {"no pairs, no text", {}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(url::form_urlencoded_serialize(c.pairs), c.text) << c.name;
    }
}

// A round trip is not byte-for-byte: "%20" comes back as '+', an empty piece disappears, "flag"
// gains '=', and the broken escape "%zz" reads as literal text, so it is written as "%25zz".
TEST(FormUrlencoded, ReadThenWrittenQueriesComeBackNormalized) {
    struct Case {
        std::string query;
        std::string rewritten;
    };
    const Case cases[] = {
        {"next=%2Fhome&x=a%20b", "next=%2Fhome&x=a+b"},
        {"x=~&&flag", "x=%7E&flag="},
        {"code=%2B&c2=+", "code=%2B&c2=+"},
        {"a=%zz", "a=%25zz"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(url::form_urlencoded_serialize(url::form_urlencoded_parse(c.query)), c.rewritten)
            << c.query;
    }
}

// nullopt removes the '?' entirely while "" keeps a bare '?'. The fragment is kept after the new
// query.
TEST(UrlQuery, ReplacingTheQueryKeepsEverythingElse) {
    struct Case {
        std::string address;
        std::optional<std::string> query;
        std::string href;
    };
    const Case cases[] = {
        {"https://www.yeltos.kr/auth/x/start?v=1#frag", "a=1&app=desktop",
         "https://www.yeltos.kr/auth/x/start?a=1&app=desktop#frag"},
        {"https://www.yeltos.kr/auth/x/start", "app=desktop",
         "https://www.yeltos.kr/auth/x/start?app=desktop"},
        {"https://www.yeltos.kr/p?x#f", std::nullopt, "https://www.yeltos.kr/p#f"},
        {"https://www.yeltos.kr/p?x", "", "https://www.yeltos.kr/p?"},
    };
    for (const Case& c : cases) {
        auto u = url::parse(c.address);
        ASSERT_TRUE(u) << c.address;
        u->set_query(c.query);
        EXPECT_EQ(u->href(), c.href) << c.address;
    }
}

}  // namespace
