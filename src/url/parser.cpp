// The basic URL parser. It writes the serialization straight into one string
// and notes where each component starts, so a parse costs one allocation.
//
// Most addresses the shell meets are plain http(s) addresses with nothing to
// rewrite; those are checked in one scan and copied. Everything else goes
// through the URL Standard's state machine, which walks the bytes of the
// input: every character with a meaning to the machine is ASCII, and every
// non-ASCII code point is percent-encoded byte by byte wherever it lands, so
// walking UTF-8 bytes gives the same result as walking code points.
#include "src/url/url.h"
#include "src/url/url_internal.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>

namespace url {

using detail::EncodeSet;
using detail::is_ascii_alnum;
using detail::is_ascii_alpha;
using detail::is_ascii_digit;
using Kind = Url::SchemeKind;

namespace {

// at() returns bytes as 0 to 255, so -1 never collides with a real byte; each state sees END once,
// at p equal to the input length, before the loop stops.
constexpr int END = -1;  // the EOF code point
// Ports are built digit by digit in 32 bits and refused once the value passes this, so the running
// value stays below 655360 and cannot wrap; "65536" fails.
constexpr uint32_t PORT_MAX = 65535;
// Bounds the scheme buffer in parse_common: a longer alphabetic scheme stops the scan after five
// letters, the sixth letter is not ':', and the fast path gives up.
constexpr std::size_t SCHEME_SPECIAL_MAX = 5;  // "https"
// Offsets into a serialization are 32-bit. Ill-formed UTF-8 can grow nine
// times (U+FFFD, then percent-encoded), so longer inputs are refused.
constexpr std::size_t INPUT_MAX = std::size_t{256} << 20;

// Each state looks at the byte c at p; a state that wants its successor to see the same byte steps
// p back by one, and one that has consumed more bytes moves p forward.
enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

// The cast makes bytes of 0x80 and above count as non-control, so UTF-8 sequences are never
// trimmed from the ends.
bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }
// These three are removed anywhere in the input, not just at its ends.
bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// Accepts both "C:" and "C|"; the second form is rewritten to the first once it is known to be a
// drive letter.
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// Only the ':' form, which is what end_path_segment writes into the output, so tests on
// already-serialized paths use this one.
bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

// A drive letter counts only when what follows ends a segment: "c:/x", "c:" and "c:?q" qualify,
// "c:x" and "cc:" do not.
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    const char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Only a is lowered, so b must be given in lowercase: "%2E" matches "%2e", but a pattern written
// "%2E" would never match.
bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (detail::ascii_lower(a[i]) != b[i]) return false;
    }
    return true;
}

// Both "." and its percent-encoded form, in either case, count as the current directory.
bool is_single_dot(std::string_view s) { return s == "." || iequals_ascii(s, "%2e"); }

// Any mix of literal and encoded dots, e.g. ".%2E" or "%2e.", counts as the parent directory.
bool is_double_dot(std::string_view s) {
    return s == ".." || iequals_ascii(s, ".%2e") || iequals_ascii(s, "%2e.") ||
           iequals_ascii(s, "%2e%2e");
}

// Cheap rejection first: the longest dot segment, "%2e%2e", is six bytes, and each form starts
// with '.' or '%'.
bool is_dot_segment(std::string_view s) {
    if (s.empty() || s.size() > 6 || (s[0] != '.' && s[0] != '%')) return false;
    return is_single_dot(s) || is_double_dot(s);
}

// Writes the colon and the decimal digits, e.g. 8080 gives ":8080"; callers check the value
// against PORT_MAX beforehand.
void append_port(std::string& out, uint32_t port) {
    char digits[5];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, port);
    (void)ec;  // five digits hold any port
    out += ':';
    out.append(digits, end);
}

// Which printable ASCII bytes a path segment, a query and a fragment of a
// special URL take as they are, by the encode sets; the bytes that end a
// component are left out.
enum PlainIn : uint8_t { PLAIN_IN_PATH = 1, PLAIN_IN_QUERY = 2, PLAIN_IN_FRAGMENT = 4 };

// Only 0x21 to 0x7E can get a flag; controls, space and every non-ASCII byte stay 0, so any of
// them sends the address away from the fast path.
constexpr std::array<uint8_t, 256> make_plain_bytes() {
    std::array<uint8_t, 256> t{};
    for (int b = 0x21; b < 0x7F; ++b) {
        const auto byte = static_cast<unsigned char>(b);
        uint8_t plain = 0;
        // Both slash and backslash are kept out of the path flag: a slash is handled as a segment
        // boundary by the scan itself, and a backslash in a special URL must be rewritten as one.
        if (!detail::in_encode_set(byte, EncodeSet::path) && b != '/' && b != '\\')
            plain |= PLAIN_IN_PATH;
        if (!detail::in_encode_set(byte, EncodeSet::special_query)) plain |= PLAIN_IN_QUERY;
        if (!detail::in_encode_set(byte, EncodeSet::fragment)) plain |= PLAIN_IN_FRAGMENT;
        t[static_cast<std::size_t>(b)] = plain;
    }
    return t;
}

// Built at compile time; a byte is tested by masking its entry with one PlainIn bit.
constexpr std::array<uint8_t, 256> PLAIN_BYTES = make_plain_bytes();

// Bytes of an authority that the state machine passes to the host parser
// without a second look: printable ASCII but for the ones that mean
// credentials, an IPv6 address, a port or the end of the authority.
constexpr std::array<bool, 256> make_plain_authority_bytes() {
    // Everything outside 0x21 to 0x7E stays false, so a space or non-ASCII byte ends the host scan
    // in parse_common.
    std::array<bool, 256> t{};
    for (int b = 0x21; b < 0x7F; ++b) t[static_cast<std::size_t>(b)] = true;
    // '@' means credentials, brackets an IPv6 host, ':' a port, and the rest end the authority;
    // backslash is listed because it ends the authority of a special URL.
    for (char c : std::string_view("@[]\\:/?#")) t[static_cast<unsigned char>(c)] = false;
    return t;
}

// Used only to find where the host ends on the fast path.
constexpr std::array<bool, 256> PLAIN_AUTHORITY_BYTES = make_plain_authority_bytes();

}  // namespace

// Switching on the length first means at most two string comparisons; the input must already be
// lowercase, so "HTTP" comes back as other.
Url::SchemeKind detail::scheme_kind(std::string_view scheme) {
    switch (scheme.size()) {
        case 2: return scheme == "ws" ? Kind::ws : Kind::other;
        case 3: return scheme == "wss" ? Kind::wss : scheme == "ftp" ? Kind::ftp : Kind::other;
        case 4: return scheme == "http" ? Kind::http : scheme == "file" ? Kind::file : Kind::other;
        case 5: return scheme == "https" ? Kind::https : Kind::other;
        default: return Kind::other;
    }
}

// file and other schemes have no default, so any port given for them is kept in the serialization;
// e.g. http with 80 is true, so ":80" is dropped.
bool detail::is_default_port(Kind kind, uint32_t port) {
    switch (kind) {
        case Kind::http:
        case Kind::ws: return port == 80;
        case Kind::https:
        case Kind::wss: return port == 443;
        case Kind::ftp: return port == 21;
        case Kind::file:
        case Kind::other: break;
    }
    return false;
}

// All output goes into the result's href_ through out_, and every offset stored in the Url is a
// position in that one string.
class Parser {
public:
    // Refuses oversized input, tries the fast path on the raw text, and otherwise cleans the input
    // and runs the state machine; an empty optional means not a URL.
    static std::optional<Url> run(std::string_view raw, const Url* base);

private:
    // What of the base a relative reference takes over.
    enum class FromBase { scheme, authority, through_query };

    // n_ is declared after input_, so its default initializer sees the bound input; reordering
    // these fields would leave n_ reading an empty view.
    Parser(std::string_view input, const Url* base, Url& url)
        : input_(input), base_(base), url_(url), out_(url.href_) {}

    // The common special address: http(s), ws(s) or ftp with "//", in
    // printable ASCII, without credentials, an IPv6 host, backslashes or dot
    // segments, and with nothing to percent-encode. Such an address is its
    // own serialization but for the case of scheme and host, a default port
    // and an empty path, so it is checked in one scan and copied. False when
    // the address is not of that shape; the state machine then reads it.
    static bool parse_common(std::string_view in, Url& url);
    // The state machine over the cleaned input; false when the input is not
    // a URL.
    bool machine();

    // Past the end it yields END rather than reading out of range, which lets states peek at p + 1
    // freely.
    int at(std::ptrdiff_t i) const {
        return i < n_ ? static_cast<unsigned char>(input_[static_cast<std::size_t>(i)]) : END;
    }
    // A half-open range [begin, end) of the cleaned input.
    std::string_view text(std::ptrdiff_t begin, std::ptrdiff_t end) const {
        return input_.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
    }
    // Empty when begin is at or past the end, so callers at END get no text.
    std::string_view from(std::ptrdiff_t begin) const {
        return begin < n_ ? input_.substr(static_cast<std::size_t>(begin)) : std::string_view();
    }
    // The end of the run of bytes from p on that a state takes one by one
    // without leaving itself; such runs are handled in one step.
    template <class Stops>
    std::ptrdiff_t run_end(std::ptrdiff_t p, Stops stops) const {
        // Starts at p + 1 because the caller has already judged the byte at p; the result is the
        // first stop byte or n_, and callers set p to one less so the loop's increment lands on
        // it.
        std::ptrdiff_t e = p + 1;
        while (e < n_ && !stops(input_[static_cast<std::size_t>(e)])) ++e;
        return e;
    }
    // The current output length as an offset; INPUT_MAX keeps it inside 32 bits.
    uint32_t size() const { return static_cast<uint32_t>(out_.size()); }

    void scheme_done(Kind kind);
    void take_from_base(FromBase what);
    void begin_authority();
    void end_credentials();
    bool host_done(std::string_view host);
    void begin_query();
    void begin_fragment();
    void shorten_path();
    // END counts as a boundary so the last segment is closed too; backslash counts only for
    // special schemes, so "foo:/a\b" keeps it as data.
    bool ends_path_segment(int c) const {
        return c == END || c == '/' || c == '?' || c == '#' || (special_ && c == '\\');
    }
    void end_path_segment(bool slash);

    std::string_view input_;
    // Set once from the cleaned input; the machine never changes input_, so the length stays
    // valid.
    std::ptrdiff_t n_ = static_cast<std::ptrdiff_t>(input_.size());
    const Url* base_;
    Url& url_;
    std::string& out_;
    bool special_ = false;
    // Just after "//"; end_credentials compares the output size with it to decide whether anything
    // was written before the host and an '@' is needed.
    uint32_t credentials_start_ = 0;
    // Segment text starts after its leading '/', so segment_start_ - 1 is always that slash.
    uint32_t segment_start_ = 0;  // where the text of the path segment being read begins
    // True once the path state has written the '/' of the current segment; end_path_segment clears
    // it so the next segment writes its own.
    bool segment_open_ = false;
};

bool Parser::parse_common(std::string_view in, Url& url) {
    const std::size_t n = in.size();
    // Up to five letters are copied lowercased; a scheme with a digit, '+', '-' or '.' stops the
    // scan and fails the ':' test below.
    std::size_t i = 0;
    char scheme[SCHEME_SPECIAL_MAX];
    while (i < n && i < SCHEME_SPECIAL_MAX && is_ascii_alpha(in[i])) {
        scheme[i] = detail::ascii_lower(in[i]);
        ++i;
    }
    // The size test comes first so the three index reads are in range: an input that is only
    // letters, like "http", ends here.
    if (i + 3 > n || in[i] != ':' || in[i + 1] != '/' || in[i + 2] != '/') return false;
    const Kind kind = detail::scheme_kind(std::string_view(scheme, i));
    // Only http, https, ws, wss and ftp go on; file is left to the machine because of its drive
    // letters and localhost handling.
    if (!detail::is_special(kind) || kind == Kind::file) return false;
    const std::size_t scheme_length = i;

    // The authority: a host and perhaps a port, nothing else.
    const std::size_t host_begin = i + 3;
    std::size_t host_end = host_begin;
    while (host_end < n && PLAIN_AUTHORITY_BYTES[static_cast<unsigned char>(in[host_end])])
        ++host_end;
    if (host_end == host_begin) return false;
    std::size_t j = host_end;
    bool port_given = false;
    uint32_t port = 0;
    if (j < n && in[j] == ':') {
        for (++j; j < n && is_ascii_digit(in[j]); ++j) {
            port = port * 10 + static_cast<uint32_t>(in[j] - '0');
            // Tested after each digit so the value never exceeds 655359; leading zeros are
            // accepted, and "0080" is read as 80.
            if (port > PORT_MAX) return false;
            port_given = true;
        }
    }
    if (j < n && in[j] != '/' && in[j] != '?' && in[j] != '#') return false;
    const std::size_t path_begin = j;

    std::size_t segment = j;
    for (; j < n && in[j] != '?' && in[j] != '#'; ++j) {
        const auto b = static_cast<unsigned char>(in[j]);
        if (b == '/') {
            if (is_dot_segment(in.substr(segment, j - segment))) return false;
            segment = j + 1;
        } else if (!(PLAIN_BYTES[b] & PLAIN_IN_PATH)) {
            return false;
        }
    }
    if (is_dot_segment(in.substr(segment, j - segment))) return false;
    std::size_t query = Url::NONE;
    if (j < n && in[j] == '?') {
        // Holds the input index of '?', turned into an output offset once the output is written.
        query = j;
        for (++j; j < n && in[j] != '#'; ++j) {
            if (!(PLAIN_BYTES[static_cast<unsigned char>(in[j])] & PLAIN_IN_QUERY)) return false;
        }
    }
    std::size_t fragment = Url::NONE;
    if (j < n) {
        // Whatever is left starts with '#', since the path and query loops stop only there or at
        // the end.
        fragment = j;
        for (++j; j < n; ++j) {
            if (!(PLAIN_BYTES[static_cast<unsigned char>(in[j])] & PLAIN_IN_FRAGMENT)) return false;
        }
    }

    std::string& out = url.href_;
    out.reserve(n + 1);  // "/" when the path is empty
    out.append(scheme, scheme_length);
    url.scheme_end_ = static_cast<uint32_t>(out.size());
    out += "://";
    // No credentials on this path, so username and password are empty ranges at the host start.
    url.username_end_ = url.password_end_ = url.host_start_ = static_cast<uint32_t>(out.size());
    // false is what host_done passes for special schemes; a failed host leaves an empty href
    // behind.
    if (!detail::append_host(out, in.substr(host_begin, host_end - host_begin), false)) {
        out.clear();
        return false;
    }
    url.host_end_ = static_cast<uint32_t>(out.size());
    if (port_given && !detail::is_default_port(kind, port)) {
        append_port(out, port);
        url.port_ = static_cast<uint16_t>(port);
    }
    url.path_start_ = static_cast<uint32_t>(out.size());
    if (path_begin == n || in[path_begin] != '/') out += '/';
    const auto shift = static_cast<int64_t>(out.size()) - static_cast<int64_t>(path_begin);
    out.append(in.substr(path_begin));
    if (query != Url::NONE)
        url.query_start_ = static_cast<uint32_t>(static_cast<int64_t>(query) + shift);
    if (fragment != Url::NONE)
        url.fragment_start_ = static_cast<uint32_t>(static_cast<int64_t>(fragment) + shift);
    url.scheme_kind_ = kind;
    url.has_host_ = true;
    return true;
}

// Called with the lowercased scheme already in out_; scheme_end_ then points at the ':' that
// follows.
void Parser::scheme_done(Kind kind) {
    url_.scheme_kind_ = kind;
    special_ = detail::is_special(kind);
    url_.scheme_end_ = size();
    out_ += ':';
    // No authority until one is read.
    url_.username_end_ = url_.password_end_ = url_.host_start_ = url_.host_end_ = size();
    url_.path_start_ = size();
}

// Copies a prefix of the base href and its offsets into the result; the new output always begins
// with the base scheme.
void Parser::take_from_base(FromBase what) {
    const Url& base = *base_;
    const std::string_view href = base.href_;
    const uint32_t authority_end = base.authority_end();
    url_.scheme_kind_ = base.scheme_kind_;
    special_ = detail::is_special(base.scheme_kind_);
    url_.scheme_end_ = base.scheme_end_;
    // Cleared for every case; only through_query puts a query back, and a fragment is never taken
    // from the base.
    url_.query_start_ = Url::NONE;
    url_.fragment_start_ = Url::NONE;
    if (what == FromBase::scheme) {
        // scheme_end_ + 1 includes the ':'.
        out_.assign(href.substr(0, base.scheme_end_ + 1));
        url_.username_end_ = url_.password_end_ = url_.host_start_ = url_.host_end_ = size();
        url_.path_start_ = size();
        url_.has_host_ = false;
        url_.port_.reset();
        return;
    }
    // A host stays as in the base, including any port and credentials, since authority_end covers
    // them.
    out_.assign(href.substr(0, authority_end));
    url_.username_end_ = base.username_end_;
    url_.password_end_ = base.password_end_;
    url_.host_start_ = base.host_start_;
    url_.host_end_ = base.host_end_;
    url_.has_host_ = base.has_host_;
    url_.port_ = base.port_;
    url_.path_start_ = size();
    if (what == FromBase::authority) return;
    // The "/." a base without a host may carry is left behind; the path is
    // looked at again when the parse ends.
    out_.append(href.substr(base.path_start_, base.query_end() - base.path_start_));
    if (base.query_start_ != Url::NONE)
        url_.query_start_ = base.query_start_ - base.path_start_ + url_.path_start_;
}

void Parser::begin_authority() {
    out_ += "//";
    credentials_start_ = size();
    // has_host_ is set before any host is read; a host that later fails to parse ends the whole
    // parse, so the flag is never left true without a host.
    url_.username_end_ = url_.password_end_ = url_.host_start_ = size();
    url_.has_host_ = true;
}

// Credentials are written as they are read; the ":" of an empty password
// and the "@" of empty credentials are taken back here.
void Parser::end_credentials() {
    // password_end_ passes username_end_ only when a ':' was written, and still points just after
    // that ':'.
    if (url_.password_end_ > url_.username_end_) {
        url_.password_end_ = size();
        if (url_.password_end_ == url_.username_end_ + 1) {
            out_.pop_back();
            url_.password_end_ = url_.username_end_;
        }
    } else {
        // No ':' was seen, so everything written since "//" is the username.
        url_.username_end_ = url_.password_end_ = size();
    }
    if (size() > credentials_start_) out_ += '@';
    url_.host_start_ = size();
}

bool Parser::host_done(std::string_view host) {
    // For non-special schemes the host is parsed as an opaque host, the flag append_host gets.
    if (!detail::append_host(out_, host, !special_)) return false;
    url_.host_end_ = size();
    // Provisional; the port state moves it past a port if one follows.
    url_.path_start_ = size();
    return true;
}

void Parser::begin_query() {
    // The offset points at the '?' itself, so the query text begins one byte later.
    url_.query_start_ = size();
    out_ += '?';
}

void Parser::begin_fragment() {
    url_.fragment_start_ = size();
    out_ += '#';
}

// Drops the last segment together with its leading slash: "/a/b" becomes "/a", "/a" becomes "",
// and an empty path is left alone.
void Parser::shorten_path() {
    const std::string_view path = std::string_view(out_).substr(url_.path_start_);
    // A file path that is exactly a drive letter, such as "/C:", keeps it, so ".." cannot climb
    // above the drive.
    if (url_.scheme_kind_ == Kind::file && path.size() == 3 &&
        is_normalized_windows_drive_letter(path.substr(1))) {
        return;
    }
    const std::size_t slash = path.rfind('/');
    if (slash != std::string_view::npos) out_.resize(url_.path_start_ + slash);
}

void Parser::end_path_segment(bool slash) {
    const std::string_view segment = std::string_view(out_).substr(segment_start_);
    if (is_double_dot(segment)) {
        // For "/a/b/..", cutting at segment_start_ - 1 removes "/.."; shorten_path then removes
        // "/b", and with no slash following, '/' is put back, giving "/a/".
        out_.resize(segment_start_ - 1);
        shorten_path();
        if (!slash) out_ += '/';
    } else if (is_single_dot(segment)) {
        // "/a/./b" loses "/." and the next segment writes its own slash; a final "/a/." keeps its
        // slash and becomes "/a/".
        out_.resize(slash ? segment_start_ - 1 : segment_start_);
    } else if (url_.scheme_kind_ == Kind::file && segment_start_ == url_.path_start_ + 1 &&
               is_windows_drive_letter(segment)) {
        // The second byte of the segment is the '|' or ':' of the drive letter.
        out_[segment_start_ + 1] = ':';
    }
    segment_open_ = false;
}

bool Parser::machine() {
    State state = State::scheme_start;
    // The start of the text a state gathers, read back in one piece by authority, host, port and
    // query.
    std::ptrdiff_t mark = 0;  // where the text a state gathers begins
    bool at_sign_seen = false;
    // Set by '[' and cleared by ']', so colons inside an IPv6 literal are not taken for the port
    // separator.
    bool inside_brackets = false;
    // Only the first ':' across all credentials splits username from password; later colons belong
    // to the password.
    bool password_token_seen = false;
    uint32_t port = 0;
    bool port_digits = false;
    const Url* const base = base_;

    // The loop runs once with p at the input length so the current state sees END; a state that
    // steps back re-enters the next state, which also sees END.
    for (std::ptrdiff_t p = 0;; ++p) {
        const int c = at(p);
        switch (state) {
            case State::scheme_start:
                // END is tested first because it is negative and must not reach the character
                // classifiers.
                if (c != END && is_ascii_alpha(c)) {
                    out_ += detail::ascii_lower(static_cast<char>(c));
                    state = State::scheme;
                } else {
                    state = State::no_scheme;
                    --p;
                }
                break;

            case State::scheme:
                if (c != END && (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.')) {
                    out_ += detail::ascii_lower(static_cast<char>(c));
                } else if (c == ':') {
                    // out_ holds only the lowercased scheme at this point, so it can be classified
                    // directly.
                    scheme_done(detail::scheme_kind(out_));
                    if (url_.scheme_kind_ == Kind::file) {
                        state = State::file;
                    } else if (special_ && base != nullptr && base->scheme() == url_.scheme()) {
                        state = State::special_relative_or_authority;
                    } else if (special_) {
                        state = State::special_authority_slashes;
                    } else if (at(p + 1) == '/') {
                        state = State::path_or_authority;
                        ++p;
                    } else {
                        url_.opaque_path_ = true;
                        // Anything else after a non-special scheme, as in "mailto:x", is an opaque
                        // path.
                        state = State::opaque_path;
                    }
                } else {
                    out_.clear();
                    state = State::no_scheme;
                    // Not a scheme after all, e.g. "ab/c" or "abc": the output is wiped and the
                    // input is read again from its start as a relative reference.
                    p = -1;
                }
                break;

            case State::no_scheme:
                // Without a base nothing relative can be resolved; a base with an opaque path
                // accepts only a fragment-only reference.
                if (base == nullptr || (base->opaque_path_ && c != '#')) return false;
                if (base->opaque_path_) {
                    // The result is the base through its query with the new fragment appended;
                    // offsets that are not copied all sit at the base path start.
                    out_.assign(base->href_, 0, base->query_end());
                    url_.scheme_kind_ = base->scheme_kind_;
                    url_.scheme_end_ = base->scheme_end_;
                    url_.username_end_ = url_.password_end_ = url_.host_start_ = url_.host_end_ =
                        url_.path_start_ = base->path_start_;
                    url_.query_start_ = base->query_start_;
                    url_.opaque_path_ = true;
                    special_ = detail::is_special(base->scheme_kind_);
                    begin_fragment();
                    state = State::fragment;
                } else {
                    // The byte is read again by the next state, so "?q" or "#f" keep their
                    // meaning.
                    state = base->scheme_kind_ == Kind::file ? State::file : State::relative;
                    --p;
                }
                break;

            case State::special_relative_or_authority:
                // Two slashes mean a new authority; anything else, including a single slash, is
                // relative to the base.
                if (c == '/' && at(p + 1) == '/') {
                    state = State::special_authority_ignore_slashes;
                    ++p;
                } else {
                    state = State::relative;
                    --p;
                }
                break;

            case State::path_or_authority:
                if (c == '/') {
                    begin_authority();
                    mark = p + 1;
                    state = State::authority;
                } else {
                    // "foo:/bar": the path state writes back the consumed '/' when it opens the
                    // first segment.
                    state = State::path;
                    --p;
                }
                break;

            case State::relative:
                // base is not null here: both ways into this state require one.
                if (c == '/' || (detail::is_special(base->scheme_kind_) && c == '\\')) {
                    // Only the scheme is taken, since a following second slash would bring a new
                    // authority.
                    take_from_base(FromBase::scheme);
                    state = State::relative_slash;
                } else {
                    take_from_base(FromBase::through_query);
                    if (c == '?') {
                        // A new query replaces the base query, keeping the base path.
                        if (url_.query_start_ != Url::NONE) out_.resize(url_.query_start_);
                        begin_query();
                        mark = p + 1;
                        state = State::query;
                    } else if (c == '#') {
                        begin_fragment();
                        state = State::fragment;
                    } else if (c != END) {
                        if (url_.query_start_ != Url::NONE) out_.resize(url_.query_start_);
                        url_.query_start_ = Url::NONE;
                        shorten_path();
                        state = State::path;
                        --p;
                    }
                }
                break;

            case State::relative_slash:
                if (special_ && (c == '/' || c == '\\')) {
                    // "//" or any mix with backslashes starts a new authority for special schemes.
                    state = State::special_authority_ignore_slashes;
                } else if (c == '/') {
                    begin_authority();
                    mark = p + 1;
                    state = State::authority;
                } else {
                    take_from_base(FromBase::authority);
                    state = State::path;
                    --p;
                }
                break;

            case State::special_authority_slashes:
                state = State::special_authority_ignore_slashes;
                if (c == '/' && at(p + 1) == '/') {
                    ++p;
                } else {
                    // Without "//" the current byte was not consumed, so it is read again.
                    --p;
                }
                break;

            case State::special_authority_ignore_slashes:
                if (c != '/' && c != '\\') {
                    begin_authority();
                    mark = p;
                    state = State::authority;
                    --p;
                }
                break;

            case State::authority:
                if (c == '@') {
                    // Only the last '@' separates credentials from host; an earlier one is written
                    // as "%40", continuing the previous credentials.
                    if (at_sign_seen) out_ += "%40";
                    at_sign_seen = true;
                    std::string_view credentials = text(mark, p);
                    const std::size_t colon =
                        password_token_seen ? std::string_view::npos : credentials.find(':');
                    if (colon != std::string_view::npos) {
                        detail::percent_encode_append(out_, credentials.substr(0, colon),
                                                      EncodeSet::userinfo);
                        password_token_seen = true;
                        url_.username_end_ = size();
                        out_ += ':';
                        url_.password_end_ = size();
                        credentials.remove_prefix(colon + 1);
                    }
                    detail::percent_encode_append(out_, credentials, EncodeSet::userinfo);
                    // The text between this '@' and the next becomes the next credentials or, in
                    // the end, the host.
                    mark = p + 1;
                } else if (c == END || c == '/' || c == '?' || c == '#' || (special_ && c == '\\')) {
                    if (at_sign_seen && mark == p) return false;
                    end_credentials();
                    // Rescanned from just past the last '@' as host text; the loop increment lands
                    // p on mark.
                    p = mark - 1;
                    state = State::host;
                } else {
                    p = run_end(p, [&](char ch) {
                            return ch == '@' || ch == '/' || ch == '?' || ch == '#' ||
                                   (special_ && ch == '\\');
                        }) -
                        1;
                }
                break;

            case State::host:
                if (c == ':' && !inside_brackets) {
                    if (mark == p) return false;
                    if (!host_done(text(mark, p))) return false;
                    state = State::port;
                } else if (c == END || c == '/' || c == '?' || c == '#' || (special_ && c == '\\')) {
                    if (special_ && mark == p) return false;
                    if (!host_done(text(mark, p))) return false;
                    state = State::path_start;
                    --p;
                } else if (c == '[' || c == ']') {
                    inside_brackets = c == '[';
                } else {
                    p = run_end(p, [&](char ch) {
                            return ch == ':' || ch == '/' || ch == '?' || ch == '#' || ch == '[' ||
                                   ch == ']' || (special_ && ch == '\\');
                        }) -
                        1;
                }
                break;

            case State::port:
                if (c != END && is_ascii_digit(c)) {
                    // Each digit is checked against PORT_MAX as it arrives, so a long digit run
                    // cannot wrap.
                    port = port * 10 + static_cast<uint32_t>(c - '0');
                    if (port > PORT_MAX) return false;
                    port_digits = true;
                } else if (c == END || c == '/' || c == '?' || c == '#' || (special_ && c == '\\')) {
                    if (port_digits && !detail::is_default_port(url_.scheme_kind_, port)) {
                        append_port(out_, port);
                        url_.port_ = static_cast<uint16_t>(port);
                    }
                    // The path starts after the port digits, which were just written.
                    url_.path_start_ = size();
                    state = State::path_start;
                    --p;
                } else {
                    return false;
                }
                break;

            case State::file:
                // out_ may hold "file" from the scheme state or nothing when reached through
                // no_scheme, so it is rewritten either way.
                out_.assign("file");
                scheme_done(Kind::file);
                if (c == '/' || c == '\\') {
                    state = State::file_slash;
                } else if (base != nullptr && base->scheme_kind_ == Kind::file) {
                    take_from_base(FromBase::through_query);
                    if (c == '?') {
                        if (url_.query_start_ != Url::NONE) out_.resize(url_.query_start_);
                        begin_query();
                        mark = p + 1;
                        state = State::query;
                    } else if (c == '#') {
                        begin_fragment();
                        state = State::fragment;
                    } else if (c != END) {
                        if (url_.query_start_ != Url::NONE) out_.resize(url_.query_start_);
                        url_.query_start_ = Url::NONE;
                        // A drive letter in the input replaces the whole base path instead of
                        // resolving against it.
                        if (!starts_with_windows_drive_letter(from(p))) {
                            shorten_path();
                        } else {
                            out_.resize(url_.path_start_);
                        }
                        state = State::path;
                        --p;
                    }
                } else {
                    begin_authority();
                    url_.path_start_ = size();
                    state = State::path;
                    --p;
                }
                break;

            case State::file_slash:
                if (c == '/' || c == '\\') {
                    mark = p + 1;
                    state = State::file_host;
                } else {
                    begin_authority();
                    if (base != nullptr && base->scheme_kind_ == Kind::file) {
                        // "file:/x" against a file base keeps the base host.
                        out_.append(base->hostname_view());
                        url_.host_end_ = url_.path_start_ = size();
                        // A base drive letter stays unless the input names
                        // one of its own.
                        const std::string_view base_path = base->pathname_view();
                        // The base path must be exactly "/C:" or begin with "/C:/" for its drive
                        // letter to carry over.
                        if (!starts_with_windows_drive_letter(from(p)) && base_path.size() >= 3 &&
                            (base_path.size() == 3 || base_path[3] == '/') &&
                            is_normalized_windows_drive_letter(base_path.substr(1, 2))) {
                            out_.append(base_path.substr(0, 3));
                        }
                    } else {
                        url_.host_end_ = url_.path_start_ = size();
                    }
                    state = State::path;
                    --p;
                }
                break;

            case State::file_host:
                // Backslash ends the host even though file is the only scheme here, since file is
                // special.
                if (c == END || c == '/' || c == '\\' || c == '?' || c == '#') {
                    const std::string_view buffer = text(mark, p);
                    begin_authority();
                    url_.host_end_ = url_.path_start_ = size();
                    if (is_windows_drive_letter(buffer)) {
                        // Not a host: the first path segment.
                        out_ += '/';
                        segment_start_ = size();
                        out_.append(buffer);
                        segment_open_ = true;
                        state = State::path;
                    } else if (buffer.empty()) {
                        state = State::path_start;
                    } else {
                        if (!host_done(buffer)) return false;
                        if (url_.hostname_view() == "localhost") out_.resize(url_.host_start_);
                        url_.host_end_ = url_.path_start_ = size();
                        state = State::path_start;
                    }
                    // The terminator is read again by the path or path-start state.
                    --p;
                } else {
                    p = run_end(p, [](char ch) {
                            return ch == '/' || ch == '\\' || ch == '?' || ch == '#';
                        }) -
                        1;
                }
                break;

            case State::path_start:
                if (special_) {
                    state = State::path;
                    // A leading slash or backslash is consumed because the path state writes '/'
                    // for every segment it opens.
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    begin_query();
                    mark = p + 1;
                    state = State::query;
                } else if (c == '#') {
                    begin_fragment();
                    state = State::fragment;
                } else if (c != END) {
                    state = State::path;
                    if (c != '/') --p;
                }
                break;

            case State::path:
                if (!segment_open_) {
                    out_ += '/';
                    segment_start_ = size();
                    segment_open_ = true;
                }
                if (ends_path_segment(c)) {
                    // The flag tells end_path_segment whether another segment follows, which
                    // decides how dot segments leave their slash.
                    end_path_segment(c == '/' || (special_ && c == '\\'));
                    if (c == '?') {
                        begin_query();
                        mark = p + 1;
                        state = State::query;
                    } else if (c == '#') {
                        begin_fragment();
                        state = State::fragment;
                    }
                } else {
                    const std::ptrdiff_t end =
                        run_end(p, [&](char ch) { return ends_path_segment(ch); });
                    // The whole run up to the next boundary is encoded in one call instead of one
                    // byte per loop pass.
                    detail::percent_encode_append(out_, text(p, end), EncodeSet::path);
                    p = end - 1;
                }
                break;

            case State::opaque_path:
                if (c == '?') {
                    begin_query();
                    mark = p + 1;
                    state = State::query;
                } else if (c == '#') {
                    begin_fragment();
                    state = State::fragment;
                } else if (c == ' ') {
                    // A space right before the query or fragment is encoded so
                    // that it survives a later removal of what follows it.
                    const int next = at(p + 1);
                    out_ += (next == '?' || next == '#') ? "%20" : " ";
                } else if (c != END) {
                    const std::ptrdiff_t end =
                        run_end(p, [](char ch) { return ch == '?' || ch == '#' || ch == ' '; });
                    // Only C0 controls are encoded in an opaque path; spaces are handled
                    // separately above.
                    detail::percent_encode_append(out_, text(p, end), EncodeSet::c0_control);
                    p = end - 1;
                }
                break;

            case State::query:
                if (c == '#' || c == END) {
                    // The query is gathered from mark and encoded once, with the special query set
                    // for special schemes.
                    detail::percent_encode_append(
                        out_, text(mark, p), special_ ? EncodeSet::special_query : EncodeSet::query);
                    if (c == '#') {
                        begin_fragment();
                        state = State::fragment;
                    }
                } else {
                    p = run_end(p, [](char ch) { return ch == '#'; }) - 1;
                }
                break;

            case State::fragment:
                if (c != END) {
                    // Everything left belongs to the fragment, so it is encoded at once and p
                    // jumps to the last byte.
                    detail::percent_encode_append(out_, from(p), EncodeSet::fragment);
                    p = n_ - 1;
                }
                break;
        }
        // Stops after the END pass, so no state runs past the input.
        if (p >= n_) break;
    }

    // Without a host, a path whose first segment is empty would read as
    // "//host"; "/." keeps it a path when the text is parsed again.
    if (!url_.has_host_ && !url_.opaque_path_ &&
        std::string_view(out_).substr(url_.path_start_).starts_with("//")) {
        // "web+demo:/.//x"-style output: a path "//x" without a host becomes "/.//x", and every
        // offset after the path start moves by two.
        out_.insert(url_.path_start_, "/.");
        for (uint32_t* offset : {&url_.path_start_, &url_.query_start_, &url_.fragment_start_}) {
            if (*offset != Url::NONE) *offset += 2;
        }
    }
    return true;
}

std::optional<Url> Parser::run(std::string_view raw, const Url* base) {
    // Built in place and returned as the same object, so the answer is not
    // moved on its way out.
    std::optional<Url> result(std::in_place);
    // Both the input and a base are bounded, since a relative result copies base text into the
    // same output.
    if (raw.size() > INPUT_MAX || (base != nullptr && base->href_.size() > INPUT_MAX)) {
        result.reset();
        return result;
    }
    // The raw, uncleaned text goes to the fast path: a leading space, a tab or any non-ASCII byte
    // already makes it return false.
    if (parse_common(raw, *result)) return result;

    // Leading and trailing C0 controls and spaces go, then every tab and
    // newline anywhere; ill-formed UTF-8 becomes U+FFFD first.
    std::string cleaned;
    std::string_view src = raw;
    // Valid input is not copied; only ill-formed input gets a new string with replacement
    // characters.
    if (!detail::is_valid_utf8(src)) {
        cleaned = detail::utf8_with_replacement(src);
        src = cleaned;
    }
    while (!src.empty() && is_c0_or_space(src.front())) src.remove_prefix(1);
    while (!src.empty() && is_c0_or_space(src.back())) src.remove_suffix(1);
    std::string without_tabs;
    std::string_view input = src;
    // A copy is made only when a tab or newline is actually present.
    if (std::any_of(src.begin(), src.end(), is_tab_or_newline)) {
        without_tabs.reserve(src.size());
        for (char c : src) {
            if (!is_tab_or_newline(c)) without_tabs += c;
        }
        input = without_tabs;
    }

    // A fresh Url discards anything the fast path wrote before giving up.
    result.emplace();
    // Room for the input, a copied base and one added '/', so the usual parse does not grow the
    // string.
    result->href_.reserve(input.size() + (base != nullptr ? base->href_.size() : 0) + 1);
    Parser parser(input, base, *result);
    if (!parser.machine()) result.reset();
    return result;
}

std::optional<Url> parse(std::string_view input, const Url* base) {
    return Parser::run(input, base);
}

std::optional<Url> parse(std::string_view input, std::string_view base) {
    // The base is parsed without a base of its own; if it is not a URL, neither is the result.
    const auto base_url = Parser::run(base, nullptr);
    if (!base_url) return std::nullopt;
    return Parser::run(input, &*base_url);
}

}  // namespace url
