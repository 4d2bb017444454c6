#include "rx_ring.h"

#include "iap_frame.h"

namespace iap {

void RxRing::PushRxByte(std::uint8_t b) {
    storage[writeIndex] = b;
    writeIndex = (writeIndex + 1) % RX_RING_SIZE;
    if (unreadCount >= RX_RING_SIZE) {
        // Full: the byte just written replaced the oldest unread one.
        readIndex = writeIndex;
    } else {
        ++unreadCount;
    }
}

std::uint8_t RxRing::PopRxByte() {
    if (unreadCount <= 0) return 0;
    const std::uint8_t b = storage[readIndex];
    readIndex = (readIndex + 1) % RX_RING_SIZE;
    --unreadCount;
    return b;
}

void RxRing::ResetRxRing() {
    writeIndex = 0;
    readIndex = 0;
    unreadCount = 0;
}

void FrameParser::ParseRxFrames(RxRing& ring, ReplyHandler& handler) {
    // The count is read again after every byte: a handler that empties the ring ends the run.
    while (ring.Unread() > 0) {
        const std::uint8_t b = ring.PopRxByte();
        switch (parserState) {
            case RX_WAIT_AA:
                if (b == FRAME_HEADER1) parserState = RX_WAIT_55;
                break;
            case RX_WAIT_55:
                if (b == FRAME_HEADER2) {
                    rxFrame[0] = FRAME_HEADER1;
                    rxFrame[1] = FRAME_HEADER2;
                    rxFrameIndex = 2;
                    parserState = RX_LENGTH;
                } else {
                    // Not examined again: a second 0xAA does not begin a new header.
                    parserState = RX_WAIT_AA;
                }
                break;
            case RX_LENGTH:
                if (rxFrameIndex != 3) {
                    // Low length byte; the high one may not have arrived yet.
                    rxFrame[2] = b;
                    rxFrameIndex = 3;
                    parserRemaining = b;
                    break;
                }
                {
                    const int L = parserRemaining | (b << 8);
                    if (L < MIN_FRAME_LENGTH || L > MAX_RX_FRAME_LENGTH) {
                        parserRemaining = L;
                        parserState = RX_WAIT_AA;
                        ++droppedFrames;
                        break;
                    }
                    rxFrame[3] = b;
                    rxFrameIndex = 4;
                    parserRemaining = L - 2;
                    parserState = RX_BODY;
                }
                break;
            case RX_BODY:
            default:
                rxFrame[rxFrameIndex++] = b;
                if (--parserRemaining <= 0) {
                    parserState = RX_WAIT_AA;
                    if (b == FRAME_TERMINATOR && !FrameChecksumMismatch(rxFrame.data())) {
                        handler.OnDeviceReply(rxFrame.data());
                    } else {
                        ++droppedFrames;
                    }
                }
                break;
        }
    }
}

}  // namespace iap
