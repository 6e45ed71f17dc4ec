// Request lines as a browser, a port scanner or another local process could
// send them to the loopback login listener: finding the code never crashes,
// a code is never empty, and whatever code is found makes a finish address
// whose query gives back exactly that code and the verifier. The same bytes,
// cut into reads in any way, gather into the same request line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/lib/listener.h"
#include "src/url/url.h"

namespace {

// The line the reader must gather from `stream` under `line_max`, said
// directly: up to and including the first line feed when that fits the
// bound, nothing once the line is known not to fit, and everything so far
// while the line is still short of the bound without a line feed.
struct Expected {
    bool whole;
    std::string_view line;
};
Expected expected_line(std::string_view stream, std::size_t line_max) {
    const std::size_t feed = stream.find('\n');
    if (feed != std::string_view::npos && feed < line_max)
        return {true, stream.substr(0, feed + 1)};
    if (feed != std::string_view::npos || stream.size() >= line_max) return {true, {}};
    return {false, stream};
}

// Feeds the stream in pieces of 1 to 16 bytes, each piece's length taken from
// its first byte, then all at once, and holds both to the expected line.
void check_gathering(std::string_view stream, std::size_t line_max) {
    yelt::RequestLineReader in_pieces(line_max);
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t length = 1 + static_cast<unsigned char>(stream[at]) % 16;
        const bool whole = in_pieces.add(stream.substr(at, length));
        if (whole != in_pieces.whole()) __builtin_trap();
        at += length;
    }
    yelt::RequestLineReader at_once(line_max);
    at_once.add(stream);
    const Expected expected = expected_line(stream, line_max);
    for (const auto* reader : {&in_pieces, &at_once}) {
        if (reader->whole() != expected.whole || reader->line() != expected.line) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    check_gathering(line, yelt::REQUEST_LINE_MAX);
    check_gathering(line, 16);

    const auto code = yelt::code_in_request_line(line);
    const std::string reply = yelt::login_reply(code.has_value());
    if (reply.size() != (code ? 381u : 388u)) __builtin_trap();  // head and a 282- or 289-byte page
    if (!code) return 0;
    if (code->empty()) __builtin_trap();

    static const std::string verifier(64, 'a');
    const auto finish = yelt::finish_address("https://www.yeltos.kr", *code, verifier);
    if (!finish) __builtin_trap();
    const auto parsed = url::parse(*finish);
    if (!parsed || !parsed->query()) __builtin_trap();
    const auto pairs = url::form_urlencoded_parse(*parsed->query());
    if (pairs.size() != 2 || pairs[0].first != "code" || pairs[1].first != "verifier" ||
        pairs[1].second != verifier) {
        __builtin_trap();
    }
    // The code came out of the form parser, so it is valid UTF-8 and makes
    // the round trip unchanged.
    if (pairs[0].second != *code) __builtin_trap();
    return 0;
}
