// The ring of bytes received from the flight controller, and the parser that cuts device
// frames out of it. Bytes are pushed as they arrive; the parser drains the ring when it runs.
// Neither is thread-safe: pushing and parsing must happen on one thread.
#pragma once

#include <array>
#include <cstdint>

namespace iap {

inline constexpr int RX_RING_SIZE = 512;
inline constexpr int RX_FRAME_SIZE = 512;
inline constexpr int MAX_RX_FRAME_LENGTH = 120;  // largest L the parser accepts (122-byte frame)

class RxRing {
public:
    // Appends one byte. A ring that already holds RX_RING_SIZE unread bytes drops its oldest.
    void PushRxByte(std::uint8_t b);
    // The oldest unread byte, or 0 (and no change) when the ring is empty.
    std::uint8_t PopRxByte();
    // Forgets every unread byte.
    void ResetRxRing();

    int Unread() const { return unreadCount; }

    std::array<std::uint8_t, RX_RING_SIZE> storage{};
    int writeIndex = 0;
    int readIndex = 0;
    int unreadCount = 0;
};

enum ParserState : int {
    RX_WAIT_AA = 0,
    RX_WAIT_55 = 1,
    RX_LENGTH = 2,
    RX_BODY = 3,
};

// Receives every frame that passed the header, length, terminator and checksum tests.
// `frame` starts with its header; FrameLength(frame) + 2 bytes are valid. The handler may
// empty the ring (ResetRxRing); the parse run then ends.
class ReplyHandler {
public:
    virtual ~ReplyHandler() = default;
    virtual void OnDeviceReply(const std::uint8_t* frame) = 0;
};

class FrameParser {
public:
    // Takes bytes from the ring until it is empty, handing each verified frame to `handler`.
    // State carries over between runs, so a frame may be completed by a later run.
    void ParseRxFrames(RxRing& ring, ReplyHandler& handler);

    // Forgets the frame being assembled: its write position goes back to 0; the state is kept.
    // The controller calls it between frames (after a reply), where that is all it does. A frame
    // whose body had begun can never be completed once its header is forgotten (its body would
    // land on its header, and the length read back would be one never received): the parser
    // looks for a header again then.
    void ResetFrame() {
        rxFrameIndex = 0;
        if (parserState == RX_BODY) parserState = RX_WAIT_AA;
    }

    int parserState = RX_WAIT_AA;
    // In RX_BODY: bytes of the frame still expected. In RX_LENGTH after the low byte: L's low byte.
    int parserRemaining = 0;
    std::array<std::uint8_t, RX_FRAME_SIZE> rxFrame{};
    int rxFrameIndex = 0;
    // Frames that began with a header and then failed a check (length, terminator, checksum),
    // since the parser was made: a sign of a noisy line.
    int droppedFrames = 0;
};

}  // namespace iap
