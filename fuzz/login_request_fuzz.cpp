// Request lines as a browser, a port scanner or another local process could
// send them to the loopback login listener: finding the code never crashes,
// a code is never empty, and whatever code is found makes a finish address
// whose query gives back exactly that code and the verifier.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/lib/listener.h"
#include "src/url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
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
