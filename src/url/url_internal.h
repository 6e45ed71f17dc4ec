// Pieces shared by the files of the URL module and by nothing else: the
// percent-encode sets, byte-level text helpers and the host parser.
#pragma once

#include "src/url/url.h"

#include <array>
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

namespace encode_sets {

// Printable ASCII characters each set adds to the one it builds on.
constexpr std::string_view FRAGMENT_EXTRA = " \"<>`";
constexpr std::string_view QUERY_EXTRA = " \"#<>";
constexpr std::string_view SPECIAL_QUERY_EXTRA = "'";
constexpr std::string_view PATH_EXTRA = "?^`{}";
constexpr std::string_view USERINFO_EXTRA = "/:;=@[\\]^|";
constexpr std::string_view COMPONENT_EXTRA = "$%&+,";
constexpr std::string_view FORM_EXTRA = "!'()~";

constexpr std::size_t SET_COUNT = 8;
using Row = std::array<bool, 256>;
using Table = std::array<Row, SET_COUNT>;

constexpr void add(Row& row, std::string_view chars) {
    for (char c : chars) row[static_cast<unsigned char>(c)] = true;
}

constexpr Row& row_of(Table& t, EncodeSet set) { return t[static_cast<std::size_t>(set)]; }

constexpr Table make() {
    Table t{};
    auto& c0 = row_of(t, EncodeSet::c0_control);
    for (int i = 0; i < 0x20; ++i) c0[static_cast<std::size_t>(i)] = true;
    // DEL and every byte of a multi-byte UTF-8 sequence.
    for (int i = 0x7F; i < 0x100; ++i) c0[static_cast<std::size_t>(i)] = true;
    row_of(t, EncodeSet::fragment) = c0;
    add(row_of(t, EncodeSet::fragment), FRAGMENT_EXTRA);
    row_of(t, EncodeSet::query) = c0;
    add(row_of(t, EncodeSet::query), QUERY_EXTRA);
    row_of(t, EncodeSet::special_query) = row_of(t, EncodeSet::query);
    add(row_of(t, EncodeSet::special_query), SPECIAL_QUERY_EXTRA);
    row_of(t, EncodeSet::path) = row_of(t, EncodeSet::query);
    add(row_of(t, EncodeSet::path), PATH_EXTRA);
    row_of(t, EncodeSet::userinfo) = row_of(t, EncodeSet::path);
    add(row_of(t, EncodeSet::userinfo), USERINFO_EXTRA);
    row_of(t, EncodeSet::component) = row_of(t, EncodeSet::userinfo);
    add(row_of(t, EncodeSet::component), COMPONENT_EXTRA);
    row_of(t, EncodeSet::form_urlencoded) = row_of(t, EncodeSet::component);
    add(row_of(t, EncodeSet::form_urlencoded), FORM_EXTRA);
    return t;
}

inline constexpr Table TABLE = make();

}  // namespace encode_sets

// Whether the byte must be written as "%XX" under the set. Every byte of a
// multi-byte UTF-8 sequence is above 0x7E and so is always encoded, which
// lets the encoder work on bytes instead of code points.
constexpr bool in_encode_set(unsigned char byte, EncodeSet set) {
    return encode_sets::TABLE[static_cast<std::size_t>(set)][byte];
}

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
// domains or addresses, and with their own path rules. The scheme is in
// lower case.
Url::SchemeKind scheme_kind(std::string_view scheme);
constexpr bool is_special(Url::SchemeKind kind) { return kind != Url::SchemeKind::other; }
// Whether port is the scheme's default (80, 443 or 21), which a URL leaves
// out; schemes other than those have none.
bool is_default_port(Url::SchemeKind kind, uint32_t port);

namespace forbidden {

// Code points a host may never hold; a domain further refuses the C0
// controls, "%" and DEL.
constexpr std::string_view HOST = std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17);
constexpr std::string_view DOMAIN_EXTRA = "%\x7F";

struct Tables {
    std::array<bool, 256> host{};
    std::array<bool, 256> domain{};
};

constexpr Tables make() {
    Tables t;
    for (char c : HOST) t.host[static_cast<unsigned char>(c)] = true;
    t.domain = t.host;
    for (int c = 0; c < 0x20; ++c) t.domain[static_cast<std::size_t>(c)] = true;
    for (char c : DOMAIN_EXTRA) t.domain[static_cast<unsigned char>(c)] = true;
    return t;
}

inline constexpr Tables TABLES = make();

}  // namespace forbidden

// Code points no host may hold, and those no domain may hold.
constexpr bool is_forbidden_host(unsigned char c) { return forbidden::TABLES.host[c]; }
constexpr bool is_forbidden_domain(unsigned char c) { return forbidden::TABLES.domain[c]; }

// The host parser: text between "//" (and any credentials) and the port or
// path. not_special selects the opaque-host rules of non-special schemes.
// Appends the serialized host to out; false when the host is not
// acceptable (out then holds an unspecified tail).
bool append_host(std::string& out, std::string_view input, bool not_special);

// The common case of domain to ASCII: ASCII that a domain may hold, without
// A-labels, is only lower-cased. False, with out as it was, for anything
// else, which append_domain_to_ascii decides.
bool append_plain_domain(std::string& out, std::string_view domain);

// Domain to ASCII with beStrict false, appended to out; the input is valid
// UTF-8. False when the domain is refused.
bool append_domain_to_ascii(std::string& out, std::string_view domain);

}  // namespace url::detail
