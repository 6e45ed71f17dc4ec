// The default window icon, as the window shell receives it ready for use.

#include <gtest/gtest.h>

#include <set>

#include "context/context.h"

namespace {

TEST(WindowIcon, Is512SquareRgbaRowsTopToBottom) {
    const ctx::Icon icon = ctx::default_window_icon();
    EXPECT_EQ(icon.width, 512u);
    EXPECT_EQ(icon.height, 512u);
    EXPECT_EQ(icon.size, 1'048'576u);
    ASSERT_NE(icon.rgba, nullptr);
}

TEST(WindowIcon, HasNoTransparentPixel) {
    const ctx::Icon icon = ctx::default_window_icon();
    ASSERT_EQ(icon.size, size_t{icon.width} * icon.height * 4);
    size_t not_opaque = 0;
    for (size_t i = 3; i < icon.size; i += 4)
        if (icon.rgba[i] != 255) ++not_opaque;
    EXPECT_EQ(not_opaque, 0u);
}

// A logo, not a blank or one-colour square: the build decoded real artwork.
TEST(WindowIcon, ShowsAPicture) {
    const ctx::Icon icon = ctx::default_window_icon();
    std::set<uint32_t> colours;
    for (size_t i = 0; i + 3 < icon.size; i += 4)
        colours.insert(uint32_t{icon.rgba[i]} << 16 | uint32_t{icon.rgba[i + 1]} << 8 |
                       icon.rgba[i + 2]);
    EXPECT_GE(colours.size(), 16u);
}

}  // namespace
