// The name under which a download is saved: one harmless file name, free in
// its folder. The window shell proposes a destination with it and the
// application's download hook chooses one with it, so both follow one rule.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace base::download_names {

// The name of a file whose own name is unusable.
inline constexpr std::string_view FALLBACK_NAME = "파일";
// Numbered names tried after the plain one: " (1)" to " (999)".
inline constexpr int NAME_TRIES = 999;
// Names with a random part tried when every numbered name is taken.
inline constexpr int RANDOM_TRIES = 16;
// The longest file name, in bytes, that the file systems of this platform keep.
inline constexpr size_t FILE_NAME_MAX_BYTES = 255;
// The web engine writes a download under its name followed by this and
// renames it once the last byte is in: that name must fit as well.
inline constexpr std::string_view ENGINE_PARTIAL_SUFFIX = ".wkdownload";
// The longest name, in bytes, under which a download is saved.
inline constexpr size_t NAME_MAX_BYTES = FILE_NAME_MAX_BYTES - ENGINE_PARTIAL_SUFFIX.size();

// A name as it came (from a server or a proposed path) reduced to one
// harmless component: what follows its last '/' or '\', with <>:"/\|?* and
// every character below U+0020 replaced by '_'. A name that is empty, only
// white space, "." or "..", or not UTF-8 becomes FALLBACK_NAME. Other names
// keep every other character and are not trimmed.
std::string clean_name(std::string_view raw);

// The stem and the extension text ("." and the extension, or empty) of a
// name: split at its last '.' unless that is the first character.
struct NameParts {
    std::string_view stem;
    std::string_view extension;
};
NameParts split_name(std::string_view name);

// The folder joined with the first name that nothing occupies: the name
// itself, then "stem (1).ext" to "stem (999).ext", then names with a short
// random part ("stem (3f9a0c1d).ext"). Anything at a path counts, a dangling
// symbolic link included, so whatever is there is never written through or
// replaced. Names longer than NAME_MAX_BYTES are cut (the stem first, on a
// character boundary). When every try is taken the last one is answered;
// the web view refuses to replace it and the download fails.
// taken_elsewhere, when given, names paths that are spoken for although
// nothing is there yet (downloads under way).
std::filesystem::path free_destination(
    const std::filesystem::path& folder, std::string_view name,
    const std::function<bool(const std::filesystem::path&)>& taken_elsewhere = {});

}  // namespace base::download_names
