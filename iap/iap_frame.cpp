/*
 * Turns a payload into a frame in place, escapes it for the wire and verifies a frame's checksum;
 * FrameEncoder chains the first two through its own buffers and passes the result to its sink.
 */
#include "iap_frame.h"

namespace iap {

namespace {
std::uint8_t Sum8(const std::uint8_t* from, const std::uint8_t* to) {
    unsigned sum = 0;
    for (const std::uint8_t* p = from; p != to; ++p) sum += *p;
    return static_cast<std::uint8_t>(sum);
}

bool NeedsEscape(std::uint8_t b) {
    return b == FRAME_HEADER1 || b == FRAME_TERMINATOR || b == ESCAPE_BYTE;
}
}  // namespace

int CompleteFrame(std::uint8_t* frame, int payloadLength) {
    // L is also where the checksum goes: 515 payload bytes give L = 519 (0x0207), stored as 07 02.
    const int L = payloadLength + PAYLOAD_OFFSET;
    frame[0] = FRAME_HEADER1;
    frame[1] = FRAME_HEADER2;
    frame[2] = static_cast<std::uint8_t>(L & 0xFF);
    frame[3] = static_cast<std::uint8_t>((L >> 8) & 0xFF);
    frame[L] = Sum8(frame + 2, frame + L);
    frame[L + 1] = FRAME_TERMINATOR;
    return L + 2;
}

int EscapeFrame(const std::uint8_t* frame, std::uint8_t* out) {
    const int L = FrameLength(frame);
    out[0] = FRAME_HEADER1;
    out[1] = FRAME_HEADER2;
    int j = 2;
    // The checksum at L can take any value, so it is escaped too; the terminator must stay a bare
    // FF.
    for (int i = 2; i <= L; ++i) {
        const std::uint8_t b = frame[i];
        if (NeedsEscape(b)) {
            out[j++] = ESCAPE_BYTE;
            out[j++] = static_cast<std::uint8_t>(b ^ ESCAPE_XOR);
        } else {
            out[j++] = b;
        }
    }
    out[j++] = FRAME_TERMINATOR;
    return j;
}

bool FrameChecksumMismatch(const std::uint8_t* frame) {
    const int L = FrameLength(frame);
    return Sum8(frame + 2, frame + L) != frame[L];
}

int FrameEncoder::SendFrame(int payloadLength) {
    CompleteFrame(frameBuf.data(), payloadLength);
    const int wireLength = EscapeFrame(frameBuf.data(), txBuf.data());
    sink_.SendBytes(txBuf.data(), static_cast<std::size_t>(wireLength));
    return wireLength;
}

void FrameEncoder::SendUpgradeRequest() {
    // Bypasses EscapeFrame, which would read L as 0x0F04 here and run past the six bytes.
    sink_.SendBytes(UPGRADE_REQUEST.data(), UPGRADE_REQUEST.size());
}

}  // namespace iap
