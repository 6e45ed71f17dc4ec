// The pattern "<origin>/*": every address of one origin, whatever its path,
// query and fragment.
#include "src/url/url.h"

#include <string>

namespace url {
namespace {

constexpr std::string_view ANY_PATH_SUFFIX = "/*";
// Characters with a meaning of their own in a URL pattern; the origin part
// may hold none of them, so it is read as literal text.
constexpr std::string_view PATTERN_SYNTAX = "*?+(){}\\#@";

}  // namespace

std::optional<OriginPattern> OriginPattern::compile(std::string_view pattern_text) {
    if (pattern_text.size() <= ANY_PATH_SUFFIX.size() || !pattern_text.ends_with(ANY_PATH_SUFFIX)) {
        return std::nullopt;
    }
    const std::string_view origin_part =
        pattern_text.substr(0, pattern_text.size() - ANY_PATH_SUFFIX.size());
    for (char c : origin_part) {
        if (PATTERN_SYNTAX.find(c) != std::string_view::npos ||
            static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
            return std::nullopt;
        }
    }
    const auto parsed = parse(std::string(origin_part) + "/");
    if (!parsed) return std::nullopt;
    const Origin origin = parsed->origin();
    if (origin.opaque || !parsed->username().empty() || !parsed->password().empty() ||
        parsed->pathname() != "/" || parsed->query() || parsed->fragment()) {
        return std::nullopt;
    }
    OriginPattern pattern;
    pattern.origin_ = origin;
    return pattern;
}

bool OriginPattern::matches(const Url& u) const {
    // Credentials in the address do not matter: the pattern leaves them open.
    return u.scheme() == origin_.scheme && u.hostname_view() == origin_.host &&
           u.port_number() == origin_.port;
}

bool OriginPattern::matches(std::string_view address) const {
    const auto u = parse(address);
    return u && matches(*u);
}

}  // namespace url
