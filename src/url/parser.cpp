// The basic URL parser: one pass of the URL Standard's state machine over the
// bytes of the input. Every character with a meaning to the machine is ASCII,
// and every non-ASCII code point is percent-encoded byte by byte wherever it
// lands, so walking UTF-8 bytes gives the same result as walking code points.
#include "src/url/url.h"
#include "src/url/url_internal.h"

#include <string>

namespace url {

using detail::EncodeSet;
using detail::is_ascii_alnum;
using detail::is_ascii_alpha;
using detail::is_ascii_digit;
using detail::is_special_scheme;

namespace {

constexpr int END = -1;  // the EOF code point
constexpr uint32_t PORT_MAX = 65535;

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

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    const char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (detail::ascii_lower(a[i]) != b[i]) return false;
    }
    return true;
}

bool is_single_dot(std::string_view s) { return s == "." || iequals_ascii(s, "%2e"); }

bool is_double_dot(std::string_view s) {
    return s == ".." || iequals_ascii(s, ".%2e") || iequals_ascii(s, "%2e.") ||
           iequals_ascii(s, "%2e%2e");
}

std::optional<uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

}  // namespace

bool detail::is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

class Parser {
public:
    static std::optional<Url> run(std::string_view raw, const Url* base);

private:
    static void shorten_path(Url& url) {
        if (url.scheme_ == "file" && url.path_.size() == 1 &&
            is_normalized_windows_drive_letter(url.path_[0])) {
            return;
        }
        if (!url.path_.empty()) url.path_.pop_back();
    }
};

std::optional<Url> Parser::run(std::string_view raw, const Url* base) {
    // Leading and trailing C0 controls and spaces go, then every tab and
    // newline anywhere; ill-formed UTF-8 becomes U+FFFD first.
    std::string cleaned;
    std::string_view src = raw;
    if (!detail::is_valid_utf8(src)) {
        cleaned = detail::utf8_with_replacement(src);
        src = cleaned;
    }
    while (!src.empty() && is_c0_or_space(src.front())) src.remove_prefix(1);
    while (!src.empty() && is_c0_or_space(src.back())) src.remove_suffix(1);
    std::string without_tabs;
    std::string_view input = src;
    const bool has_tab_or_newline = src.find('\t') != std::string_view::npos ||
                                    src.find('\n') != std::string_view::npos ||
                                    src.find('\r') != std::string_view::npos;
    if (has_tab_or_newline) {
        without_tabs.reserve(src.size());
        for (char c : src) {
            if (!is_tab_or_newline(c)) without_tabs += c;
        }
        input = without_tabs;
    }

    Url url;
    State state = State::scheme_start;
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    const auto n = static_cast<std::ptrdiff_t>(input.size());
    std::ptrdiff_t p = 0;
    bool special = false;

    const auto remaining = [&]() -> std::string_view {
        return p + 1 < n ? input.substr(static_cast<std::size_t>(p + 1)) : std::string_view();
    };
    const auto from_pointer = [&]() -> std::string_view {
        return p < n ? input.substr(static_cast<std::size_t>(p)) : std::string_view();
    };

    // The end of the run of bytes, from the one at the pointer on, that a
    // state would take one by one without leaving itself; such runs are
    // handled in one step. The byte at the pointer always belongs to it.
    const auto run_end = [&](auto stops) -> std::ptrdiff_t {
        std::ptrdiff_t e = p + 1;
        while (e < n && !stops(input[static_cast<std::size_t>(e)])) ++e;
        return e;
    };
    const auto run_text = [&](std::ptrdiff_t end) {
        return input.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(end - p));
    };

    for (;; ++p) {
        const int c = p < n ? static_cast<unsigned char>(input[static_cast<std::size_t>(p)]) : END;
        switch (state) {
            case State::scheme_start:
                if (c != END && is_ascii_alpha(c)) {
                    buffer += detail::ascii_lower(static_cast<char>(c));
                    state = State::scheme;
                } else {
                    state = State::no_scheme;
                    --p;
                }
                break;

            case State::scheme:
                if (c != END && (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.')) {
                    buffer += detail::ascii_lower(static_cast<char>(c));
                } else if (c == ':') {
                    url.scheme_ = std::move(buffer);
                    buffer.clear();
                    special = is_special_scheme(url.scheme_);
                    if (url.scheme_ == "file") {
                        state = State::file;
                    } else if (special && base != nullptr && base->scheme_ == url.scheme_) {
                        state = State::special_relative_or_authority;
                    } else if (special) {
                        state = State::special_authority_slashes;
                    } else if (!remaining().empty() && remaining().front() == '/') {
                        state = State::path_or_authority;
                        ++p;
                    } else {
                        url.opaque_path_ = std::string();
                        state = State::opaque_path;
                    }
                } else {
                    buffer.clear();
                    state = State::no_scheme;
                    p = -1;
                }
                break;

            case State::no_scheme:
                if (base == nullptr || (base->opaque_path_ && c != '#')) return std::nullopt;
                if (base->opaque_path_ && c == '#') {
                    url.scheme_ = base->scheme_;
                    special = is_special_scheme(url.scheme_);
                    url.opaque_path_ = base->opaque_path_;
                    url.query_ = base->query_;
                    url.fragment_ = std::string();
                    state = State::fragment;
                } else if (base->scheme_ != "file") {
                    state = State::relative;
                    --p;
                } else {
                    state = State::file;
                    --p;
                }
                break;

            case State::special_relative_or_authority:
                if (c == '/' && !remaining().empty() && remaining().front() == '/') {
                    state = State::special_authority_ignore_slashes;
                    ++p;
                } else {
                    state = State::relative;
                    --p;
                }
                break;

            case State::path_or_authority:
                if (c == '/') {
                    state = State::authority;
                } else {
                    state = State::path;
                    --p;
                }
                break;

            case State::relative:
                url.scheme_ = base->scheme_;
                special = is_special_scheme(url.scheme_);
                if (c == '/' || (special && c == '\\')) {
                    state = State::relative_slash;
                } else {
                    url.username_ = base->username_;
                    url.password_ = base->password_;
                    url.host_ = base->host_;
                    url.port_ = base->port_;
                    url.path_ = base->path_;
                    url.query_ = base->query_;
                    if (c == '?') {
                        url.query_ = std::string();
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment_ = std::string();
                        state = State::fragment;
                    } else if (c != END) {
                        url.query_.reset();
                        shorten_path(url);
                        state = State::path;
                        --p;
                    }
                }
                break;

            case State::relative_slash:
                if (special && (c == '/' || c == '\\')) {
                    state = State::special_authority_ignore_slashes;
                } else if (c == '/') {
                    state = State::authority;
                } else {
                    url.username_ = base->username_;
                    url.password_ = base->password_;
                    url.host_ = base->host_;
                    url.port_ = base->port_;
                    state = State::path;
                    --p;
                }
                break;

            case State::special_authority_slashes:
                if (c == '/' && !remaining().empty() && remaining().front() == '/') {
                    state = State::special_authority_ignore_slashes;
                    ++p;
                } else {
                    state = State::special_authority_ignore_slashes;
                    --p;
                }
                break;

            case State::special_authority_ignore_slashes:
                if (c != '/' && c != '\\') {
                    state = State::authority;
                    --p;
                }
                break;

            case State::authority:
                if (c == '@') {
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (char b : buffer) {
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        detail::percent_encode_append(
                            password_token_seen ? url.password_ : url.username_,
                            std::string_view(&b, 1), EncodeSet::userinfo);
                    }
                    buffer.clear();
                } else if (c == END || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return std::nullopt;
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::host;
                } else {
                    const std::ptrdiff_t end = run_end([&](char ch) {
                        return ch == '@' || ch == '/' || ch == '?' || ch == '#' ||
                               (special && ch == '\\');
                    });
                    buffer += run_text(end);
                    p = end - 1;
                }
                break;

            case State::host:
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return std::nullopt;
                    auto host = detail::parse_host(buffer, !special);
                    if (!host) return std::nullopt;
                    url.host_ = std::move(*host);
                    buffer.clear();
                    state = State::port;
                } else if (c == END || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    --p;
                    if (special && buffer.empty()) return std::nullopt;
                    auto host = detail::parse_host(buffer, !special);
                    if (!host) return std::nullopt;
                    url.host_ = std::move(*host);
                    buffer.clear();
                    state = State::path_start;
                } else if (c == '[' || c == ']') {
                    inside_brackets = c == '[';
                    buffer += static_cast<char>(c);
                } else {
                    const std::ptrdiff_t end = run_end([&](char ch) {
                        return ch == ':' || ch == '/' || ch == '?' || ch == '#' || ch == '[' ||
                               ch == ']' || (special && ch == '\\');
                    });
                    buffer += run_text(end);
                    p = end - 1;
                }
                break;

            case State::port:
                if (c != END && is_ascii_digit(c)) {
                    buffer += static_cast<char>(c);
                } else if (c == END || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (!buffer.empty()) {
                        uint32_t port = 0;
                        for (char d : buffer) {
                            port = port * 10 + static_cast<uint32_t>(d - '0');
                            if (port > PORT_MAX) return std::nullopt;
                        }
                        const auto def = default_port(url.scheme_);
                        if (def && *def == port) {
                            url.port_.reset();
                        } else {
                            url.port_ = static_cast<uint16_t>(port);
                        }
                        buffer.clear();
                    }
                    state = State::path_start;
                    --p;
                } else {
                    return std::nullopt;
                }
                break;

            case State::file:
                url.scheme_ = "file";
                special = true;
                url.host_ = std::string();
                if (c == '/' || c == '\\') {
                    state = State::file_slash;
                } else if (base != nullptr && base->scheme_ == "file") {
                    url.host_ = base->host_;
                    url.path_ = base->path_;
                    url.query_ = base->query_;
                    if (c == '?') {
                        url.query_ = std::string();
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment_ = std::string();
                        state = State::fragment;
                    } else if (c != END) {
                        url.query_.reset();
                        if (!starts_with_windows_drive_letter(from_pointer())) {
                            shorten_path(url);
                        } else {
                            url.path_.clear();
                        }
                        state = State::path;
                        --p;
                    }
                } else {
                    state = State::path;
                    --p;
                }
                break;

            case State::file_slash:
                if (c == '/' || c == '\\') {
                    state = State::file_host;
                } else {
                    if (base != nullptr && base->scheme_ == "file") {
                        url.host_ = base->host_;
                        if (!starts_with_windows_drive_letter(from_pointer()) &&
                            !base->path_.empty() &&
                            is_normalized_windows_drive_letter(base->path_[0])) {
                            url.path_.push_back(base->path_[0]);
                        }
                    }
                    state = State::path;
                    --p;
                }
                break;

            case State::file_host:
                if (c == END || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (is_windows_drive_letter(buffer)) {
                        // The drive letter is kept in buffer and becomes the
                        // first path segment.
                        state = State::path;
                    } else if (buffer.empty()) {
                        url.host_ = std::string();
                        state = State::path_start;
                    } else {
                        auto host = detail::parse_host(buffer, false);
                        if (!host) return std::nullopt;
                        if (*host == "localhost") host->clear();
                        url.host_ = std::move(*host);
                        buffer.clear();
                        state = State::path_start;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::path_start:
                if (special) {
                    state = State::path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    url.query_ = std::string();
                    state = State::query;
                } else if (c == '#') {
                    url.fragment_ = std::string();
                    state = State::fragment;
                } else if (c != END) {
                    state = State::path;
                    if (c != '/') --p;
                }
                break;

            case State::path:
                if (c == END || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                    const bool slash = c == '/' || (special && c == '\\');
                    if (is_double_dot(buffer)) {
                        shorten_path(url);
                        if (!slash) url.path_.emplace_back();
                    } else if (is_single_dot(buffer) && !slash) {
                        url.path_.emplace_back();
                    } else if (!is_single_dot(buffer)) {
                        if (url.scheme_ == "file" && url.path_.empty() &&
                            is_windows_drive_letter(buffer)) {
                            buffer[1] = ':';
                        }
                        url.path_.push_back(std::move(buffer));
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.query_ = std::string();
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment_ = std::string();
                        state = State::fragment;
                    }
                } else {
                    const std::ptrdiff_t end = run_end([&](char ch) {
                        return ch == '/' || ch == '?' || ch == '#' || (special && ch == '\\');
                    });
                    detail::percent_encode_append(buffer, run_text(end), EncodeSet::path);
                    p = end - 1;
                }
                break;

            case State::opaque_path:
                if (c == '?') {
                    url.query_ = std::string();
                    state = State::query;
                } else if (c == '#') {
                    url.fragment_ = std::string();
                    state = State::fragment;
                } else if (c == ' ') {
                    // A space right before the query or fragment is encoded so
                    // that it survives a later removal of what follows it.
                    const std::string_view rest = remaining();
                    if (!rest.empty() && (rest.front() == '?' || rest.front() == '#')) {
                        *url.opaque_path_ += "%20";
                    } else {
                        *url.opaque_path_ += ' ';
                    }
                } else if (c != END) {
                    const char ch = static_cast<char>(c);
                    detail::percent_encode_append(*url.opaque_path_, std::string_view(&ch, 1),
                                                  EncodeSet::c0_control);
                }
                break;

            case State::query:
                if (c == '#' || c == END) {
                    detail::percent_encode_append(
                        *url.query_, buffer, special ? EncodeSet::special_query : EncodeSet::query);
                    buffer.clear();
                    if (c == '#') {
                        url.fragment_ = std::string();
                        state = State::fragment;
                    }
                } else {
                    const std::ptrdiff_t end = run_end([](char ch) { return ch == '#'; });
                    buffer += run_text(end);
                    p = end - 1;
                }
                break;

            case State::fragment:
                if (c != END) {
                    detail::percent_encode_append(*url.fragment_, run_text(n), EncodeSet::fragment);
                    p = n - 1;
                }
                break;
        }
        if (p >= n) break;
    }
    return url;
}

std::optional<Url> parse(std::string_view input, const Url* base) {
    return Parser::run(input, base);
}

std::optional<Url> parse(std::string_view input, std::string_view base) {
    const auto base_url = Parser::run(base, nullptr);
    if (!base_url) return std::nullopt;
    return Parser::run(input, &*base_url);
}

}  // namespace url
