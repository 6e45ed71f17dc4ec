// Semantic versions (SemVer 2.0.0): the package version, and any version an
// update offers, are compared by precedence, never as text, so that 1.0.9 is
// older than 1.0.10.

#include <algorithm>
#include <charconv>
#include <vector>

#include "context/context.h"

namespace ctx {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// A numeric identifier: digits without a leading zero, "0" itself allowed.
bool is_numeric_identifier(std::string_view s) {
    return !s.empty() && all_digits(s) && (s.size() == 1 || s[0] != '0');
}

std::optional<uint64_t> parse_core_number(std::string_view s) {
    if (!is_numeric_identifier(s)) return std::nullopt;
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;  // overflow
    return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        const size_t dot = s.find('.', start);
        parts.push_back(
            s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// Pre-release identifiers are non-empty, of [0-9A-Za-z-], and numeric ones
// carry no leading zero; build identifiers only need to be non-empty.
bool valid_identifiers(std::string_view s, bool pre_release) {
    for (std::string_view id : split_dots(s)) {
        if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return false;
        if (pre_release && all_digits(id) && !is_numeric_identifier(id)) return false;
    }
    return true;
}

template <typename T>
int three_way(const T& a, const T& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Numeric identifiers rank below alphanumeric ones; two numeric ones compare
// as numbers of any length (no leading zeros, so longer is larger).
int compare_identifier(std::string_view a, std::string_view b) {
    const bool num_a = all_digits(a), num_b = all_digits(b);
    if (num_a && num_b) {
        if (a.size() != b.size()) return three_way(a.size(), b.size());
        return three_way(a, b);
    }
    if (num_a != num_b) return num_a ? -1 : 1;
    return three_way(a, b);
}

int compare_pre_release(std::string_view a, std::string_view b) {
    // A version without a pre-release ranks above any of its pre-releases.
    if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
    const auto ids_a = split_dots(a), ids_b = split_dots(b);
    const size_t common = std::min(ids_a.size(), ids_b.size());
    for (size_t i = 0; i < common; ++i)
        if (int c = compare_identifier(ids_a[i], ids_b[i]); c != 0) return c;
    return three_way(ids_a.size(), ids_b.size());
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
    std::string_view build;
    if (const size_t plus = text.find('+'); plus != std::string_view::npos) {
        build = text.substr(plus + 1);
        text = text.substr(0, plus);
        if (!valid_identifiers(build, false)) return std::nullopt;
    }
    std::string_view pre;
    if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
        pre = text.substr(dash + 1);
        text = text.substr(0, dash);
        if (!valid_identifiers(pre, true)) return std::nullopt;
    }
    const auto core = split_dots(text);
    if (core.size() != 3) return std::nullopt;
    const auto major = parse_core_number(core[0]);
    const auto minor = parse_core_number(core[1]);
    const auto patch = parse_core_number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    return SemVer{*major, *minor, *patch, std::string(pre), std::string(build)};
}

std::string SemVer::to_string() const {
    std::string out =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) out += "-" + pre;
    if (!build.empty()) out += "+" + build;
    return out;
}

int compare(const SemVer& a, const SemVer& b) {
    if (int c = three_way(a.major, b.major); c != 0) return c;
    if (int c = three_way(a.minor, b.minor); c != 0) return c;
    if (int c = three_way(a.patch, b.patch); c != 0) return c;
    return compare_pre_release(a.pre, b.pre);
}

}  // namespace ctx
