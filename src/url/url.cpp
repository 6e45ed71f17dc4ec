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

bool same_origin(const Origin& a, const Origin& b) {
    if (a.opaque || b.opaque) return false;
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

bool same_origin(std::string_view a, std::string_view b) {
    const auto ua = parse(a);
    if (!ua) return false;
    const auto ub = parse(b);
    if (!ub) return false;
    return same_origin(ua->origin(), ub->origin());
}

bool Url::is_special() const { return detail::is_special_scheme(scheme_); }

std::string Url::protocol() const { return scheme_ + ":"; }
std::string Url::username() const { return username_; }
std::string Url::password() const { return password_; }
std::string Url::hostname() const { return host_.value_or(std::string()); }

std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

std::string Url::host() const {
    if (!host_) return {};
    if (!port_) return *host_;
    return *host_ + ":" + std::to_string(*port_);
}

std::string Url::pathname() const {
    if (opaque_path_) return *opaque_path_;
    std::string out;
    for (const std::string& segment : path_) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string Url::search() const {
    if (!query_ || query_->empty()) return {};
    return "?" + *query_;
}

std::string Url::hash() const {
    if (!fragment_ || fragment_->empty()) return {};
    return "#" + *fragment_;
}

std::string Url::href() const {
    std::string out = scheme_;
    out += ':';
    if (host_) {
        out += "//";
        if (!username_.empty() || !password_.empty()) {
            out += username_;
            if (!password_.empty()) {
                out += ':';
                out += password_;
            }
            out += '@';
        }
        out += *host_;
        if (port_) {
            out += ':';
            out += std::to_string(*port_);
        }
    }
    // Without a host, a path whose first segment is empty would read as
    // "//host"; "/." keeps it a path when the text is parsed again.
    if (!host_ && !opaque_path_ && path_.size() > 1 && path_[0].empty()) out += "/.";
    out += pathname();
    if (query_) {
        out += '?';
        out += *query_;
    }
    if (fragment_) {
        out += '#';
        out += *fragment_;
    }
    return out;
}

Origin Url::origin() const {
    if (scheme_ == "blob") {
        // A blob address carries the origin of the address it was made from,
        // when that is a web address.
        const auto inner = parse(pathname());
        if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https"))
            return inner->origin();
        return Origin{};
    }
    if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" ||
        scheme_ == "ftp") {
        Origin o;
        o.opaque = false;
        o.scheme = scheme_;
        o.host = host_.value_or(std::string());
        o.port = port_;
        return o;
    }
    return Origin{};
}

}  // namespace url
