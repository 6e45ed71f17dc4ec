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

class Url {
public:
    // Component getters, named and shaped as the URL Standard's API names them.
    std::string href() const;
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

    const std::string& scheme() const { return scheme_; }
    bool is_special() const;
    bool has_opaque_path() const { return opaque_path_.has_value(); }
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }
    std::optional<uint16_t> port_number() const { return port_; }
    // Path segments of a hierarchical URL (empty for an opaque path).
    const std::vector<std::string>& path_segments() const { return path_; }

    // Replaces the query (already percent-encoded as the caller wants it);
    // nullopt removes it.
    void set_query(std::optional<std::string> query) { query_ = std::move(query); }
    void set_fragment(std::optional<std::string> fragment) { fragment_ = std::move(fragment); }

private:
    friend class Parser;
    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<std::string> host_;  // serialized host, when any
    std::optional<uint16_t> port_;
    std::vector<std::string> path_;
    std::optional<std::string> opaque_path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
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
