// Frames as byte vectors and as text, for the trace, the simulator, tools and tests. The
// controller's own path builds frames in fixed buffers (FrameEncoder) and needs none of this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace iap {

using Bytes = std::vector<std::uint8_t>;

// The complete, unescaped frame around `payload` (header, length, checksum, terminator): what
// the device sends, and what the host builds before escaping.
Bytes MakeFrame(const std::uint8_t* payload, std::size_t count);
inline Bytes MakeFrame(const Bytes& payload) { return MakeFrame(payload.data(), payload.size()); }
inline Bytes MakeFrame(std::initializer_list<std::uint8_t> payload) {
    return MakeFrame(payload.begin(), payload.size());
}

// The same frame as the host puts it on the wire (offsets 2 .. L escaped).
Bytes MakeWireFrame(const Bytes& payload);

// Undoes the host's escaping of one wire frame: 7D x becomes x ^ 0x20, everything else is kept
// (a 7D as the last byte stays as it is).
Bytes UnescapeFrame(const std::uint8_t* wire, std::size_t count);
inline Bytes UnescapeFrame(const Bytes& wire) { return UnescapeFrame(wire.data(), wire.size()); }

// "AA 55 05 00 C0 C5 FF": two upper-case hex digits a byte, separated by single spaces.
std::string HexBytes(const std::uint8_t* data, std::size_t count);
inline std::string HexBytes(const Bytes& bytes) { return HexBytes(bytes.data(), bytes.size()); }

}  // namespace iap
