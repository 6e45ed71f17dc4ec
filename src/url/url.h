// Addresses as web pages see them: parsing, serialization, origins and
// application/x-www-form-urlencoded pairs, by the WHATWG URL Standard.
// Every origin decision of the shell goes through here, so a failed parse is
// a value (an empty optional), never an exception.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace url {

// A tuple origin (scheme, host, port) or an opaque one. Opaque origins are
// never equal to anything, themselves included, for the shell's purposes.
struct Origin {
    bool opaque = true;
    std::string scheme;            // without ":"
    std::string host;              // serialized host
    std::optional<uint16_t> port;  // empty when the scheme's default port
    // "null" for an opaque origin, else scheme "://" host [":" port].
    std::string serialize() const;
};

// Tuple origins with equal scheme, host and port; false when either is opaque.
bool same_origin(const Origin& a, const Origin& b);

// A parsed URL is its serialization (href) in one string, with the offsets
// of each component in it; the getters answer slices of that string.
class Url {
public:
    // Component getters, named and shaped as the URL Standard's API names them.
    std::string href() const { return href_; }
    std::string protocol() const;  // scheme + ":"
    std::string username() const;
    std::string password() const;
    std::string host() const;  // hostname [":" port]
    std::string hostname() const;
    std::string port() const;  // "" when none
    std::string pathname() const;
    std::string search() const;  // "" or "?" + query
    std::string hash() const;    // "" or "#" + fragment

    Origin origin() const;

    std::string_view scheme() const { return slice(0, scheme_end_); }
    bool is_special() const { return scheme_kind_ != SchemeKind::other; }
    bool has_opaque_path() const { return opaque_path_; }
    std::optional<std::string> query() const;
    std::optional<std::string> fragment() const;
    std::optional<uint16_t> port_number() const { return port_; }
    // Path segments of a hierarchical URL (empty for an opaque path).
    std::vector<std::string> path_segments() const;

    // Replaces the query (already percent-encoded as the caller wants it);
    // nullopt removes it.
    void set_query(const std::optional<std::string>& query);
    void set_fragment(const std::optional<std::string>& fragment);

    // The schemes the parser and origins treat apart from the rest.
    enum class SchemeKind : uint8_t { other, http, https, ws, wss, ftp, file };

private:
    friend class Parser;
    friend class OriginPattern;
    static constexpr uint32_t NONE = UINT32_MAX;

    std::string_view slice(uint32_t begin, uint32_t end) const;
    std::string_view hostname_view() const { return slice(host_start_, host_end_); }
    std::string_view pathname_view() const { return slice(path_start_, path_end()); }
    // Where the port (or the host, or the scheme) ends and the path begins;
    // a URL without a host may have "/." in between.
    uint32_t authority_end() const { return has_host_ ? path_start_ : scheme_end_ + 1; }
    uint32_t path_end() const;
    uint32_t query_end() const;

    std::string href_;
    // href_ is: scheme ":" ["//" [username [":" password] "@"] hostname
    // [":" port]] ["/."] path ["?" query] ["#" fragment].
    uint32_t scheme_end_ = 0;      // the ":" after the scheme
    uint32_t username_end_ = 0;    // username is [scheme_end_ + 3, username_end_)
    uint32_t password_end_ = 0;    // password is (username_end_, password_end_)
    uint32_t host_start_ = 0;      // hostname is [host_start_, host_end_)
    uint32_t host_end_ = 0;
    uint32_t path_start_ = 0;
    uint32_t query_start_ = NONE;     // the "?", when there is a query
    uint32_t fragment_start_ = NONE;  // the "#", when there is a fragment
    std::optional<uint16_t> port_;
    SchemeKind scheme_kind_ = SchemeKind::other;
    bool has_host_ = false;
    bool opaque_path_ = false;
};

// The basic URL parser: input against an optional base. Empty on failure.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);
std::optional<Url> parse(std::string_view input, std::string_view base);

// Whether both texts parse as absolute URLs and have one tuple origin.
bool same_origin(std::string_view a, std::string_view b);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded parser and serializer.
QueryPairs form_urlencoded_parse(std::string_view input);
std::string form_urlencoded_serialize(const QueryPairs& pairs);

// UTF-8 as the Encoding Standard decodes it, for every module that turns
// outside bytes into text: whether the bytes are well formed, and the text
// with each ill-formed sequence replaced by one U+FFFD.
bool is_valid_utf8(std::string_view text);
std::string utf8_with_replacement(std::string_view text);

// A pattern "<origin>/*": any path, query and fragment of that one origin
// (scheme, host, and the port exactly as written, the default when none).
// Compiled once; matching is a comparison of parsed components.
class OriginPattern {
public:
    static std::optional<OriginPattern> compile(std::string_view pattern_text);
    bool matches(const Url& u) const;
    bool matches(std::string_view address) const;

private:
    Origin origin_;
};

}  // namespace url
