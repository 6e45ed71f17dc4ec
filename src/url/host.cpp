// Hosts: domains (through IDNA), IPv4 in all its historical spellings, IPv6,
// and the opaque hosts of non-special schemes. Each answer is the host's
// serialization, which is all the rest of the module needs.
#include "src/url/url_internal.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace url::detail {
namespace {

// Code points a host may never hold; a domain further refuses the C0
// controls, "%" and DEL.
constexpr std::string_view FORBIDDEN_HOST = std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17);
constexpr std::string_view FORBIDDEN_DOMAIN_EXTRA = "%\x7F";

struct ForbiddenTables {
    std::array<bool, 256> host{};
    std::array<bool, 256> domain{};
};

constexpr ForbiddenTables make_forbidden_tables() {
    ForbiddenTables t;
    for (char c : FORBIDDEN_HOST) t.host[static_cast<unsigned char>(c)] = true;
    t.domain = t.host;
    for (int c = 0; c < 0x20; ++c) t.domain[static_cast<std::size_t>(c)] = true;
    for (char c : FORBIDDEN_DOMAIN_EXTRA) t.domain[static_cast<unsigned char>(c)] = true;
    return t;
}

constexpr ForbiddenTables FORBIDDEN = make_forbidden_tables();

// Large enough to tell "too big for IPv4" from any value that fits, small
// enough never to overflow while digits are added.
constexpr uint64_t IPV4_NUMBER_CAP = uint64_t{1} << 40;

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

// The IPv4 number parser: decimal, "0x" hexadecimal or "0" octal.
std::optional<uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) return std::nullopt;
    int radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    if (input.empty()) return 0;
    uint64_t value = 0;
    for (char c : input) {
        int digit = -1;
        if (radix == 16) {
            digit = hex_value(c);
        } else if (c >= '0' && c < '0' + radix) {
            digit = c - '0';
        }
        if (digit < 0) return std::nullopt;
        if (value < IPV4_NUMBER_CAP)
            value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit);
    }
    return value;
}

bool ends_in_a_number(std::string_view input) {
    if (input.empty()) return false;
    if (input.back() == '.') input.remove_suffix(1);
    const std::size_t dot = input.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
    if (!last.empty()) {
        bool all_digits = true;
        for (char c : last) all_digits = all_digits && is_ascii_digit(c);
        if (all_digits) return true;
    }
    return parse_ipv4_number(last).has_value();
}

std::string serialize_ipv4(uint32_t address) {
    std::string out;
    for (int i = 3; i >= 0; --i) {
        out += std::to_string((address >> (8 * i)) & 0xFF);
        if (i != 0) out += '.';
    }
    return out;
}

std::optional<uint32_t> parse_ipv4(std::string_view input) {
    std::vector<std::string_view> parts = split_dots(input);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<uint64_t> numbers;
    for (std::string_view part : parts) {
        const auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    const uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        ipv4 += numbers[i] << (8 * (3 - i));
    }
    return static_cast<uint32_t>(ipv4);
}

using Ipv6 = std::array<uint16_t, 8>;

std::optional<Ipv6> parse_ipv6(std::string_view input) {
    Ipv6 address{};
    int piece_index = 0;
    int compress = -1;
    std::size_t p = 0;
    const auto at = [&](std::size_t i) -> int {
        return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
    };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        ++piece_index;
        compress = piece_index;
    }
    while (at(p) != -1) {
        if (piece_index == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress != -1) return std::nullopt;
            ++p;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && at(p) != -1 && is_ascii_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            p -= static_cast<std::size_t>(length);
            if (piece_index > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (at(p) == -1 || !is_ascii_digit(at(p))) return std::nullopt;
                while (at(p) != -1 && is_ascii_digit(at(p))) {
                    const int number = at(p) - '0';
                    if (ipv4_piece == -1) {
                        ipv4_piece = number;
                    } else if (ipv4_piece == 0) {
                        return std::nullopt;
                    } else {
                        ipv4_piece = ipv4_piece * 10 + number;
                    }
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                address[static_cast<std::size_t>(piece_index)] = static_cast<uint16_t>(
                    address[static_cast<std::size_t>(piece_index)] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (at(p) == -1) return std::nullopt;
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        address[static_cast<std::size_t>(piece_index)] = static_cast<uint16_t>(value);
        ++piece_index;
    }
    if (compress != -1) {
        int swaps = piece_index - compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[static_cast<std::size_t>(piece_index)],
                      address[static_cast<std::size_t>(compress + swaps - 1)]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const Ipv6& address) {
    // The first longest run of two or more zero pieces is written as "::".
    int compress = -1;
    int best_len = 1;
    for (int i = 0; i < 8;) {
        if (address[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
        if (j - i > best_len) {
            best_len = j - i;
            compress = i;
        }
        i = j;
    }
    static constexpr char HEX_LOWER[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && address[static_cast<std::size_t>(i)] == 0) continue;
        ignore0 = false;
        if (compress == i) {
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        const unsigned v = address[static_cast<std::size_t>(i)];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned nibble = (v >> shift) & 0xF;
            if (nibble != 0 || started || shift == 0) {
                out += HEX_LOWER[nibble];
                started = true;
            }
        }
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

std::optional<std::string> parse_opaque_host(std::string_view input) {
    for (char c : input) {
        if (is_forbidden_host(static_cast<unsigned char>(c))) return std::nullopt;
    }
    std::string out;
    percent_encode_append(out, input, EncodeSet::c0_control);
    return out;
}

}  // namespace

bool is_forbidden_host(unsigned char c) { return FORBIDDEN.host[c]; }
bool is_forbidden_domain(unsigned char c) { return FORBIDDEN.domain[c]; }

std::optional<std::string> parse_host(std::string_view input, bool not_special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return std::nullopt;
        const auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
        if (!v6) return std::nullopt;
        return serialize_ipv6(*v6);
    }
    if (not_special) return parse_opaque_host(input);
    std::string domain =
        input.find('%') == std::string_view::npos ? std::string(input) : percent_decode(input);
    if (!is_valid_utf8(domain)) domain = utf8_with_replacement(domain);
    auto ascii_domain = domain_to_ascii(domain);
    if (!ascii_domain) return std::nullopt;
    if (ends_in_a_number(*ascii_domain)) {
        const auto v4 = parse_ipv4(*ascii_domain);
        if (!v4) return std::nullopt;
        return serialize_ipv4(*v4);
    }
    return ascii_domain;
}

}  // namespace url::detail
