// Pieces shared by the files of the URL module and by nothing else: the
// percent-encode sets, byte-level text helpers and the host parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace url::detail {

// The percent-encode sets of the URL Standard, each a superset of the one
// before it (except the form set, which also builds on the component set).
enum class EncodeSet : uint8_t {
    c0_control,
    fragment,
    query,
    special_query,
    path,
    userinfo,
    component,
    form_urlencoded,
};

// Whether the byte must be written as "%XX" under the set. Every byte of a
// multi-byte UTF-8 sequence is above 0x7E and so is always encoded, which
// lets the encoder work on bytes instead of code points.
bool in_encode_set(unsigned char byte, EncodeSet set);

// Appends the bytes of text to out, percent-encoding those in the set; with
// space_as_plus a space becomes "+" (the form serializer's rule).
void percent_encode_append(std::string& out, std::string_view text, EncodeSet set,
                           bool space_as_plus = false);

// "%XX" with two hexadecimal digits turns into the byte; every other byte,
// a lone "%" included, stays as it is.
std::string percent_decode(std::string_view text);

// Valid UTF-8 stays untouched; every ill-formed sequence becomes U+FFFD by
// the Encoding Standard's UTF-8 decoder, so later steps may assume code
// points are well formed.
bool is_valid_utf8(std::string_view text);
std::string utf8_with_replacement(std::string_view text);

constexpr bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alnum(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
constexpr bool is_ascii_hex(int c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
int hex_value(char c);

// http, https, ws, wss, ftp and file: the schemes with hosts that are always
// domains or addresses, and with their own path rules.
bool is_special_scheme(std::string_view scheme);

// Code points no host may hold, and those no domain may hold.
bool is_forbidden_host(unsigned char c);
bool is_forbidden_domain(unsigned char c);

// The host parser: text between "//" (and any credentials) and the port or
// path. not_special selects the opaque-host rules of non-special schemes.
// Answers the serialized host, or nothing when the host is not acceptable.
std::optional<std::string> parse_host(std::string_view input, bool not_special);

// Domain to ASCII with beStrict false; the input is valid UTF-8.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace url::detail
