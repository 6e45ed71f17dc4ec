// Domain to ASCII: UTS #46 processing, non-transitional, without the hyphen,
// STD3 and DNS-length rules, as web addresses need it.
//
// libidn2 does the mapping and validation of internationalized labels, but
// it adds IDNA2008 rules that browsers do not apply: it refuses symbols that
// UTS #46 keeps (a snowman, an emoji) and hyphens at the edges of a label or
// at its third and fourth place. A label refused only for those reasons is
// checked a second time here, as an A-label, against the UTS #46 validity
// rules that libidn2 applies to A-labels, after mapping the label one code
// point at a time.
#include "src/url/url_internal.h"

#include <cstdint>
#include <string>
#include <vector>

#include <idn2.h>

namespace url::detail {
namespace {

constexpr std::string_view ACE_PREFIX = "xn--";

// The full stops that UTS #46 reads as label separators.
constexpr std::string_view IDEOGRAPHIC_FULL_STOP = "\xE3\x80\x82";       // U+3002
constexpr std::string_view FULLWIDTH_FULL_STOP = "\xEF\xBC\x8E";         // U+FF0E
constexpr std::string_view HALFWIDTH_IDEOGRAPHIC_STOP = "\xEF\xBD\xA1";  // U+FF61

constexpr char32_t ZERO_WIDTH_NON_JOINER = 0x200C;
constexpr char32_t ZERO_WIDTH_JOINER = 0x200D;

// Punycode parameters (RFC 3492).
constexpr uint32_t PC_BASE = 36;
constexpr uint32_t PC_TMIN = 1;
constexpr uint32_t PC_TMAX = 26;
constexpr uint32_t PC_SKEW = 38;
constexpr uint32_t PC_DAMP = 700;
constexpr uint32_t PC_INITIAL_BIAS = 72;
constexpr uint32_t PC_INITIAL_N = 0x80;
constexpr uint32_t PC_MAX = 0xFFFFFFFF;

uint32_t adapt(uint32_t delta, uint32_t num_points, bool first_time) {
    delta = first_time ? delta / PC_DAMP : delta / 2;
    delta += delta / num_points;
    uint32_t k = 0;
    while (delta > ((PC_BASE - PC_TMIN) * PC_TMAX) / 2) {
        delta /= PC_BASE - PC_TMIN;
        k += PC_BASE;
    }
    return k + (PC_BASE - PC_TMIN + 1) * delta / (delta + PC_SKEW);
}

char encode_digit(uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

int decode_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0' + 26;
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= 'A' && c <= 'Z') return c - 'A';
    return -1;
}

uint32_t threshold(uint32_t k, uint32_t bias) {
    if (k <= bias) return PC_TMIN;
    if (k >= bias + PC_TMAX) return PC_TMAX;
    return k - bias;
}

std::optional<std::string> punycode_encode(const std::u32string& input) {
    std::string out;
    for (char32_t c : input) {
        if (c < 0x80) out += static_cast<char>(c);
    }
    const auto basic = static_cast<uint32_t>(out.size());
    uint32_t handled = basic;
    if (basic > 0) out += '-';
    uint32_t n = PC_INITIAL_N;
    uint32_t delta = 0;
    uint32_t bias = PC_INITIAL_BIAS;
    while (handled < input.size()) {
        uint32_t m = PC_MAX;
        for (char32_t c : input) {
            if (c >= n && c < m) m = c;
        }
        if (m - n > (PC_MAX - delta) / (handled + 1)) return std::nullopt;
        delta += (m - n) * (handled + 1);
        n = m;
        for (char32_t c : input) {
            if (c < n && ++delta == 0) return std::nullopt;
            if (c == n) {
                uint32_t q = delta;
                for (uint32_t k = PC_BASE;; k += PC_BASE) {
                    const uint32_t t = threshold(k, bias);
                    if (q < t) break;
                    out += encode_digit(t + (q - t) % (PC_BASE - t));
                    q = (q - t) / (PC_BASE - t);
                }
                out += encode_digit(q);
                bias = adapt(delta, handled + 1, handled == basic);
                delta = 0;
                ++handled;
            }
        }
        ++delta;
        ++n;
    }
    return out;
}

std::optional<std::u32string> punycode_decode(std::string_view input) {
    std::u32string out;
    std::size_t b = input.rfind('-');
    if (b == std::string_view::npos) b = 0;
    for (std::size_t j = 0; j < b; ++j) {
        if (static_cast<unsigned char>(input[j]) >= 0x80) return std::nullopt;
        out += static_cast<char32_t>(input[j]);
    }
    uint32_t n = PC_INITIAL_N;
    uint32_t i = 0;
    uint32_t bias = PC_INITIAL_BIAS;
    for (std::size_t in = b > 0 ? b + 1 : 0; in < input.size();) {
        const uint32_t old_i = i;
        uint32_t w = 1;
        for (uint32_t k = PC_BASE;; k += PC_BASE) {
            if (in >= input.size()) return std::nullopt;
            const int digit = decode_digit(input[in++]);
            if (digit < 0) return std::nullopt;
            const auto d = static_cast<uint32_t>(digit);
            if (d > (PC_MAX - i) / w) return std::nullopt;
            i += d * w;
            const uint32_t t = threshold(k, bias);
            if (d < t) break;
            if (w > PC_MAX / (PC_BASE - t)) return std::nullopt;
            w *= PC_BASE - t;
        }
        const auto len = static_cast<uint32_t>(out.size() + 1);
        bias = adapt(i - old_i, len, old_i == 0);
        if (i / len > PC_MAX - n) return std::nullopt;
        n += i / len;
        i %= len;
        if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(i), static_cast<char32_t>(n));
        ++i;
    }
    return out;
}

// The input is valid UTF-8 (the host parser has replaced anything else).
std::u32string to_code_points(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        char32_t cp = 0;
        std::size_t len = 1;
        if (b0 < 0x80) {
            cp = b0;
        } else if (b0 < 0xE0) {
            cp = b0 & 0x1F;
            len = 2;
        } else if (b0 < 0xF0) {
            cp = b0 & 0x0F;
            len = 3;
        } else {
            cp = b0 & 0x07;
            len = 4;
        }
        for (std::size_t k = 1; k < len && i + k < s.size(); ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        }
        out += cp;
        i += len;
    }
    return out;
}

bool is_ascii(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

std::string ascii_lowercase(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool starts_with_ace(std::string_view label) {
    return label.size() >= ACE_PREFIX.size() && ascii_lower(label[0]) == 'x' &&
           ascii_lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-';
}

// Right-to-left scripts and the joiners: the second check below does not run
// the Bidi and ContextJ rules, so such labels keep libidn2's refusal.
bool needs_rules_not_rechecked(const std::u32string& label) {
    for (char32_t c : label) {
        if (c == ZERO_WIDTH_NON_JOINER || c == ZERO_WIDTH_JOINER) return true;
        if ((c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) ||
            (c >= 0xFE70 && c <= 0xFEFF) || (c >= 0x10800 && c <= 0x10FFF) ||
            (c >= 0x1E800 && c <= 0x1EFFF)) {
            return true;
        }
    }
    return false;
}

bool libidn2_accepts(const std::string& label, int flags, std::string* out) {
    char* result = nullptr;
    const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(label.c_str()),
                                  reinterpret_cast<uint8_t**>(&result), flags);
    const bool ok = rc == IDN2_OK && result != nullptr;
    if (ok && out != nullptr) *out = result;
    idn2_free(result);
    return ok;
}

int libidn2_code(const std::string& label, std::string* out) {
    char* result = nullptr;
    const int rc =
        idn2_lookup_u8(reinterpret_cast<const uint8_t*>(label.c_str()),
                       reinterpret_cast<uint8_t**>(&result), IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc == IDN2_OK && result != nullptr) *out = result;
    idn2_free(result);
    return rc == IDN2_OK && result == nullptr ? IDN2_MALLOC : rc;
}

bool refused_only_for_idna2008_rules(int rc) {
    return rc == IDN2_DISALLOWED || rc == IDN2_2HYPHEN || rc == IDN2_HYPHEN_STARTEND;
}

// The UTS #46 validity of a lower-case label that needs no mapping, checked
// through libidn2's A-label path. Hyphens are not a fault for web addresses,
// so those libidn2 would object to are replaced by a letter for the check.
bool valid_without_mapping(std::u32string label) {
    if (label.empty() || needs_rules_not_rechecked(label)) return false;
    bool all_ascii = true;
    for (char32_t c : label) all_ascii = all_ascii && c < 0x80;
    if (all_ascii) return false;
    if (label.size() >= 4 && label[0] == 'x' && label[1] == 'n' && label[2] == '-' &&
        label[3] == '-') {
        return false;
    }
    constexpr char32_t STAND_IN = 'a';
    if (label.front() == '-') label.front() = STAND_IN;
    if (label.back() == '-') label.back() = STAND_IN;
    if (label.size() >= 4 && label[2] == '-' && label[3] == '-') label[2] = label[3] = STAND_IN;
    const auto encoded = punycode_encode(label);
    if (!encoded) return false;
    return libidn2_accepts(std::string(ACE_PREFIX) + *encoded,
                           IDN2_NONTRANSITIONAL | IDN2_NO_ALABEL_ROUNDTRIP, nullptr);
}

std::optional<std::string> ace_label_to_ascii(std::string_view label) {
    const std::string lower = ascii_lowercase(label);
    const auto decoded = punycode_decode(std::string_view(lower).substr(ACE_PREFIX.size()));
    if (!decoded || decoded->empty()) return std::nullopt;
    std::string ignored;
    const int rc = libidn2_code(lower, &ignored);
    if (rc == IDN2_OK) return lower;
    if (refused_only_for_idna2008_rules(rc) && valid_without_mapping(*decoded)) return lower;
    return std::nullopt;
}

// UTS #46 mapping of a label one code point at a time, through libidn2;
// a code point libidn2 refuses on its own stays as it is, for the validity
// check to judge. Empty when a code point maps to a full stop, which would
// need the label split anew.
std::optional<std::u32string> map_each_code_point(std::string_view label) {
    std::u32string mapped;
    for (char32_t c : to_code_points(label)) {
        if (c < 0x80) {
            mapped += static_cast<char32_t>(ascii_lower(static_cast<char>(c)));
            continue;
        }
        std::string one;
        if (c < 0x800) {
            one += static_cast<char>(0xC0 | (c >> 6));
        } else if (c < 0x10000) {
            one += static_cast<char>(0xE0 | (c >> 12));
            one += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        } else {
            one += static_cast<char>(0xF0 | (c >> 18));
            one += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            one += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        }
        one += static_cast<char>(0x80 | (c & 0x3F));
        std::string result;
        if (libidn2_code(one, &result) != IDN2_OK) {
            mapped += c;
            continue;
        }
        if (result.find('.') != std::string::npos) return std::nullopt;
        if (starts_with_ace(result)) {
            const auto decoded =
                punycode_decode(std::string_view(result).substr(ACE_PREFIX.size()));
            if (!decoded) return std::nullopt;
            mapped += *decoded;
        } else {
            for (char r : result) mapped += static_cast<char32_t>(static_cast<unsigned char>(r));
        }
    }
    return mapped;
}

// Whether every A-label of a result is accepted when the result is read
// again, so that a host written out always parses to itself.
bool reads_back(std::string_view ascii) {
    std::size_t start = 0;
    while (start <= ascii.size()) {
        std::size_t end = ascii.find('.', start);
        if (end == std::string_view::npos) end = ascii.size();
        const std::string_view label = ascii.substr(start, end - start);
        if (starts_with_ace(label) && !ace_label_to_ascii(label)) return false;
        start = end + 1;
    }
    return true;
}

std::optional<std::string> unicode_label_to_ascii(std::string_view label) {
    const std::string text(label);
    std::string result;
    const int rc = libidn2_code(text, &result);
    if (rc == IDN2_OK) {
        if (!reads_back(result)) return std::nullopt;
        return result;
    }
    if (!refused_only_for_idna2008_rules(rc)) return std::nullopt;
    const auto mapped = map_each_code_point(label);
    if (!mapped || !valid_without_mapping(*mapped)) return std::nullopt;
    const auto encoded = punycode_encode(*mapped);
    if (!encoded) return std::nullopt;
    result = std::string(ACE_PREFIX) + *encoded;
    if (!reads_back(result)) return std::nullopt;
    return result;
}

// Splits at "." and the three other full stops, answering the labels.
std::vector<std::string_view> split_labels(std::string_view domain) {
    std::vector<std::string_view> labels;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < domain.size()) {
        std::size_t sep = 0;
        if (domain[i] == '.') {
            sep = 1;
        } else {
            const std::string_view rest = domain.substr(i);
            if (rest.starts_with(IDEOGRAPHIC_FULL_STOP) || rest.starts_with(FULLWIDTH_FULL_STOP) ||
                rest.starts_with(HALFWIDTH_IDEOGRAPHIC_STOP)) {
                sep = 3;
            }
        }
        if (sep != 0) {
            labels.push_back(domain.substr(start, i - start));
            i += sep;
            start = i;
        } else {
            ++i;
        }
    }
    labels.push_back(domain.substr(start));
    return labels;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
    if (domain.find('\0') != std::string_view::npos) return std::nullopt;
    std::string result;
    result.reserve(domain.size());
    if (is_ascii(domain)) {
        // The common case: an ASCII domain without A-labels is only
        // lower-cased.
        bool has_ace = false;
        for (std::size_t start = 0; start < domain.size() && !has_ace;) {
            has_ace = starts_with_ace(domain.substr(start));
            const std::size_t dot = domain.find('.', start);
            if (dot == std::string_view::npos) break;
            start = dot + 1;
        }
        if (!has_ace) result = ascii_lowercase(domain);
    }
    if (result.empty()) {
        bool first = true;
        for (std::string_view label : split_labels(domain)) {
            if (!first) result += '.';
            first = false;
            if (label.empty()) continue;
            std::optional<std::string> ascii;
            if (!is_ascii(label)) {
                ascii = unicode_label_to_ascii(label);
            } else if (starts_with_ace(label)) {
                ascii = ace_label_to_ascii(label);
            } else {
                ascii = ascii_lowercase(label);
            }
            if (!ascii) return std::nullopt;
            result += *ascii;
        }
    }
    // A domain that maps to nothing is refused; so is one that maps to
    // characters a host may not hold.
    if (result.empty()) return std::nullopt;
    for (char c : result) {
        if (is_forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
    }
    return result;
}

}  // namespace url::detail
