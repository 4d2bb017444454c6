/*
 * Builds the bytes of an .ico file in memory from pixel images. EncodeIco checks each image and
 * turns it into its stored form, through a Dib overload for pixels or as given for PNG, before it
 * writes the directory, since an entry needs the length of its finished data. Palettise is a
 * separate earlier step for callers that want an 8-bit image from RGBA. Unsuitable input ends in
 * std::invalid_argument, and nothing is kept between calls.
 */
#include "ico_file.h"

#include <algorithm>
#include <array>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

namespace app::ico {

namespace {

constexpr std::size_t kIconDirSize = 6;
constexpr std::size_t kDirEntrySize = 16;
constexpr std::size_t kInfoHeaderSize = 40;
constexpr std::size_t kPaletteEntries = 256;
constexpr int kMaxSide = 256;

// Low byte first, whatever the host's byte order. Bits above the lowest 16 are dropped without
// notice, so callers must keep values in range.
void Put16(std::vector<std::uint8_t>& out, unsigned value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFFu));
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFFu));
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    Put16(out, value & 0xFFFFu);
    Put16(out, value >> 16);
}

// Bytes in a mask row of one bit per pixel, padded to a multiple of 4 as DIB rows must be: width
// 39 gives 70 / 32 = 2, so 8 bytes.
std::size_t MaskStride(int width) { return static_cast<std::size_t>((width + 31) / 32) * 4; }

// The AND mask, rows bottom up, a set bit for each transparent pixel.
template <typename IsTransparent>
void PutMask(std::vector<std::uint8_t>& out, int width, int height, IsTransparent transparent) {
    const std::size_t stride = MaskStride(width);
    for (int y = height - 1; y >= 0; --y) {
        // Starting from zeros leaves opaque pixels and the padding bits clear. The leftmost pixel
        // is the top bit of its byte: x = 10 sets 0x20 in byte 1.
        std::vector<std::uint8_t> row(stride, 0);
        for (int x = 0; x < width; ++x)
            if (transparent(x, y)) row[static_cast<std::size_t>(x / 8)] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
        out.insert(out.end(), row.begin(), row.end());
    }
}

// imageBytes covers the colour rows and the mask with their padding, but neither this header nor
// the palette.
void PutInfoHeader(std::vector<std::uint8_t>& out, int width, int height, unsigned bitCount, std::size_t imageBytes) {
    Put32(out, kInfoHeaderSize);
    Put32(out, static_cast<std::uint32_t>(width));
    Put32(out, static_cast<std::uint32_t>(height * 2));  // the colour rows and the mask's
    Put16(out, 1);                                       // planes
    Put16(out, bitCount);
    Put32(out, 0);  // BI_RGB
    Put32(out, static_cast<std::uint32_t>(imageBytes));
    Put32(out, 0);  // pixels per metre, x and y
    Put32(out, 0);
    Put32(out, 0);  // colours used: all of the bit count's
    Put32(out, 0);  // colours important: all
}

// Expects an image that has passed Check, because the pixel lookups below have no bounds test.
// Rows need no padding here: 4 bytes a pixel is already a multiple of 4.
std::vector<std::uint8_t> Dib(const Rgba& image) {
    const int w = image.width;
    const int h = image.height;
    std::vector<std::uint8_t> out;
    const std::size_t xorBytes = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
    PutInfoHeader(out, w, h, 32, xorBytes + MaskStride(w) * static_cast<std::size_t>(h));
    auto at = [&](int x, int y) { return &image.pixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 4]; };
    for (int y = h - 1; y >= 0; --y) {
        for (int x = 0; x < w; ++x) {
            const std::uint8_t* p = at(x, y);
            out.insert(out.end(), {p[2], p[1], p[0], p[3]});
        }
    }
    // Only alpha 0 sets a mask bit; partly transparent pixels stay clear and keep their alpha in
    // the colour rows. Palettise draws its line at 128 instead.
    PutMask(out, w, h, [&](int x, int y) { return at(x, y)[3] == 0; });
    return out;
}

std::vector<std::uint8_t> Dib(const Indexed& image) {
    const int w = image.width;
    const int h = image.height;
    std::vector<std::uint8_t> out;
    // Colour rows are padded to 4 bytes too: width 39 gives 42 / 4 = 10, so 40 bytes with one of
    // padding.
    const std::size_t stride = static_cast<std::size_t>((w + 3) / 4) * 4;
    PutInfoHeader(out, w, h, 8, stride * static_cast<std::size_t>(h) + MaskStride(w) * static_cast<std::size_t>(h));
    // All 256 entries are written, because the header's zero for colours used promises a full
    // table; a shorter palette is filled up with black, or the pixel rows would be read from the
    // wrong place.
    for (std::size_t i = 0; i < kPaletteEntries; ++i) {
        const std::uint32_t rgb = i < image.palette.size() ? image.palette[i] : 0;
        out.insert(out.end(), {static_cast<std::uint8_t>(rgb & 0xFFu), static_cast<std::uint8_t>((rgb >> 8) & 0xFFu),
                               static_cast<std::uint8_t>((rgb >> 16) & 0xFFu), 0});
    }
    for (int y = h - 1; y >= 0; --y) {
        const auto row = image.indices.begin() + static_cast<std::ptrdiff_t>(y) * w;
        out.insert(out.end(), row, row + w);
        out.insert(out.end(), stride - static_cast<std::size_t>(w), 0);
    }
    PutMask(out, w, h, [&](int x, int y) {
        return static_cast<bool>(image.transparent[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)]);
    });
    return out;
}

// The range test comes first, so the product below is formed from sides of 1 to 256 and cannot
// overflow.
void Check(int width, int height, std::size_t have, std::size_t perPixel, const char* what) {
    if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide)
        throw std::invalid_argument(std::string("icon image of a size outside 1..256: ") + what);
    if (have != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * perPixel)
        throw std::invalid_argument(std::string("icon image whose data does not match its size: ") + what);
}

// One box of the median cut: a run of the colour list.
struct Box {
    // Half-open range of indexes into the colour list. The boxes together cover the list without
    // overlap, so sorting inside one leaves the others intact.
    std::size_t begin, end;
};

// c is 0 for red, 1 for green and 2 for blue, giving shifts of 16, 8 and 0.
int Channel(std::uint32_t rgb, int c) { return static_cast<int>((rgb >> (16 - 8 * c)) & 0xFFu); }

}  // namespace

// Works in four passes: count the opaque colours, cut the list into boxes, average each box into a
// palette entry, then look up every opaque pixel's entry.
Indexed Palettise(const Rgba& image) {
    Check(image.width, image.height, image.pixels.size(), 4, "Palettise");
    const std::size_t n = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
    Indexed out;
    out.width = image.width;
    out.height = image.height;
    out.indices.assign(n, 0);
    // Every pixel starts as transparent with index 0, so the last loop has to touch only the
    // opaque ones.
    out.transparent.assign(n, true);

    std::map<std::uint32_t, std::size_t> counts;  // ordered: the same palette every time
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* p = &image.pixels[i * 4];
        if (p[3] < 128) continue;
        // Alpha is left out of the key, so opaque and half-opaque pixels of the same RGB share one
        // palette entry.
        ++counts[(std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2]];
    }
    // Copied to a vector because the cut sorts ranges in place, which a map's iterators do not
    // allow.
    std::vector<std::pair<std::uint32_t, std::size_t>> colours(counts.begin(), counts.end());

    constexpr std::size_t kSlots = kPaletteEntries - 1;  // index 0 is black, for the transparent pixels
    std::vector<Box> boxes;
    // With no opaque pixel there is no box, the cut stops at once and the palette holds just
    // black.
    if (!colours.empty()) boxes.push_back({0, colours.size()});
    // Median cut: split the box with the widest channel at its weighted median until every
    // slot is used or every box holds one colour.
    while (boxes.size() < kSlots) {
        int bestRange = 0;
        // boxes.size() stands for "nothing to split" and ends the loop below. Colours in the list
        // are distinct, so a box of two or more always has a channel with a range above 0.
        std::size_t best = boxes.size();
        int bestChannel = 0;
        for (std::size_t b = 0; b < boxes.size(); ++b) {
            if (boxes[b].end - boxes[b].begin < 2) continue;
            for (int c = 0; c < 3; ++c) {
                int lo = 255, hi = 0;
                for (std::size_t i = boxes[b].begin; i < boxes[b].end; ++i) {
                    lo = std::min(lo, Channel(colours[i].first, c));
                    hi = std::max(hi, Channel(colours[i].first, c));
                }
                // Strictly greater, so a tie goes to the earlier box and, within it, to red before
                // green before blue.
                if (hi - lo > bestRange) {
                    bestRange = hi - lo;
                    best = b;
                    bestChannel = c;
                }
            }
        }
        if (best == boxes.size()) break;
        const Box box = boxes[best];
        const auto first = colours.begin() + static_cast<std::ptrdiff_t>(box.begin);
        const auto last = colours.begin() + static_cast<std::ptrdiff_t>(box.end);
        // The whole colour breaks ties, since std::sort may otherwise leave equal channel values
        // in any order and the cut could vary between library implementations.
        std::sort(first, last, [&](const auto& a, const auto& b) {
            const int ca = Channel(a.first, bestChannel), cb = Channel(b.first, bestChannel);
            return ca != cb ? ca < cb : a.first < b.first;
        });
        std::size_t total = 0;
        for (auto it = first; it != last; ++it) total += it->second;
        // Colours move to the first half while their pixels make up at most half the total, and
        // the last colour is held back so the second half is not empty. Counts 1, 1, 6 split into
        // {1, 1} and {6}.
        std::size_t seen = 0, split = box.begin;
        while (split < box.end - 1 && (seen + colours[split].second) * 2 <= total) seen += colours[split++].second;
        // When the first colour alone outweighs half, as in counts 6, 1, 1, it still gets its own
        // box; an empty one would divide by zero below.
        if (split == box.begin) split = box.begin + 1;
        boxes[best] = {box.begin, split};
        boxes.push_back({split, box.end});
    }

    out.palette.push_back(0);  // black
    std::map<std::uint32_t, std::uint8_t> indexOf;
    for (const Box& box : boxes) {
        std::array<std::size_t, 3> sum{};
        std::size_t weight = 0;
        for (std::size_t i = box.begin; i < box.end; ++i) {
            for (int c = 0; c < 3; ++c) sum[static_cast<std::size_t>(c)] += static_cast<std::size_t>(Channel(colours[i].first, c)) * colours[i].second;
            weight += colours[i].second;
        }
        std::uint32_t rgb = 0;
        // Average weighted by pixel count and rounded: 10 seen three times and 20 once give (50 +
        // 2) / 4 = 13. A box of one colour returns that colour exactly.
        for (std::size_t c = 0; c < 3; ++c) rgb = (rgb << 8) | static_cast<std::uint32_t>((sum[c] + weight / 2) / weight);
        // Taken before the push, so it is the new entry's position; with black and at most 255
        // boxes it stays within 255 and fits the byte.
        const auto index = static_cast<std::uint8_t>(out.palette.size());
        out.palette.push_back(rgb);
        for (std::size_t i = box.begin; i < box.end; ++i) indexOf[colours[i].first] = index;
    }

    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* p = &image.pixels[i * 4];
        if (p[3] < 128) continue;
        out.transparent[i] = false;
        // at() finds every key, because the boxes cover all colours counted with the same alpha
        // test and the same packing. Changing either place means changing both.
        out.indices[i] = indexOf.at((std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2]);
    }
    return out;
}

std::vector<std::uint8_t> EncodeIco(const std::vector<Image>& images) {
    struct Entry {
        int width, height;
        unsigned bitCount;
        std::vector<std::uint8_t> data;
    };
    std::vector<Entry> entries;
    for (const Image& image : images) {
        if (const auto* rgba = std::get_if<Rgba>(&image)) {
            Check(rgba->width, rgba->height, rgba->pixels.size(), 4, "32-bit image");
            entries.push_back({rgba->width, rgba->height, 32, Dib(*rgba)});
        } else if (const auto* indexed = std::get_if<Indexed>(&image)) {
            Check(indexed->width, indexed->height, indexed->indices.size(), 1, "8-bit image");
            Check(indexed->width, indexed->height, indexed->transparent.size(), 1, "8-bit image's mask");
            if (indexed->palette.size() > kPaletteEntries) throw std::invalid_argument("8-bit image with more than 256 colours");
            entries.push_back({indexed->width, indexed->height, 8, Dib(*indexed)});
        } else {
            const auto& png = std::get<Png>(image);
            // The expected count is passed as the actual one, so only the size range is tested
            // here. The PNG bytes are not parsed; the directory takes width and height from the
            // caller.
            Check(png.width, png.height, static_cast<std::size_t>(png.width) * static_cast<std::size_t>(png.height), 1, "PNG image");
            if (png.bytes.empty()) throw std::invalid_argument("empty PNG image");
            entries.push_back({png.width, png.height, 32, png.bytes});
        }
    }
    // The header stores the count in 16 bits.
    if (entries.empty() || entries.size() > 0xFFFF) throw std::invalid_argument("icon file without images");

    std::vector<std::uint8_t> out;
    Put16(out, 0);  // reserved
    Put16(out, 1);  // an icon, not a cursor
    Put16(out, static_cast<unsigned>(entries.size()));
    // Offsets count from the start of the file, so the first image follows the whole directory:
    // with 6 images, at 6 + 16 * 6 = 102.
    std::size_t offset = kIconDirSize + kDirEntrySize * entries.size();
    for (const Entry& e : entries) {
        out.push_back(static_cast<std::uint8_t>(e.width & 0xFF));  // 256 is written as 0
        out.push_back(static_cast<std::uint8_t>(e.height & 0xFF));
        out.push_back(0);  // colour count: 0 for 8 bits and more
        out.push_back(0);  // reserved
        Put16(out, 1);     // planes
        Put16(out, e.bitCount);
        Put32(out, static_cast<std::uint32_t>(e.data.size()));
        Put32(out, static_cast<std::uint32_t>(offset));
        offset += e.data.size();
    }
    // Must run in the same order as the directory loop, which worked out the offsets by adding up
    // these sizes.
    for (const Entry& e : entries) out.insert(out.end(), e.data.begin(), e.data.end());
    return out;
}

}  // namespace app::ico
