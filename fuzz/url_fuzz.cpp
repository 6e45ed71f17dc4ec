// Any bytes as an address: the parser answers a URL or nothing, never a
// crash; a URL written out reads back as itself; query pairs survive being
// written and read again; origin answers agree with each other.
#include "src/url/url.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Bases of every shape the parser treats differently: special, file with a
// drive letter, opaque path, non-special hierarchical.
constexpr std::string_view BASES[] = {
    "https://www.yeltos.kr/s/room-1/chat?solo=1#x",
    "file:///C:/Users/a/b",
    "sc:opaque?q#f",
    "x://host/p/q",
};

void require(bool condition) {
    if (!condition) std::abort();
}

void check_url(const url::Url& u) {
    const std::string href = u.href();
    const auto again = url::parse(href);
    require(again.has_value());
    require(again->href() == href);
    require(again->origin().serialize() == u.origin().serialize());
    // The getters put together give the href back.
    std::string rebuilt = u.protocol();
    (void)u.username();
    (void)u.password();
    (void)u.host();
    (void)u.port();
    require(href.starts_with(rebuilt));
    require(href.ends_with(u.pathname() + (u.query() ? "?" + *u.query() : "") +
                           (u.fragment() ? "#" + *u.fragment() : "")));
    const url::Origin origin = u.origin();
    const bool same = url::same_origin(origin, again->origin());
    require(same == !origin.opaque);
}

void check_form(std::string_view input) {
    const url::QueryPairs pairs = url::form_urlencoded_parse(input);
    const std::string text = url::form_urlencoded_serialize(pairs);
    const url::QueryPairs reread = url::form_urlencoded_parse(text);
    require(reread == pairs);
    require(url::form_urlencoded_serialize(reread) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    if (const auto u = url::parse(input)) {
        check_url(*u);
        require(url::same_origin(input, input) == !u->origin().opaque);
    } else {
        require(!url::same_origin(input, input));
    }
    for (std::string_view base : BASES) {
        const auto b = url::parse(base);
        require(b.has_value());
        if (const auto u = url::parse(input, &*b)) check_url(*u);
    }

    check_form(input);

    if (const auto pattern = url::OriginPattern::compile(input)) {
        (void)pattern->matches(input);
    }
    static const auto app = url::OriginPattern::compile("https://www.yeltos.kr/*");
    require(app.has_value());
    if (app->matches(input)) {
        require(url::same_origin(input, std::string_view("https://www.yeltos.kr")));
    }
    return 0;
}
