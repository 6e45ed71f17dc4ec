// JSON text of values that hold outside text: valid text comes out as it is,
// bytes that are not UTF-8 come out as U+FFFD instead of throwing.
#include "context/json_text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

struct Case {
    const char* name;
    Json value;
    std::string expected;
};

TEST(JsonText, BadBytesBecomeReplacementCharacters) {
    const Case cases[] = {
        {"plain string", Json("abc"), R"("abc")"},
        {"Korean as it is", Json("알림"), "\"알림\""},
        {"control and quote escaped", Json("a\"\n"), R"("a\"\n")"},
        {"lone continuation byte", Json("a\x80z"), "\"a\xEF\xBF\xBDz\""},
        {"truncated sequence at the end", Json("ok\xE2\x82"), "\"ok\xEF\xBF\xBD\""},
        {"invalid lead byte", Json("\xFF"), "\"\xEF\xBF\xBD\""},
        {"bad key and value in an object", Json{{"k\xC3", "v\xC3"}},
         "{\"k\xEF\xBF\xBD\":\"v\xEF\xBF\xBD\"}"},
        {"array and numbers compact", Json{1, "x", nullptr, true}, R"([1,"x",null,true])"},
    };
    for (const auto& c : cases) {
        std::string text;
        EXPECT_NO_THROW(text = ctx::json_text(c.value)) << c.name;
        EXPECT_EQ(text, c.expected) << c.name;
    }
}

TEST(JsonText, NestingIsCountedOutsideStrings) {
    struct Nesting {
        std::string text;
        size_t depth;
        bool within;
    };
    const std::vector<Nesting> cases = {
        {"{}", 1, true},
        {"[[]]", 1, false},
        {"[[]]", 2, true},
        {R"({"a":"[[[[[[["})", 1, true},
        {R"({"a":"\"[[[["})", 1, true},
        {R"({"a":"\\",[[[[]]]]})", 3, false},
        {R"({"a":[{"b":[1]}]})", 4, true},
        {R"({"a":[{"b":[1]}]})", 3, false},
        {"]]]][[", 1, false},
        {"", 0, true},
    };
    for (const Nesting& c : cases) EXPECT_EQ(ctx::nesting_within(c.text, c.depth), c.within) << c.text;
}

// A reader asks for halves of surrogate pairs to be read as U+FFFD; every
// other reader keeps the parser's own rule, under which such a text is no
// JSON.
TEST(JsonText, HalvesOfSurrogatePairsAreReadOnlyWhenAskedFor) {
    struct Halves {
        std::string text;
        Json replaced;  // discarded: not JSON either way
    };
    const std::string R = "\xEF\xBF\xBD";
    const std::vector<Halves> cases = {
        {R"(["\ud800"])", Json{R}},
        {R"(["\udc00x"])", Json{R + "x"}},
        {R"({"\udbff":"\uDFFF"})", Json{{R, R}}},
        {R"(["\ud800","\udc00"])", Json{R, R}},
        {R"(["\ud800\ud800\udc00"])", Json{R + "\xF0\x90\x80\x80"}},
        {R"([\ud800])", Json(Json::value_t::discarded)},
        {R"(["\ud800)", Json(Json::value_t::discarded)},
    };
    for (const Halves& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_TRUE(ctx::parse_json(c.text).is_discarded());
        const Json read = ctx::parse_json(c.text, ctx::LoneSurrogates::replace);
        if (c.replaced.is_discarded()) {
            EXPECT_TRUE(read.is_discarded());
        } else {
            EXPECT_EQ(read, c.replaced);
        }
    }
    // A whole pair is the same under both rules.
    EXPECT_EQ(ctx::parse_json(R"(["\ud83d\ude00"])"), Json{"\xF0\x9F\x98\x80"});
    EXPECT_EQ(ctx::parse_json(R"(["\ud83d\ude00"])", ctx::LoneSurrogates::replace),
              Json{"\xF0\x9F\x98\x80"});
}

// The sender check and the permission tables decide with one origin rule:
// for every way of writing an address, a call from a document at that
// address passes the sender check under the application's page exactly when
// the tables admit a top-level page at that address. These are the spellings
// on which a second parser (GLib's) and the URL module disagreed.
}  // namespace
