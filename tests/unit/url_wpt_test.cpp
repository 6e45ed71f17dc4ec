// Every case of the web-platform-tests URL parsing table: addresses that must
// be refused are refused, the rest come out with the same href, components
// and origin that browsers give.
#include "src/url/url.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

constexpr const char* WPT_URL_DATA = YELT_SOURCE_DIR "/tests/data/wpt-url/urltestdata.json";

nlohmann::json load_cases() {
    std::ifstream in(WPT_URL_DATA);
    if (!in) return nlohmann::json();
    return nlohmann::json::parse(in, nullptr, false);
}

struct Outcome {
    bool matches = false;
    std::string detail;
};

Outcome check_case(const nlohmann::json& c) {
    const std::string input = c.at("input").get<std::string>();
    std::optional<url::Url> parsed;
    if (c.at("base").is_null()) {
        parsed = url::parse(input);
    } else {
        parsed = url::parse(input, c.at("base").get<std::string>());
    }
    if (c.value("failure", false)) {
        if (parsed) return {false, "parsed as " + parsed->href() + " but must fail"};
        return {true, {}};
    }
    if (!parsed) return {false, "failed but must parse as " + c.at("href").get<std::string>()};

    const std::pair<const char*, std::string> got[] = {
        {"href", parsed->href()},         {"protocol", parsed->protocol()},
        {"username", parsed->username()}, {"password", parsed->password()},
        {"host", parsed->host()},         {"hostname", parsed->hostname()},
        {"port", parsed->port()},         {"pathname", parsed->pathname()},
        {"search", parsed->search()},     {"hash", parsed->hash()},
    };
    std::string detail;
    for (const auto& [key, value] : got) {
        const std::string want = c.at(key).get<std::string>();
        if (value != want)
            detail += std::string(key) + ": got \"" + value + "\" want \"" + want + "\"; ";
    }
    if (c.contains("origin")) {
        const std::string origin = parsed->origin().serialize();
        if (origin != c.at("origin").get<std::string>()) {
            detail += "origin: got \"" + origin + "\" want \"" + c.at("origin").get<std::string>() +
                      "\"; ";
        }
    }
    if (c.contains("searchParams")) {
        const std::string query = parsed->query().value_or("");
        const std::string params =
            url::form_urlencoded_serialize(url::form_urlencoded_parse(query));
        if (params != c.at("searchParams").get<std::string>()) {
            detail += "searchParams: got \"" + params + "\"; ";
        }
    }
    return {detail.empty(), detail};
}

TEST(UrlWebPlatformTests, EveryCaseParsesAsBrowsersDo) {
    const nlohmann::json cases = load_cases();
    ASSERT_TRUE(cases.is_array()) << "cannot read " << WPT_URL_DATA;
    int checked = 0;
    for (const auto& c : cases) {
        if (c.is_string()) continue;  // a comment between groups of cases
        ++checked;
        const Outcome outcome = check_case(c);
        EXPECT_TRUE(outcome.matches) << "input \"" << c.at("input").get<std::string>() << "\" base "
                                     << c.at("base").dump() << ": " << outcome.detail;
    }
    EXPECT_EQ(checked, 869);
}

}  // namespace
