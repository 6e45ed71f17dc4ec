#include "src/base/download_names.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "src/base/random.h"
#include "src/url/url.h"

namespace base::download_names {

namespace {

constexpr std::string_view REPLACED = "<>:\"/\\|?*";
constexpr char REPLACEMENT = '_';
constexpr size_t RANDOM_BYTES = 4;
// The most bytes one character takes in UTF-8.
constexpr size_t CHARACTER_MAX_BYTES = 4;

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The code point that starts at i of well-formed UTF-8, and its length.
char32_t decode_at(std::string_view s, size_t i, size_t* length) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        *length = 1;
        return b0;
    }
    const size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    char32_t c = b0 & (0x7F >> n);
    for (size_t k = 1; k < n && i + k < s.size(); ++k) {
        c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    *length = n;
    return c;
}

bool only_white_space(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        size_t length = 1;
        if (!is_white_space(decode_at(s, i, &length))) return false;
        i += length;
    }
    return true;
}

// At most max bytes of well-formed UTF-8, never half a character.
std::string_view cut_utf8(std::string_view s, size_t max) {
    if (s.size() <= max) return s;
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

// stem + suffix + extension, the stem (and where even that is not enough,
// the extension) cut so that the whole fits one file name.
std::string fitted(std::string_view stem, std::string_view suffix, std::string_view extension) {
    if (stem.size() + suffix.size() + extension.size() <= NAME_MAX_BYTES) {
        return std::string(stem) + std::string(suffix) + std::string(extension);
    }
    // Keep at least one character of the stem, so the name never starts
    // with the extension's point.
    if (suffix.size() + extension.size() + CHARACTER_MAX_BYTES > NAME_MAX_BYTES) {
        extension = cut_utf8(extension, NAME_MAX_BYTES - suffix.size() - CHARACTER_MAX_BYTES);
    }
    stem = cut_utf8(stem, NAME_MAX_BYTES - suffix.size() - extension.size());
    return std::string(stem) + std::string(suffix) + std::string(extension);
}

// Whether anything, a dangling symbolic link included, occupies the path.
bool occupied(const std::filesystem::path& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) return true;
    // A name the file system cannot look up is no free name either.
    return errno != ENOENT;
}

}  // namespace

std::string clean_name(std::string_view raw) {
    if (!url::is_valid_utf8(raw)) return std::string(FALLBACK_NAME);
    const size_t separator = raw.find_last_of("/\\");
    const std::string_view piece =
        separator == std::string_view::npos ? raw : raw.substr(separator + 1);
    std::string name;
    name.reserve(piece.size());
    for (char c : piece) {
        const bool replaced =
            static_cast<unsigned char>(c) < 0x20 || REPLACED.find(c) != std::string_view::npos;
        name += replaced ? REPLACEMENT : c;
    }
    // "." and ".." would name the folder itself or its parent.
    if (name.empty() || name == "." || name == ".." || only_white_space(name)) {
        return std::string(FALLBACK_NAME);
    }
    return name;
}

NameParts split_name(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {name, {}};
    return {name.substr(0, dot), name.substr(dot)};
}

std::filesystem::path free_destination(
    const std::filesystem::path& folder, std::string_view name,
    const std::function<bool(const std::filesystem::path&)>& taken_elsewhere) {
    const auto [stem, extension] = split_name(name);
    auto is_free = [&](const std::filesystem::path& candidate) {
        return !occupied(candidate) && !(taken_elsewhere && taken_elsewhere(candidate));
    };
    std::filesystem::path candidate = folder / fitted(stem, "", extension);
    if (is_free(candidate)) return candidate;
    for (int i = 1; i <= NAME_TRIES; ++i) {
        candidate = folder / fitted(stem, " (" + std::to_string(i) + ")", extension);
        if (is_free(candidate)) return candidate;
    }
    for (int i = 0; i < RANDOM_TRIES; ++i) {
        // Without random bytes there is no name to try; the last one is answered.
        const auto part = random_hex(RANDOM_BYTES);
        if (!part) break;
        candidate = folder / fitted(stem, " (" + part.value + ")", extension);
        if (is_free(candidate)) return candidate;
    }
    return candidate;
}

}  // namespace base::download_names
