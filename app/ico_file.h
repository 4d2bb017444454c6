// Windows icon files (.ico), written from pixels: no toolkit involved, the same bytes for the
// same pixels. An icon file holds several images of one picture; each is either a DIB (a
// BITMAPINFOHEADER, a palette for 8 bits per pixel, the colour rows bottom up, then the 1-bit
// AND mask) or a whole PNG file (used for 256 x 256).
#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

namespace app::ico {

// Straight (not premultiplied) RGBA, 4 bytes a pixel, rows from the top.
struct Rgba {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

// 8 bits per pixel: up to 256 colours and, per pixel, whether it is transparent (set in the AND
// mask; its colour index then points at black, so the classic XOR drawing leaves the screen).
struct Indexed {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> palette;  // 0x00RRGGBB, at most 256 entries
    std::vector<std::uint8_t> indices;   // rows from the top
    std::vector<bool> transparent;       // rows from the top
};

// A PNG file as it is, with the size of its picture.
struct Png {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bytes;
};

// One image of the file: 32-bit BGRA DIB with its AND mask, 8-bit DIB, or PNG.
using Image = std::variant<Rgba, Indexed, Png>;

// The pixels reduced to 256 colours: index 0 is black and marks the transparent pixels (alpha
// below 128); the opaque pixels' colours are taken as they are when there are at most 255 of
// them, else reduced by median cut. Deterministic.
Indexed Palettise(const Rgba& image);

// The icon file: the ICONDIR header, one 16-byte entry per image in the given order, then the
// images' data in that order. Images are 1 to 256 pixels wide and high.
std::vector<std::uint8_t> EncodeIco(const std::vector<Image>& images);

}  // namespace app::ico
