// Link frames spoken with the flight controller.
//
//   offset 0    0xAA            header 1
//   offset 1    0x55            header 2
//   offset 2,3  L (LE)          length: offset of the checksum byte (payload length + 4)
//   offset 4..  payload         first byte names the message
//   offset L    checksum        low 8 bits of the sum of offsets 2 .. L-1
//   offset L+1  0xFF            terminator
//
// Frames sent by the host are escaped on the wire (offsets 2 .. L); frames sent by the device
// are not.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace iap {

inline constexpr std::uint8_t FRAME_HEADER1 = 0xAA;
inline constexpr std::uint8_t FRAME_HEADER2 = 0x55;
inline constexpr std::uint8_t FRAME_TERMINATOR = 0xFF;
inline constexpr std::uint8_t ESCAPE_BYTE = 0x7D;
inline constexpr std::uint8_t ESCAPE_XOR = 0x20;

inline constexpr int PAYLOAD_OFFSET = 4;   // first payload byte (the command or reply code)
inline constexpr int FRAME_OVERHEAD = 6;   // header, length, checksum, terminator
inline constexpr int MIN_FRAME_LENGTH = 4;     // smallest L (empty payload)

// Sizes of the host's outgoing buffers and of the largest frame it builds.
inline constexpr int FRAME_BUF_SIZE = 1200;
inline constexpr int BLOCK_SIZE = 512;
inline constexpr int DATA_HEADER_BYTES = 3;                                   // 'A', block lo, block hi
inline constexpr int MAX_DATA_PAYLOAD = DATA_HEADER_BYTES + BLOCK_SIZE;       // 515
inline constexpr int MAX_WIRE_FRAME = 2 + 2 + 1 + 2 * 2 + 2 * BLOCK_SIZE + 2 + 1;  // 1036
inline constexpr int MAX_BLOCK_COUNT = 0xFFFF;  // block numbers travel as 16 bits

// Host to device.
inline constexpr std::array<std::uint8_t, 6> UPGRADE_REQUEST = {0xAA, 0x55, 0x04, 0x0F, 0x13, 0xFF};
inline constexpr std::uint8_t IAP_CMD_QUERY = 0x4E;    // 'N', payload: code only
inline constexpr std::uint8_t IAP_CMD_FW_INFO = 0x40;  // '@', block count lo, hi, 0x01
inline constexpr std::uint8_t IAP_CMD_DATA = 0x41;     // 'A', block lo, hi, data bytes
inline constexpr std::uint8_t FW_INFO_FLAG = 0x01;     // constant fourth byte of IAP_CMD_FW_INFO
inline constexpr int QUERY_PAYLOAD_LENGTH = 1;
inline constexpr int FW_INFO_PAYLOAD_LENGTH = 4;

// Device to host (never escaped).
inline constexpr std::uint8_t IAP_RSP_INFO_REQUEST = 0xC0;  // code only
inline constexpr std::uint8_t IAP_RSP_DATA_REQUEST = 0xC1;  // block lo (offset 5), hi (offset 6)
inline constexpr std::uint8_t IAP_RSP_ERROR = 0xC2;         // failure code (offset 5)
inline constexpr std::uint8_t IAP_RSP_ACK = 0xFE;           // sub-code (offset 5)
inline constexpr std::uint8_t IAP_ACK_UPGRADE = 0x0F;       // sub-code acknowledging UPGRADE_REQUEST

// Failure codes of IAP_RSP_ERROR.
inline constexpr std::uint8_t IAP_ERR_FLASH_WRITE = 1;
inline constexpr std::uint8_t IAP_ERR_FLASH_VERIFY = 2;
inline constexpr std::uint8_t IAP_ERR_RECEIVE_TIMEOUT = 3;
inline constexpr std::uint8_t IAP_ERR_NO_REQUEST = 4;

// Payload lengths of the replies as the host reads them.
inline constexpr int INFO_REQUEST_PAYLOAD_LENGTH = 1;
inline constexpr int DATA_REQUEST_PAYLOAD_LENGTH = 3;
inline constexpr int ERROR_PAYLOAD_LENGTH = 2;
inline constexpr int ACK_PAYLOAD_LENGTH = 2;

// The length field L of a complete, unescaped frame.
inline int FrameLength(const std::uint8_t* frame) { return frame[2] | (frame[3] << 8); }

// Fills in header, length, checksum and terminator around the payload that the caller wrote
// from offset 4. Returns the frame's length in bytes (payloadLength + 6). `frame` must hold it.
int CompleteFrame(std::uint8_t* frame, int payloadLength);

// Copies a complete frame into `out` with offsets 2 .. L escaped. Returns the wire length.
// `out` must hold 2 × (L + 2) bytes in the worst case.
int EscapeFrame(const std::uint8_t* frame, std::uint8_t* out);

// False when the byte at offset L of a complete unescaped frame is the low 8 bits of the sum
// of offsets 2 .. L-1, true otherwise.
bool FrameChecksumMismatch(const std::uint8_t* frame);

// Where the escaped bytes of a frame go: the serial port in the programs, a recorder in tests.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual void SendBytes(const std::uint8_t* data, std::size_t count) = 0;
};

// Builds outgoing frames in `frameBuf`, escapes them into `txBuf` and hands them to the sink.
// Callers write the payload into frameBuf from offset 4, then call SendFrame.
class FrameEncoder {
public:
    explicit FrameEncoder(ByteSink& sink) : sink_(sink) {}

    std::array<std::uint8_t, FRAME_BUF_SIZE> frameBuf{};
    std::array<std::uint8_t, FRAME_BUF_SIZE> txBuf{};

    // Completes the frame in frameBuf, escapes it into txBuf and sends txBuf. Returns the wire
    // length. payloadLength must be 0 .. MAX_DATA_PAYLOAD.
    int SendFrame(int payloadLength);

    // Sends the six stored bytes of UPGRADE_REQUEST unchanged.
    void SendUpgradeRequest();

private:
    ByteSink& sink_;
};

}  // namespace iap
