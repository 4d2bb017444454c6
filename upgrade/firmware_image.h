// The firmware file in memory, cut into numbered 512-byte blocks (the last may be shorter).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "iap_frame.h"

namespace upgrade {

// Largest image whose block count fits the link's 16-bit fields: 65,535 blocks.
inline constexpr std::int64_t MAX_IMAGE_BYTES =
    static_cast<std::int64_t>(iap::MAX_BLOCK_COUNT) * iap::BLOCK_SIZE;  // 33,553,920

enum class LoadResult {
    Loaded,      // the new image replaced the previous one
    OpenFailed,  // the file could not be opened (missing, no access); see error
    ReadFailed,  // opening worked, reading did not (an I/O error)
    NotAFile,    // not a regular file (a directory, a pipe, a device): never read
    Empty,       // a file of no bytes: nothing to send
    TooLarge,    // more than 65,535 blocks
};

// Results of SendDataBlock.
inline constexpr std::uint8_t BLOCK_SENT = 0;
inline constexpr std::uint8_t BLOCK_PAST_END = 1;
inline constexpr std::uint8_t BLOCK_BEFORE_START = 2;

class FirmwareImage {
public:
    // Reads the file whole into a new buffer; only a complete read of a regular file with at
    // least one byte replaces the image held. Anything else (a pipe or a device, which could
    // block for ever or have side effects when opened) is refused before it is opened.
    // On failure `error` (if given) receives the system's text for the cause.
    LoadResult Load(const std::string& path, std::string* error = nullptr);

    // Drops the bytes; the image is empty again.
    void Release();

    bool HoldsBytes() const { return !bytes.empty(); }
    int BlockCount() const { return fullBlocks + partialBlock; }
    const std::vector<std::uint8_t>& Bytes() const { return bytes; }

    // Writes block n as an IAP_CMD_DATA payload into the encoder's frameBuf and sends it.
    // BLOCK_PAST_END when n > BlockCount(), BLOCK_BEFORE_START when n < 1; nothing is sent then.
    std::uint8_t SendDataBlock(int n, iap::FrameEncoder& encoder) const;

    std::int32_t size = 0;
    std::int32_t fullBlocks = 0;
    std::int32_t partialBlock = 0;

private:
    std::vector<std::uint8_t> bytes;
};

}  // namespace upgrade
