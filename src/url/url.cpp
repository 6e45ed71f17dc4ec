// Serialization, the component getters and origins of a parsed URL.
#include "src/url/url.h"
#include "src/url/url_internal.h"

#include <string>

namespace url {

std::string Origin::serialize() const {
    if (opaque) return "null";
    std::string out = scheme;
    out += "://";
    out += host;
    if (port) {
        out += ':';
        out += std::to_string(*port);
    }
    return out;
}

// Opaque origins never compare equal here, not even one origin with itself; tuple origins compare
// by all three fields.
bool same_origin(const Origin& a, const Origin& b) {
    if (a.opaque || b.opaque) return false;
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// Each text is parsed with no base, so relative addresses fail and the result is false.
bool same_origin(std::string_view a, std::string_view b) {
    const auto ua = parse(a);
    if (!ua) return false;
    const auto ub = parse(b);
    if (!ub) return false;
    return same_origin(ua->origin(), ub->origin());
}

// Returns a view into href_, so any later set_query or set_fragment leaves it dangling. The end is
// clamped to href_'s size, and a begin at or past the clamped end gives an empty view.
std::string_view Url::slice(uint32_t begin, uint32_t end) const {
    const auto size = static_cast<uint32_t>(href_.size());
    if (end > size) end = size;
    if (begin >= end) return {};
    return std::string_view(href_).substr(begin, end - begin);
}

uint32_t Url::query_end() const {
    return fragment_start_ != NONE ? fragment_start_ : static_cast<uint32_t>(href_.size());
}

uint32_t Url::path_end() const { return query_start_ != NONE ? query_start_ : query_end(); }

std::string Url::protocol() const { return std::string(slice(0, scheme_end_ + 1)); }

std::string Url::username() const {
    return has_host_ ? std::string(slice(scheme_end_ + 3, username_end_)) : std::string();
}

// A password exists only when password_end_ is past username_end_; the +1 skips the ":" after the
// username.
std::string Url::password() const {
    return password_end_ > username_end_ ? std::string(slice(username_end_ + 1, password_end_))
                                         : std::string();
}

std::string Url::hostname() const { return std::string(hostname_view()); }

std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

// Ends at path_start_ rather than host_end_, so any ":port" is included.
std::string Url::host() const {
    return has_host_ ? std::string(slice(host_start_, path_start_)) : std::string();
}

std::string Url::pathname() const { return std::string(pathname_view()); }

// A bare "?" gives "" here, though query() would give an empty string rather than nullopt.
std::string Url::search() const {
    if (query_start_ == NONE || query_end() - query_start_ <= 1) return {};
    return std::string(slice(query_start_, query_end()));
}

// A bare "#" gives "", because fragment_start_ + 1 then reaches the end of href_.
std::string Url::hash() const {
    if (fragment_start_ == NONE || fragment_start_ + 1 >= href_.size()) return {};
    return href_.substr(fragment_start_);
}

std::optional<std::string> Url::query() const {
    if (query_start_ == NONE) return std::nullopt;
    return std::string(slice(query_start_ + 1, query_end()));
}

std::optional<std::string> Url::fragment() const {
    if (fragment_start_ == NONE) return std::nullopt;
    return std::string(slice(fragment_start_ + 1, static_cast<uint32_t>(href_.size())));
}

// Each pass drops one "/" and takes up to the next one, so "/a//b" gives "a", "", "b", and "/"
// gives one empty segment.
std::vector<std::string> Url::path_segments() const {
    std::vector<std::string> segments;
    if (opaque_path_) return segments;
    std::string_view path = pathname_view();
    while (!path.empty()) {
        path.remove_prefix(1);  // the "/" before each segment
        const std::size_t slash = path.find('/');
        segments.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash);
    }
    return segments;
}

// The query spans [path_end, query_end) in href_, and is replaced in place. A following fragment
// shifts by the change in length: replacing "?ab" with "?x" moves fragment_start_ back by one.
void Url::set_query(const std::optional<std::string>& query) {
    const uint32_t begin = path_end();
    const uint32_t end = query_end();
    std::string text;
    if (query) {
        text.reserve(query->size() + 1);
        text += '?';
        text += *query;
    }
    href_.replace(begin, end - begin, text);
    query_start_ = query ? begin : NONE;
    if (fragment_start_ != NONE)
        fragment_start_ = static_cast<uint32_t>(fragment_start_ - (end - begin) + text.size());
}

// Cutting href_ at query_end drops any old fragment before the new "#" and text are appended.
void Url::set_fragment(const std::optional<std::string>& fragment) {
    href_.resize(query_end());
    fragment_start_ = NONE;
    if (fragment) {
        fragment_start_ = static_cast<uint32_t>(href_.size());
        href_ += '#';
        href_ += *fragment;
    }
}

Origin Url::origin() const {
    switch (scheme_kind_) {
        case SchemeKind::http:
        case SchemeKind::https:
        case SchemeKind::ws:
        case SchemeKind::wss:
        // These special schemes give tuple origins, and file gives an opaque one.
        case SchemeKind::ftp: {
            Origin o;
            o.opaque = false;
            o.scheme = scheme();
            o.host = hostname_view();
            o.port = port_;
            return o;
        }
        case SchemeKind::file: return Origin{};
        case SchemeKind::other: break;
    }
    // The path is parsed as a whole address, and only an http or https result lends its origin.
    // Any other blob gets an opaque origin.
    if (scheme() == "blob") {
        // A blob address carries the origin of the address it was made from,
        // when that is a web address.
        const auto inner = parse(pathname_view());
        if (inner && (inner->scheme_kind_ == SchemeKind::http ||
                      inner->scheme_kind_ == SchemeKind::https))
            return inner->origin();
    }
    return Origin{};
}

// The public UTF-8 checks forward to the detail versions.
bool is_valid_utf8(std::string_view text) { return detail::is_valid_utf8(text); }

std::string utf8_with_replacement(std::string_view text) {
    return detail::utf8_with_replacement(text);
}

}  // namespace url
