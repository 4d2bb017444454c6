/*
 * Builds frames as byte vectors on top of CompleteFrame and EscapeFrame, undoes the escaping, and
 * prints bytes as hex.
 */
#include "frame_tools.h"

#include <algorithm>

#include "iap_frame.h"

namespace iap {

Bytes MakeFrame(const std::uint8_t* payload, std::size_t count) {
    Bytes frame(count + FRAME_OVERHEAD);
    std::copy(payload, payload + count, frame.begin() + PAYLOAD_OFFSET);
    CompleteFrame(frame.data(), static_cast<int>(count));
    return frame;
}

Bytes MakeWireFrame(const Bytes& payload) {
    const Bytes frame = MakeFrame(payload);
    // Room for the worst case, every byte escaped, then cut to the real length: the payload 7D
    // gives a 7-byte frame and 8 bytes on the wire.
    Bytes wire(2 * frame.size());
    wire.resize(static_cast<std::size_t>(EscapeFrame(frame.data(), wire.data())));
    return wire;
}

Bytes UnescapeFrame(const std::uint8_t* wire, std::size_t count) {
    Bytes out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Header and terminator pass through unchanged, as none of their bytes is 7D.
        if (wire[i] == ESCAPE_BYTE && i + 1 < count) {
            out.push_back(static_cast<std::uint8_t>(wire[++i] ^ ESCAPE_XOR));
        } else {
            out.push_back(wire[i]);
        }
    }
    return out;
}

std::string HexBytes(const std::uint8_t* data, std::size_t count) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(count * 3);
    for (std::size_t i = 0; i < count; ++i) {
        if (i) s.push_back(' ');
        s.push_back(digits[data[i] >> 4]);
        s.push_back(digits[data[i] & 0x0F]);
    }
    return s;
}

}  // namespace iap
