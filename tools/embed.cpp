// yelt_embed: turns a file of the source tree into C++ data at build time, so
// the program carries its placeholder page, its icon and its page script
// without reading anything from disk when it runs.
//
//   yelt_embed <mode> <input> <out.cpp> <out.h> <symbol>
//
// Modes:
//   raw     the file's bytes, also readable as text (std::string_view)
//   brotli  the file's bytes compressed with Brotli at quality 11
//   png     a 512 x 512 opaque PNG decoded to RGBA, rows top to bottom
//
// Every symbol lives in namespace yelt_embedded. The header declares
// <symbol> (the bytes, with one NUL after them) and <symbol>_size; raw mode
// adds <symbol>_text(), the binary modes <symbol>_bytes(), png mode
// <symbol>_width and <symbol>_height. Any failure removes both outputs and
// exits with status 1, which fails the build.

#include <brotli/encode.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int BROTLI_QUALITY = 11;
constexpr uint32_t ICON_SIDE = 512;
constexpr uint8_t OPAQUE = 255;
constexpr size_t BYTES_PER_LITERAL_LINE = 32;
constexpr std::string_view NAMESPACE = "yelt_embedded";

using Bytes = std::vector<uint8_t>;

enum class Mode { Raw, Brotli, Png };

struct Embedded {
    Bytes data;
    std::optional<std::pair<uint32_t, uint32_t>> size;  // png only
};

struct Failure {
    std::string message;
};

std::optional<Mode> parse_mode(std::string_view text) {
    if (text == "raw") return Mode::Raw;
    if (text == "brotli") return Mode::Brotli;
    if (text == "png") return Mode::Png;
    return std::nullopt;
}

// A symbol must be a plain C++ identifier outside the names reserved to the
// implementation, since it is pasted into generated code.
bool valid_symbol(std::string_view s) {
    if (s.empty()) return false;
    auto alpha = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!alpha(s[0])) return false;
    for (char c : s)
        if (!alpha(c) && !digit(c)) return false;
    if (s.size() >= 2 && s[0] == '_' && (s[1] == '_' || (s[1] >= 'A' && s[1] <= 'Z'))) return false;
    if (s.find("__") != std::string_view::npos) return false;
    return true;
}

std::optional<Bytes> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return data;
}

std::optional<Bytes> compress(const Bytes& input, Failure& failure) {
    Bytes out(BrotliEncoderMaxCompressedSize(input.size()));
    if (out.empty()) out.resize(64);  // the bound is 0 only when it overflows; tiny inputs never do
    size_t out_size = out.size();
    if (!BrotliEncoderCompress(BROTLI_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                               input.size(), input.data(), &out_size, out.data())) {
        failure.message = "Brotli compression failed";
        return std::nullopt;
    }
    out.resize(out_size);
    return out;
}

std::optional<Embedded> decode_png(const Bytes& input, Failure& failure) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, input.data(), input.size())) {
        failure.message = std::string("not a readable PNG: ") + image.message;
        return std::nullopt;
    }
    if (image.width != ICON_SIDE || image.height != ICON_SIDE) {
        failure.message = "the icon must be " + std::to_string(ICON_SIDE) + " x " +
                          std::to_string(ICON_SIDE) + " pixels, this one is " +
                          std::to_string(image.width) + " x " + std::to_string(image.height);
        png_image_free(&image);
        return std::nullopt;
    }
    image.format = PNG_FORMAT_RGBA;
    Bytes rgba(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
        failure.message = std::string("PNG decoding failed: ") + image.message;
        png_image_free(&image);
        return std::nullopt;
    }
    for (size_t i = 3; i < rgba.size(); i += 4) {
        if (rgba[i] != OPAQUE) {
            const size_t pixel = i / 4;
            failure.message =
                "the icon must be fully opaque; pixel (" + std::to_string(pixel % ICON_SIDE) +
                ", " + std::to_string(pixel / ICON_SIDE) + ") has alpha " + std::to_string(rgba[i]);
            return std::nullopt;
        }
    }
    return Embedded{std::move(rgba), std::make_pair(image.width, image.height)};
}

// Octal escapes never swallow a following character (at most three digits),
// so every byte can be written the same way and the literal stays exact.
void write_literal(std::ostream& out, const Bytes& data) {
    static constexpr char DIGITS[] = "01234567";
    if (data.empty()) {
        out << "    \"\"";
        return;
    }
    for (size_t i = 0; i < data.size(); i += BYTES_PER_LITERAL_LINE) {
        out << "    \"";
        const size_t end = std::min(data.size(), i + BYTES_PER_LITERAL_LINE);
        for (size_t j = i; j < end; ++j) {
            const uint8_t b = data[j];
            out << '\\' << DIGITS[(b >> 6) & 7] << DIGITS[(b >> 3) & 7] << DIGITS[b & 7];
        }
        out << "\"";
        if (end < data.size()) out << "\n";
    }
}

std::string header_text(Mode mode, const Embedded& e, const std::string& symbol,
                        const std::string& input_name) {
    std::ostringstream h;
    const char* element = mode == Mode::Raw ? "char" : "unsigned char";
    h << "// Generated by yelt_embed from " << input_name << "; do not edit.\n"
      << "#pragma once\n\n#include <cstddef>\n#include <cstdint>\n";
    h << (mode == Mode::Raw ? "#include <string_view>\n" : "#include <span>\n");
    h << "\nnamespace " << NAMESPACE << " {\n\n";
    h << "inline constexpr std::size_t " << symbol << "_size = " << e.data.size() << ";\n";
    h << "// " << symbol << "_size bytes followed by one NUL.\n";
    h << "extern const " << element << " " << symbol << "[" << symbol << "_size + 1];\n";
    if (mode == Mode::Raw) {
        h << "inline std::string_view " << symbol << "_text() { return {" << symbol << ", "
          << symbol << "_size}; }\n";
    } else {
        h << "inline std::span<const std::uint8_t> " << symbol << "_bytes() { return {" << symbol
          << ", " << symbol << "_size}; }\n";
    }
    if (e.size) {
        h << "inline constexpr std::uint32_t " << symbol << "_width = " << e.size->first << ";\n";
        h << "inline constexpr std::uint32_t " << symbol << "_height = " << e.size->second << ";\n";
    }
    h << "\n}  // namespace " << NAMESPACE << "\n";
    return h.str();
}

std::string source_text(Mode mode, const Embedded& e, const std::string& symbol,
                        const std::string& header_name, const std::string& input_name) {
    std::ostringstream s;
    const char* element = mode == Mode::Raw ? "char" : "unsigned char";
    s << "// Generated by yelt_embed from " << input_name << "; do not edit.\n"
      << "#include \"" << header_name << "\"\n\n"
      << "namespace " << NAMESPACE << " {\n\n"
      << "extern const " << element << " " << symbol << "[" << symbol << "_size + 1] =\n";
    write_literal(s, e.data);
    s << ";\n\n}  // namespace " << NAMESPACE << "\n";
    return s.str();
}

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    return !out.fail();
}

int fail(const std::string& message, const std::string& out_cpp = {},
         const std::string& out_h = {}) {
    std::error_code ignored;  // a missing partial output is what we want anyway
    if (!out_cpp.empty()) std::filesystem::remove(out_cpp, ignored);
    if (!out_h.empty()) std::filesystem::remove(out_h, ignored);
    std::fprintf(stderr, "yelt_embed: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6)
        return fail("usage: yelt_embed <raw|brotli|png> <input> <out.cpp> <out.h> <symbol>");
    const auto mode = parse_mode(argv[1]);
    const std::string input = argv[2], out_cpp = argv[3], out_h = argv[4], symbol = argv[5];
    if (!mode) return fail("unknown mode \"" + std::string(argv[1]) + "\" (raw, brotli or png)");
    if (!valid_symbol(symbol)) return fail("\"" + symbol + "\" is not a usable C++ identifier");

    const auto bytes = read_file(input);
    if (!bytes) return fail("cannot read " + input, out_cpp, out_h);

    Failure failure;
    std::optional<Embedded> embedded;
    switch (*mode) {
        case Mode::Raw:
            embedded = Embedded{*bytes, std::nullopt};
            break;
        case Mode::Brotli:
            if (auto c = compress(*bytes, failure))
                embedded = Embedded{std::move(*c), std::nullopt};
            break;
        case Mode::Png:
            embedded = decode_png(*bytes, failure);
            break;
    }
    if (!embedded) return fail(input + ": " + failure.message, out_cpp, out_h);

    const std::string input_name = std::filesystem::path(input).filename().string();
    const std::string header_name = std::filesystem::path(out_h).filename().string();
    if (!write_file(out_h, header_text(*mode, *embedded, symbol, input_name)) ||
        !write_file(out_cpp, source_text(*mode, *embedded, symbol, header_name, input_name)))
        return fail("cannot write " + out_cpp + " / " + out_h, out_cpp, out_h);
    return 0;
}
