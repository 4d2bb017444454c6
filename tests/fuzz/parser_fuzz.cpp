// Fuzz target for the receive ring and the frame parser.
//
// The input is a byte stream cut into parse runs: the first byte of the input chooses how
// many bytes go into the ring between two runs, so frames get split at every position. The
// handler checks that every frame it gets has a right header, length, checksum and terminator,
// and every third delivery empties the ring, as the controller's handlers do.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "iap_frame.h"
#include "rx_ring.h"

namespace {

struct CheckingHandler : iap::ReplyHandler {
    iap::RxRing* ring = nullptr;
    int delivered = 0;
    void OnDeviceReply(const std::uint8_t* frame) override {
        const int L = iap::FrameLength(frame);
        if (frame[0] != 0xAA || frame[1] != 0x55) std::abort();
        if (L < iap::MIN_FRAME_LENGTH || L > iap::MAX_RX_FRAME_LENGTH) std::abort();
        if (frame[L + 1] != 0xFF) std::abort();
        if (iap::FrameChecksumMismatch(frame)) std::abort();
        if (++delivered % 3 == 0) ring->ResetRxRing();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t chunk = 1 + data[0] % 64;
    iap::RxRing ring;
    iap::FrameParser parser;
    CheckingHandler handler;
    handler.ring = &ring;
    for (std::size_t i = 1; i < size; i += chunk) {
        for (std::size_t j = i; j < size && j < i + chunk; ++j) ring.PushRxByte(data[j]);
        if (ring.Unread() < 0 || ring.Unread() > iap::RX_RING_SIZE) std::abort();
        parser.ParseRxFrames(ring, handler);
        if (ring.Unread() != 0) std::abort();
        if (parser.rxFrameIndex < 0 || parser.rxFrameIndex > iap::MAX_RX_FRAME_LENGTH + 2) std::abort();
    }
    return 0;
}
