// Hosts: domains (through IDNA), IPv4 in all its historical spellings, IPv6,
// and the opaque hosts of non-special schemes. Each answer is the host's
// serialization, which is all the rest of the module needs.
#include "src/url/url_internal.h"

#include <array>
#include <cstdint>
#include <charconv>
#include <cstdlib>
#include <string>

namespace url::detail {
namespace {

// Large enough to tell "too big for IPv4" from any value that fits, small
// enough never to overflow while digits are added.
constexpr uint64_t IPV4_NUMBER_CAP = uint64_t{1} << 40;

// The IPv4 number parser: decimal, "0x" hexadecimal or "0" octal.
std::optional<uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) return std::nullopt;
    // The prefix picks the radix: "0x1F" reads as hex 31, "017" as octal 15 and "17" as decimal. A
    // lone "0" is too short to lose a prefix and parses as decimal 0.
    int radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    // A bare "0x" leaves nothing and counts as 0.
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
        // Past the cap the value stops growing, but the remaining characters are still checked.
        // The value stays above any 32-bit number, so parse_ipv4 refuses it, and at most cap times
        // 16 plus 15 it cannot overflow 64 bits.
        if (value < IPV4_NUMBER_CAP)
            value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit);
    }
    return value;
}

// Judges only the last label, after one trailing dot is dropped: "a.b.0x1f." ends in a number,
// while "example.com" and "a.0xz" do not.
bool ends_in_a_number(std::string_view input) {
    if (input.empty()) return false;
    if (input.back() == '.') input.remove_suffix(1);
    const std::size_t dot = input.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
    // Every number starts with a digit ("0x" and "0" included); most domains
    // end in a name.
    if (last.empty() || !is_ascii_digit(last[0])) return false;
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_ascii_digit(c);
    // All digits decides even when the number would be refused, as with "a.09", so parse_ipv4
    // later fails such a host instead of letting it pass as a domain.
    return all_digits || parse_ipv4_number(last).has_value();
}

void append_decimal(std::string& out, unsigned value) {
    char digits[10];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    (void)ec;  // ten digits hold any unsigned 32-bit value
    out.append(digits, end);
}

void append_ipv4(std::string& out, uint32_t address) {
    for (int i = 3; i >= 0; --i) {
        append_decimal(out, (address >> (8 * i)) & 0xFF);
        if (i != 0) out += '.';
    }
}

constexpr std::size_t IPV4_PARTS_MAX = 4;

std::optional<uint32_t> parse_ipv4(std::string_view input) {
    // A single trailing dot is allowed and ends nothing.
    if (input.size() > 1 && input.back() == '.') input.remove_suffix(1);
    // Up to four dot-separated numbers are read. A fifth part fails the count check at the top of
    // the loop before it is parsed, and an empty part, as in "1..2", fails in parse_ipv4_number.
    uint64_t numbers[IPV4_PARTS_MAX];
    std::size_t count = 0;
    for (std::size_t start = 0;;) {
        const std::size_t dot = input.find('.', start);
        if (count == IPV4_PARTS_MAX) return std::nullopt;
        // When no dot is left, dot - start is huge and substr takes the rest.
        const auto n = parse_ipv4_number(input.substr(start, dot - start));
        if (!n) return std::nullopt;
        numbers[count++] = *n;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // Every number but the last must be a single octet.
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    const uint64_t limit = uint64_t{1} << (8 * (5 - count));
    if (numbers[count - 1] >= limit) return std::nullopt;
    uint64_t ipv4 = numbers[count - 1];
    for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<uint32_t>(ipv4);
}

using Ipv6 = std::array<uint16_t, 8>;

std::optional<Ipv6> parse_ipv6(std::string_view input) {
    Ipv6 address{};
    // piece_index is the next 16-bit piece to write. compress, when not -1, is the piece where
    // "::" stood, and the pieces written after it are moved to the end once parsing is done.
    int piece_index = 0;
    int compress = -1;
    std::size_t p = 0;
    // at() yields -1 past the end, so every lookahead stops there without a separate bounds check.
    const auto at = [&](std::size_t i) -> int {
        return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
    };
    // A leading colon must be "::"; it leaves piece 0 as compressed and starts writing at piece 1.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        ++piece_index;
        compress = piece_index;
    }
    while (at(p) != -1) {
        if (piece_index == 8) return std::nullopt;
        // A colon here follows the one already consumed after a piece, so it is the second of
        // "::"; only one such pair is allowed.
        if (at(p) == ':') {
            if (compress != -1) return std::nullopt;
            ++p;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        // At most four hex digits are read; a fifth is neither ':' nor '.' nor the end, and fails
        // below.
        while (length < 4 && at(p) != -1 && is_ascii_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
            ++p;
            ++length;
        }
        // A dot means the digits just read begin an embedded IPv4 address: the pointer steps back
        // over them and they are reread as decimal.
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            p -= static_cast<std::size_t>(length);
            // The IPv4 tail fills two pieces, so it must start at piece 6 or earlier.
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
                    // A number may not start with 0 and continue, so "01" fails, and each number
                    // is at most 255.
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
            // Exactly four numbers are needed, and the tail ends the address.
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single colon may not end the address.
            if (at(p) == -1) return std::nullopt;
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        address[static_cast<std::size_t>(piece_index)] = static_cast<uint16_t>(value);
        ++piece_index;
    }
    // For "1::2", the 1 lands in piece 0, the second colon sets compress to 2, and the 2 lands in
    // piece 2. One swap moves it to piece 7, giving 1:0:0:0:0:0:0:2.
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

void append_ipv6(std::string& out, const Ipv6& address) {
    // The first longest run of two or more zero pieces is written as "::".
    int compress = -1;
    // best_len starts at 1, so a lone zero piece is never compressed, and the strict comparison
    // keeps the first of equal runs.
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
    out += '[';
    // After the "::", the zero pieces of the run are skipped until the first nonzero one.
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && address[static_cast<std::size_t>(i)] == 0) continue;
        ignore0 = false;
        if (compress == i) {
            // At piece 0 both colons are written here; elsewhere the previous piece's trailing
            // colon supplies the first. So [1,0,0,0,0,0,0,2] gives "[1::2]" and [0,0,0,0,0,0,0,1]
            // gives "[::1]".
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        const unsigned v = address[static_cast<std::size_t>(i)];
        bool started = false;
        // Leading zero nibbles are dropped but the last nibble is always written, so a zero piece
        // reads "0".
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
}

// Opaque hosts are neither lowercased nor passed through IDNA; a single forbidden host byte
// refuses the whole host.
bool append_opaque_host(std::string& out, std::string_view input) {
    for (char c : input) {
        if (is_forbidden_host(static_cast<unsigned char>(c))) return false;
    }
    percent_encode_append(out, input, EncodeSet::c0_control);
    return true;
}

}  // namespace

bool append_host(std::string& out, std::string_view input, bool not_special) {
    // A bracketed host is parsed as IPv6 whatever the scheme. "[" alone fails because its last
    // byte is not "]", and "[]" fails because no pieces are given.
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return false;
        const auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
        if (!v6) return false;
        append_ipv6(out, *v6);
        return true;
    }
    if (not_special) return append_opaque_host(out, input);
    // start marks where this host's text begins in out, so the domain can be reread and replaced
    // by its IPv4 form.
    const std::size_t start = out.size();
    // The plain ASCII path is tried first; only when it refuses does the input go through
    // percent-decoding and IDNA.
    if (!append_plain_domain(out, input)) {
        if (input.find('%') == std::string_view::npos) {
            if (!append_domain_to_ascii(out, input)) return false;
        } else {
            // Percent-escapes are decoded before IDNA, and bytes that do not form UTF-8 go through
            // utf8_with_replacement before the domain is converted.
            std::string domain = percent_decode(input);
            if (!is_valid_utf8(domain)) domain = utf8_with_replacement(domain);
            if (!append_domain_to_ascii(out, domain)) return false;
        }
    }
    const std::string_view ascii_domain = std::string_view(out).substr(start);
    if (ends_in_a_number(ascii_domain)) {
        const auto v4 = parse_ipv4(ascii_domain);
        if (!v4) return false;
        out.resize(start);
        append_ipv4(out, *v4);
    }
    return true;
}

}  // namespace url::detail
