// The build-time generator yelt_embed: raw data arrives byte for byte, and an
// icon that is not a 512 x 512 opaque picture stops the build with a reason.

#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "context_embed_raw_icon.h"
#include "context_embed_raw_page.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;

// Reads a whole file as bytes. A missing or unreadable file gives an empty string, because the
// failed stream yields an empty range.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets a fresh temporary folder. dir_ is declared after temp_, so it is initialised from
// a folder that already exists.
class EmbedTool : public ::testing::Test {
protected:
    // Writes a PNG whose every pixel is `rgba`, except one pixel with `odd_alpha`.
    fs::path png(const std::string& name, uint32_t w, uint32_t h, uint8_t odd_alpha = 255) {
        // size_t{w} widens before the multiplication, so the byte count is computed in size_t and
        // not in uint32_t.
        std::vector<uint8_t> pixels(size_t{w} * h * 4);
        for (size_t i = 0; i < pixels.size(); i += 4) {
            // Red follows the pixel index mod 251, so the picture has many colours and is not one
            // flat square.
            pixels[i] = static_cast<uint8_t>(i / 4 % 251);
            pixels[i + 1] = 80;
            pixels[i + 2] = 200;
            pixels[i + 3] = 255;
        }
        // One pixel at row h/2, column w/3 gets odd_alpha. For 512 × 512 its alpha byte is (256 ×
        // 512 + 170) × 4 + 3 = 524971.
        pixels[(size_t{h} / 2 * w + w / 3) * 4 + 3] = odd_alpha;
        // The simplified libpng API needs a zero-initialised image with version set before any
        // write.
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        image.width = w;
        image.height = h;
        image.format = PNG_FORMAT_RGBA;
        const fs::path p = dir_ / name;
        // A row stride of 0 means tightly packed rows. The call returns nonzero on success and
        // leaves a message in image on failure.
        EXPECT_TRUE(png_image_write_to_file(&image, p.c_str(), 0, pixels.data(), 0, nullptr))
            << image.message;
        return p;
    }

    struct Run {
        int status;
        std::string error;
    };
    // Quotes each argument in single quotes. The order is mode, input, output source, output
    // header, symbol. Standard error goes to a file that is read back as the reason.
    Run embed(const std::string& mode, const fs::path& input,
              const std::string& symbol = "sample") {
        const std::string cmd = std::string("'") + YELT_EMBED_TOOL + "' '" + mode + "' '" +
                                input.string() + "' '" + out_cpp().string() + "' '" +
                                out_h().string() + "' '" + symbol + "' 2>'" +
                                (dir_ / "stderr").string() + "'";
        // Only zero versus nonzero of the system status is used.
        const int status = std::system(cmd.c_str());
        return Run{status, read_all(dir_ / "stderr")};
    }
    fs::path out_cpp() const { return dir_ / "out.cpp"; }
    fs::path out_h() const { return dir_ / "out.h"; }

    yelt::testing::TempFolder temp_;
    fs::path dir_ = temp_.path();
};

TEST_F(EmbedTool, OpaqueSquareIconIsDecodedWithItsSize) {
    const Run run = embed("png", png("good.png", 512, 512));
    ASSERT_EQ(run.status, 0) << run.error;
    const std::string header = read_all(out_h());
    // 1048576 is 512 × 512 × 4 decoded RGBA bytes, not the PNG file size.
    EXPECT_NE(header.find("sample_size = 1048576;"), std::string::npos) << header;
    EXPECT_NE(header.find("sample_width = 512;"), std::string::npos);
    EXPECT_NE(header.find("sample_height = 512;"), std::string::npos);
    EXPECT_TRUE(fs::exists(out_cpp()));
}

TEST_F(EmbedTool, WrongIconStopsTheBuildWithAReason) {
    struct Case {
        const char* what;
        fs::path input;
        std::string mode;
        std::string symbol;
        const char* reason;
    };
    // A text file given the .png name, to be fed in as an icon.
    std::ofstream(dir_ / "text.png") << "this is not a picture";
    const Case cases[] = {
        {"too small", png("small.png", 256, 256), "png", "sample", "512 x 512"},
        {"not square", png("wide.png", 512, 511), "png", "sample", "512 x 512"},
        {"one translucent pixel", png("hole.png", 512, 512, 254), "png", "sample", "opaque"},
        {"one transparent pixel", png("clear.png", 512, 512, 0), "png", "sample", "opaque"},
        {"not a PNG", dir_ / "text.png", "png", "sample", "PNG"},
        {"missing file", dir_ / "absent.png", "png", "sample", "cannot read"},
        {"unknown mode", png("mode.png", 512, 512), "gzip", "sample", "unknown mode"},
        {"symbol that is no identifier", png("sym.png", 512, 512), "png", "a-b", "identifier"},
        {"symbol that would inject code", png("inj.png", 512, 512), "png", "x[1];int y",
         "identifier"},
    };
    // Every case writes to the same two output paths, so a file left behind by any earlier failing
    // case would also show up here.
    for (const Case& c : cases) {
        const Run run = embed(c.mode, c.input, c.symbol);
        EXPECT_NE(run.status, 0) << c.what;
        EXPECT_NE(run.error.find(c.reason), std::string::npos) << c.what << ": " << run.error;
        EXPECT_FALSE(fs::exists(out_cpp())) << c.what << ": no half-written output";
        EXPECT_FALSE(fs::exists(out_h())) << c.what;
    }
}

TEST(EmbeddedRaw, TextArrivesByteForByte) {
    const std::string page = read_all(YELT_SOURCE_DIR "/ui/index.html");
    ASSERT_EQ(page.size(), 78u);
    EXPECT_EQ(yelt_embedded::raw_page_text(), page);
    EXPECT_EQ(yelt_embedded::raw_page_size, page.size());
    // The raw array has one NUL after its last byte, so it can be passed on as a C string.
    EXPECT_EQ(yelt_embedded::raw_page[yelt_embedded::raw_page_size], '\0')
        << "usable as a C string";
}

// A binary file must come through unchanged too; the size floor keeps an empty or tiny icon file
// from passing.
TEST(EmbeddedRaw, BinaryArrivesByteForByte) {
    const std::string png_file = read_all(YELT_SOURCE_DIR "/icons/icon.png");
    ASSERT_GT(png_file.size(), 1000u);
    EXPECT_EQ(yelt_embedded::raw_icon_png_text(), png_file);
}

}  // namespace
