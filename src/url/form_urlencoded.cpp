// application/x-www-form-urlencoded: the name=value pairs of a query.
#include "src/url/url.h"
#include "src/url/url_internal.h"

#include <string>

namespace url {
namespace {

// "+" is a space in this format; percent-escapes are decoded afterwards, so
// "%2B" stays a plus sign.
std::string decode_part(std::string_view part) {
    // The percent-decoded bytes pass through utf8_with_replacement before they become a name or a
    // value.
    std::string plus_as_space(part);
    for (char& c : plus_as_space) {
        if (c == '+') c = ' ';
    }
    return detail::utf8_with_replacement(detail::percent_decode(plus_as_space));
}

void encode_part(std::string& out, std::string_view text) {
    // Invalid UTF-8 goes through utf8_with_replacement before it is encoded; valid text is encoded
    // as it is.
    if (detail::is_valid_utf8(text)) {
        detail::percent_encode_append(out, text, detail::EncodeSet::form_urlencoded, true);
    } else {
        detail::percent_encode_append(out, detail::utf8_with_replacement(text),
                                      detail::EncodeSet::form_urlencoded, true);
    }
}

}  // namespace

QueryPairs form_urlencoded_parse(std::string_view input) {
    QueryPairs pairs;
    std::size_t start = 0;
    // The <= lets the piece after a final "&" be read. That piece is empty, as are the pieces of
    // an empty input or of "&&", and empty pieces are skipped: "a&&b=1" yields (a, "") and (b, 1).
    while (start <= input.size()) {
        std::size_t end = input.find('&', start);
        if (end == std::string_view::npos) end = input.size();
        const std::string_view piece = input.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        // Only the first "=" splits, so "a=b=c" gives name a and value "b=c"; with no "=" the
        // value is empty.
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) {
            pairs.emplace_back(decode_part(piece), std::string());
        } else {
            pairs.emplace_back(decode_part(piece.substr(0, eq)), decode_part(piece.substr(eq + 1)));
        }
    }
    return pairs;
}

std::string form_urlencoded_serialize(const QueryPairs& pairs) {
    std::string out;
    bool first = true;
    for (const auto& [name, value] : pairs) {
        // Every pair writes its "=", so a pair with an empty value comes back as "a=" rather than
        // "a".
        if (!first) out += '&';
        first = false;
        encode_part(out, name);
        out += '=';
        encode_part(out, value);
    }
    return out;
}

}  // namespace url
