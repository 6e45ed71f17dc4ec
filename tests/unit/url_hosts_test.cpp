// Hosts written with international characters, and addresses that arrive as
// arbitrary bytes: both must give the browser's answer or a plain refusal.
#include "src/url/url.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(InternationalHosts, LabelsBecomeTheAsciiFormBrowsersUse) {
    struct Case {
        const char* name;
        std::string host;
        std::optional<std::string> ascii;  // empty: the address is refused
    };
    const Case cases[] = {
        {"plain ASCII lower-cased", "WWW.Yeltos.KR", "www.yeltos.kr"},
        {"sharp s kept (non-transitional)", "fa\xC3\x9F.de", "xn--fa-hia.de"},
        {"upper case mapped", "\xC3\x9C.com", "xn--tda.com"},
        {"fullwidth letters and full stop",
         "\xEF\xBC\xA7\xEF\xBD\x8F\xEF\xBC\x8E"
         "com",
         "go.com"},
        {"ideographic full stop splits labels",
         "a\xE3\x80\x82"
         "b",
         "a.b"},
        {"symbol kept by UTS #46", "\xE2\x98\x83", "xn--n3h"},
        {"symbol next to a mapped letter", "\xE2\x98\x83\xC3\x9C", "xn--tda170q"},
        {"emoji A-label accepted", "xn--ls8h.example", "xn--ls8h.example"},
        {"leading hyphen allowed", "-\xC3\xBC", "xn----eha"},
        {"trailing hyphen allowed", "\xC3\xBC-", "xn----dha"},
        {"hyphens at third and fourth place allowed", "ab--\xC3\xBC", "xn--ab---3ra"},
        {"ASCII hyphens anywhere", "-a--b-.\xC3\xBC", "-a--b-.xn--tda"},
        {"long ASCII label beside an international one", std::string(70, 'a') + ".\xC3\xBC",
         std::string(70, 'a') + ".xn--tda"},
        {"empty labels kept", "a..\xC3\xBC.", "a..xn--tda."},
        {"upper-case A-label lower-cased", "XN--TDA.com", "xn--tda.com"},
        {"broken A-label refused", "xn--a.com", std::nullopt},
        {"bare prefix refused", "xn--", std::nullopt},
        {"A-label of plain ASCII refused", "xn--abc-", std::nullopt},
        {"joiner out of context refused", "\xE2\x80\x8D\xE2\x98\x83", std::nullopt},
        {"disallowed character refused",
         "a\xE2\x92\x88"
         "com",
         std::nullopt},
        {"non-character refused", "\xEF\xB7\x90zyx.com", std::nullopt},
        {"maps to a forbidden code point", "\xEF\xBC\x85\xEF\xBC\x94\xEF\xBC\x91.com",
         std::nullopt},
        {"maps to nothing", "\xC2\xAD", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto u = url::parse("https://" + c.host + "/");
        if (!c.ascii) {
            // On an unexpected success the message shows the hostname that was produced.
            EXPECT_FALSE(u) << c.name << ": " << (u ? u->hostname() : "");
            continue;
        }
        ASSERT_TRUE(u) << c.name;
        EXPECT_EQ(u->hostname(), *c.ascii) << c.name;
        // What comes out reads back as itself.
        const auto again = url::parse(u->href());
        ASSERT_TRUE(again) << c.name;
        EXPECT_EQ(again->href(), u->href()) << c.name;
    }
}

// A well-formed A-label is only lower-cased. One whose decoded form breaks a rule (an upper-case
// letter, a leading combining mark, a form other than NFC, plain ASCII only, or text that is not
// Punycode) refuses the whole address.
TEST(InternationalHosts, ALabelsInTheirFinalFormAreKeptAsWritten) {
    struct Case {
        const char* name;
        const char* host;
        std::optional<std::string> ascii;  // empty: the address is refused
    };
    const Case cases[] = {
        {"Greek", "xn--nxasmq6b.com", "xn--nxasmq6b.com"},
        {"Cyrillic, two labels", "xn--d1acufc.xn--p1ai", "xn--d1acufc.xn--p1ai"},
        {"Hangul", "www.xn--3e0b707e", "www.xn--3e0b707e"},
        {"CJK ideographs", "xn--fiqs8s", "xn--fiqs8s"},
        {"Katakana with the long-vowel mark", "xn--tck2c4fb.jp", "xn--tck2c4fb.jp"},
        {"Latin-1 beside ASCII letters", "xn--mnchen-3ya.de", "xn--mnchen-3ya.de"},
        {"hyphen inside the label", "xn----8sbwv6a", "xn----8sbwv6a"},
        {"upper-case A-label", "XN--MNCHEN-3YA.DE", "xn--mnchen-3ya.de"},
        {"final sigma", "xn--3xa", "xn--3xa"},
        {"sharp s", "xn--zca", "xn--zca"},
        {"hyphens at third and fourth place", "xn--ab---3ra", "xn--ab---3ra"},
        {"decodes to an upper-case letter", "xn--wca", std::nullopt},
        {"starts with a combining mark", "xn--a-wbb", std::nullopt},
        {"not in normalization form C", "xn--a-xbb", std::nullopt},
        {"decodes to nothing but ASCII", "xn--abc-", std::nullopt},
        {"not Punycode", "xn--a", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto u = url::parse(std::string("https://") + c.host + "/");
        if (!c.ascii) {
            EXPECT_FALSE(u) << c.name << ": " << (u ? u->hostname() : "");
            continue;
        }
        ASSERT_TRUE(u) << c.name;
        EXPECT_EQ(u->hostname(), *c.ascii) << c.name;
        // The origin serialises as scheme and host only, with no port and no trailing slash.
        EXPECT_EQ(u->origin().serialize(), "https://" + *c.ascii) << c.name;
    }
}

// Ill-formed bytes in the path, query, fragment, opaque path or opaque host become escaped
// replacement sequences. In a special-scheme host they are refused, raw or escaped, and so is a
// NUL. The explicit lengths 12 and 13 keep the embedded NULs in the strings; trailing controls and
// spaces are stripped.
TEST(ArbitraryBytes, IllFormedUtf8IsReadAsReplacementCharacters) {
    struct Case {
        const char* name;
        std::string input;
        std::optional<std::string> href;
    };
    const Case cases[] = {
        {"stray byte in the path",
         "https://h/a\xFF"
         "b",
         "https://h/a%EF%BF%BDb"},
        {"truncated sequence in the query", "https://h/?q=\xC3", "https://h/?q=%EF%BF%BD"},
        {"overlong form in the fragment", "https://h/#\xC0\xAF", "https://h/#%EF%BF%BD%EF%BF%BD"},
        {"surrogate in an opaque path", "x:\xED\xA0\x80", "x:%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
        {"stray byte in a special host", "https://a\xFF/", std::nullopt},
        {"escaped stray byte in a special host", "https://a%FF/", std::nullopt},
        {"stray byte in an opaque host", "x://a\xFF/", "x://a%EF%BF%BD/"},
        {"NUL in a host", std::string("https://a\0b/", 12), std::nullopt},
        {"NUL inside a path", std::string("https://a/\0x", 12), "https://a/%00x"},
        {"trailing controls stripped", std::string("https://a/\0\x1F ", 13), "https://a/"},
        {"only bytes", "\xFF\xFE", std::nullopt},
        {"scheme with a stray byte", "ht\xFFtp://a/", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto u = url::parse(c.input);
        if (!c.href) {
            EXPECT_FALSE(u) << c.name << ": " << (u ? u->href() : "");
            continue;
        }
        ASSERT_TRUE(u) << c.name;
        EXPECT_EQ(u->href(), *c.href) << c.name;
    }
}

// 4294967376 is 2^32 + 80: wrapped to 32 bits it would read as 80, so its refusal shows no wrap.
// Leading zeros are accepted, and "...080" is 80, the http default, so port() is "".
TEST(ArbitraryBytes, PortsOutOfRangeAreRefusedNotWrapped) {
    struct Case {
        const char* input;
        std::optional<std::string> port;
    };
    const Case cases[] = {
        {"http://h:65535/", "65535"},
        {"http://h:65536/", std::nullopt},
        {"http://h:4294967376/", std::nullopt},
        {"http://h:000000000000000000000000000080/", ""},
        {"http://h:99999999999999999999999999999/", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto u = url::parse(c.input);
        if (!c.port) {
            EXPECT_FALSE(u) << c.input;
            continue;
        }
        ASSERT_TRUE(u) << c.input;
        EXPECT_EQ(u->port(), *c.port) << c.input;
    }
}

}  // namespace
