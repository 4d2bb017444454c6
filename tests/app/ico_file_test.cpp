// The .ico writer: directory entries that point at the images, DIB headers that match the
// entries, the masks and palettes where the system looks for them.
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "ico_file.h"

namespace {

using app::ico::EncodeIco;
using app::ico::Image;
using app::ico::Rgba;

unsigned U16(const std::vector<std::uint8_t>& b, std::size_t at) { return b.at(at) | (b.at(at + 1) << 8); }
std::uint32_t U32(const std::vector<std::uint8_t>& b, std::size_t at) { return U16(b, at) | (std::uint32_t{U16(b, at + 2)} << 16); }

// A square picture: opaque red, with a transparent top-left pixel.
Rgba Square(int side) {
    Rgba image{side, side, {}};
    for (int i = 0; i < side * side; ++i) image.pixels.insert(image.pixels.end(), {0xff, 0x00, 0x00, 0xff});
    image.pixels[3] = 0;
    return image;
}

TEST(IcoFile, EntriesPointAtTheirImagesOneAfterAnother) {
    const std::vector<Image> images = {app::ico::Palettise(Square(39)), Square(16),
                                       app::ico::Png{256, 256, {0x89, 'P', 'N', 'G', 1, 2, 3}}};
    const std::vector<std::uint8_t> file = EncodeIco(images);
    ASSERT_GE(file.size(), 6u + 3 * 16);
    EXPECT_EQ(U16(file, 0), 0u);
    EXPECT_EQ(U16(file, 2), 1u);  // icon
    ASSERT_EQ(U16(file, 4), 3u);

    struct Want {
        unsigned side;  // as written: 256 is 0
        unsigned bits;
        std::uint32_t bytes;
    };
    // 8 bits: header, 256 colours, 40-byte rows (39 padded), 8-byte mask rows (39 bits padded).
    // 32 bits: header, 64-byte rows, 4-byte mask rows. PNG: the file as it is.
    const Want want[] = {{39, 8, 40 + 1024 + 39 * 40 + 39 * 8}, {16, 32, 40 + 16 * 64 + 16 * 4}, {0, 32, 7}};
    std::size_t next = 6 + 3 * 16;
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const std::size_t e = 6 + i * 16;
        EXPECT_EQ(file[e], want[i].side);
        EXPECT_EQ(file[e + 1], want[i].side);
        EXPECT_EQ(U16(file, e + 4), 1u);  // planes
        EXPECT_EQ(U16(file, e + 6), want[i].bits);
        EXPECT_EQ(U32(file, e + 8), want[i].bytes);
        EXPECT_EQ(U32(file, e + 12), next);
        next += want[i].bytes;
    }
    EXPECT_EQ(file.size(), next);

    // The DIBs: twice the height (colour rows and mask), the entry's bit count.
    const std::uint32_t dib8 = U32(file, 6 + 12);
    EXPECT_EQ(U32(file, dib8), 40u);
    EXPECT_EQ(U32(file, dib8 + 4), 39u);
    EXPECT_EQ(U32(file, dib8 + 8), 78u);
    EXPECT_EQ(U16(file, dib8 + 14), 8u);
    const std::uint32_t dib32 = U32(file, 6 + 16 + 12);
    EXPECT_EQ(U32(file, dib32 + 8), 32u);
    EXPECT_EQ(U16(file, dib32 + 14), 32u);
    // The PNG is stored unchanged.
    EXPECT_EQ(file[U32(file, 6 + 32 + 12) + 1], 'P');
}

TEST(IcoFile, TransparentPixelsAreMaskedAndBlackUnderTheMask) {
    const std::vector<std::uint8_t> file = EncodeIco({app::ico::Palettise(Square(39)), Square(16)});
    // 8 bits: rows bottom up, so the picture's top row is the last; its first pixel is
    // transparent: index 0, black in the palette, its mask bit set; the next pixel is red.
    const std::uint32_t dib8 = U32(file, 6 + 12);
    const std::size_t palette = dib8 + 40;
    const std::size_t topRow = palette + 1024 + 38 * 40;
    const std::size_t topMaskRow = palette + 1024 + 39 * 40 + 38 * 8;
    EXPECT_EQ(file[topRow], 0u);
    EXPECT_EQ(U32(file, palette), 0u);
    const std::uint8_t red = file[topRow + 1];
    EXPECT_EQ(U32(file, palette + 4u * red), 0x00ff0000u);  // B, G, R, 0
    EXPECT_EQ(file[topMaskRow], 0x80u);
    EXPECT_EQ(file[palette + 1024 + 39 * 40], 0x00u);  // bottom row: all opaque

    // 32 bits: BGRA, straight alpha, and the same mask bit.
    const std::uint32_t dib32 = U32(file, 6 + 16 + 12);
    const std::size_t top32 = dib32 + 40 + 15 * 64;
    EXPECT_EQ(file[top32 + 3], 0u);
    EXPECT_EQ(U32(file, top32 + 4), 0xffff0000u);
    EXPECT_EQ(file[dib32 + 40 + 16 * 64 + 15 * 4], 0x80u);
}

TEST(IcoFile, PaletteOfManyColoursHasAtMost256EntriesAndIsStable) {
    Rgba ramp{64, 64, {}};
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            ramp.pixels.insert(ramp.pixels.end(), {static_cast<std::uint8_t>(x * 4), static_cast<std::uint8_t>(y * 4),
                                                   static_cast<std::uint8_t>((x + y) * 2), 0xff});
    const app::ico::Indexed a = app::ico::Palettise(ramp);
    EXPECT_EQ(a.palette.size(), 256u);
    EXPECT_EQ(a.palette[0], 0u);
    for (std::size_t i = 0; i < a.indices.size(); ++i) {
        ASSERT_FALSE(a.transparent[i]);
        ASSERT_NE(a.indices[i], 0u) << "an opaque pixel on the transparent pixels' black";
    }
    EXPECT_EQ(EncodeIco({a}), EncodeIco({app::ico::Palettise(ramp)}));
}

TEST(IcoFile, RefusesSizesTheFormatCannotHold) {
    EXPECT_THROW(EncodeIco({Square(257)}), std::invalid_argument);
    EXPECT_THROW(EncodeIco({}), std::invalid_argument);
    Rgba shortData = Square(16);
    shortData.pixels.pop_back();
    EXPECT_THROW(EncodeIco({shortData}), std::invalid_argument);
}

}  // namespace
