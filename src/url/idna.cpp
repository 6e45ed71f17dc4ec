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

#include <array>
#include <cstdint>
#include <string>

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

// Code points of a short label, kept on the stack.
class ShortLabel {
public:
    static constexpr std::size_t CAPACITY = 63;  // the longest label DNS takes
    std::size_t size() const { return size_; }
    const char32_t* begin() const { return points_; }
    const char32_t* end() const { return points_ + size_; }
    bool insert(std::size_t at, char32_t c) {
        if (size_ == CAPACITY || at > size_) return false;
        for (std::size_t k = size_; k > at; --k) points_[k] = points_[k - 1];
        points_[at] = c;
        ++size_;
        return true;
    }

private:
    char32_t points_[CAPACITY];
    std::size_t size_ = 0;
};

bool insert_code_point(std::u32string& out, std::size_t at, char32_t c) {
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), c);
    return true;
}

bool insert_code_point(ShortLabel& out, std::size_t at, char32_t c) { return out.insert(at, c); }

// Decodes into a std::u32string, or into a ShortLabel that refuses what does
// not fit.
template <class CodePoints>
bool punycode_decode(std::string_view input, CodePoints& out) {
    std::size_t b = input.rfind('-');
    if (b == std::string_view::npos) b = 0;
    for (std::size_t j = 0; j < b; ++j) {
        if (static_cast<unsigned char>(input[j]) >= 0x80) return false;
        if (!insert_code_point(out, j, static_cast<char32_t>(input[j]))) return false;
    }
    uint32_t n = PC_INITIAL_N;
    uint32_t i = 0;
    uint32_t bias = PC_INITIAL_BIAS;
    for (std::size_t in = b > 0 ? b + 1 : 0; in < input.size();) {
        const uint32_t old_i = i;
        uint32_t w = 1;
        for (uint32_t k = PC_BASE;; k += PC_BASE) {
            if (in >= input.size()) return false;
            const int digit = decode_digit(input[in++]);
            if (digit < 0) return false;
            const auto d = static_cast<uint32_t>(digit);
            if (d > (PC_MAX - i) / w) return false;
            i += d * w;
            const uint32_t t = threshold(k, bias);
            if (d < t) break;
            if (w > PC_MAX / (PC_BASE - t)) return false;
            w *= PC_BASE - t;
        }
        const auto len = static_cast<uint32_t>(out.size() + 1);
        bias = adapt(i - old_i, len, old_i == 0);
        if (i / len > PC_MAX - n) return false;
        n += i / len;
        i %= len;
        if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return false;
        if (!insert_code_point(out, i, static_cast<char32_t>(n))) return false;
        ++i;
    }
    return true;
}

std::optional<std::u32string> punycode_decode(std::string_view input) {
    std::u32string out;
    if (!punycode_decode(input, out)) return std::nullopt;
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

// Lower-case letters of common scripts that are valid in a label as they
// are under both UTS #46 and IDNA2008: no mapping or normalization changes
// them, none is a combining mark, all read left to right, and no context
// rule governs them.
bool is_plain_letter(char32_t c) {
    return (c >= 0x00E0 && c <= 0x00FF && c != 0x00F7) ||  // Latin-1 letters
           (c >= 0x03AC && c <= 0x03CE && c != 0x03C2) ||  // Greek, final sigma aside
           (c >= 0x0430 && c <= 0x045F) ||                 // Cyrillic
           (c >= 0x3041 && c <= 0x3096) ||                 // Hiragana
           (c >= 0x30A1 && c <= 0x30FA) || c == 0x30FC ||  // Katakana
           (c >= 0x4E00 && c <= 0x9FA5) ||                 // CJK ideographs
           (c >= 0xAC00 && c <= 0xD7A3);                   // Hangul syllables
}

// An A-label (in lower case) that decodes to plain letters, ASCII letters
// and digits, with hyphens only where every rule allows them, is valid as it
// is written; that settles most A-labels with one decode on the stack. False
// means "not settled here", not "invalid".
bool is_plainly_valid_ace(std::string_view lower_label) {
    if (lower_label.size() > ShortLabel::CAPACITY) return false;
    ShortLabel decoded;
    if (!punycode_decode(lower_label.substr(ACE_PREFIX.size()), decoded)) return false;
    bool any_plain_letter = false;
    for (char32_t c : decoded) {
        if (c >= 0x80) {
            if (!is_plain_letter(c)) return false;
            any_plain_letter = true;
        } else if (!(c >= 'a' && c <= 'z') && !is_ascii_digit(static_cast<int>(c)) && c != '-') {
            return false;
        }
    }
    if (!any_plain_letter) return false;
    const char32_t* points = decoded.begin();
    const std::size_t size = decoded.size();
    if (points[0] == '-' || points[size - 1] == '-') return false;
    return !(size >= 4 && points[2] == '-' && points[3] == '-');
}

bool append_ace_label(std::string& out, std::string_view label) {
    const std::size_t start = out.size();
    for (char c : label) out += ascii_lower(c);
    const std::string_view lower = std::string_view(out).substr(start);
    if (is_plainly_valid_ace(lower)) return true;
    const std::string lower_copy(lower);
    const auto decoded = punycode_decode(std::string_view(lower_copy).substr(ACE_PREFIX.size()));
    if (!decoded || decoded->empty()) return false;
    std::string ignored;
    const int rc = libidn2_code(lower_copy, &ignored);
    if (rc == IDN2_OK) return true;
    return refused_only_for_idna2008_rules(rc) && valid_without_mapping(*decoded);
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
        std::string ignored;
        if (starts_with_ace(label) && !append_ace_label(ignored, label)) return false;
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

// The length of the label separator at the start of text: "." or one of the
// three other full stops; 0 when text starts with none.
std::size_t separator_length(std::string_view text) {
    if (text.front() == '.') return 1;
    if (text.starts_with(IDEOGRAPHIC_FULL_STOP) || text.starts_with(FULLWIDTH_FULL_STOP) ||
        text.starts_with(HALFWIDTH_IDEOGRAPHIC_STOP)) {
        return 3;
    }
    return 0;
}

bool append_label(std::string& out, std::string_view label) {
    if (label.empty()) return true;
    if (!is_ascii(label)) {
        const auto ascii = unicode_label_to_ascii(label);
        if (!ascii) return false;
        out += *ascii;
        return true;
    }
    if (starts_with_ace(label)) return append_ace_label(out, label);
    for (char c : label) out += ascii_lower(c);
    return true;
}

// Each byte of a plain domain in lower case; 0 for the bytes that make a
// domain not plain (non-ASCII, or forbidden in a domain).
constexpr std::array<char, 256> make_plain_domain_bytes() {
    std::array<char, 256> t{};
    for (int b = 1; b < 0x80; ++b) {
        if (!is_forbidden_domain(static_cast<unsigned char>(b)))
            t[static_cast<std::size_t>(b)] = ascii_lower(static_cast<char>(b));
    }
    return t;
}

constexpr std::array<char, 256> PLAIN_DOMAIN_BYTES = make_plain_domain_bytes();

}  // namespace

bool append_plain_domain(std::string& out, std::string_view domain) {
    if (domain.empty()) return false;
    const std::size_t start = out.size();
    out.append(domain);
    char* const text = out.data() + start;
    bool label_start = true;
    for (std::size_t i = 0; i < domain.size(); ++i) {
        const char c = PLAIN_DOMAIN_BYTES[static_cast<unsigned char>(text[i])];
        if (c == 0 || (label_start && c == 'x' && starts_with_ace(domain.substr(i)))) {
            out.resize(start);
            return false;
        }
        text[i] = c;
        label_start = c == '.';
    }
    return true;
}

bool append_domain_to_ascii(std::string& out, std::string_view domain) {
    if (append_plain_domain(out, domain)) return true;
    if (domain.find('\0') != std::string_view::npos) return false;
    const std::size_t start = out.size();
    std::size_t label_start = 0;
    for (std::size_t i = 0; i < domain.size();) {
        const std::size_t sep = separator_length(domain.substr(i));
        if (sep == 0) {
            ++i;
            continue;
        }
        if (!append_label(out, domain.substr(label_start, i - label_start))) return false;
        out += '.';
        i += sep;
        label_start = i;
    }
    if (!append_label(out, domain.substr(label_start))) return false;
    // A domain that maps to nothing is refused; so is one that maps to
    // characters a host may not hold.
    if (out.size() == start) return false;
    for (std::size_t i = start; i < out.size(); ++i) {
        if (is_forbidden_domain(static_cast<unsigned char>(out[i]))) return false;
    }
    return true;
}

}  // namespace url::detail
