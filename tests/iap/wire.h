// Helpers shared by the link tests: a sink that records what is sent, and a decoder that
// undoes the host's escaping.
#pragma once

#include <cstdint>
#include <vector>

#include "frame_tools.h"
#include "iap_frame.h"

namespace iaptest {

using Bytes = std::vector<std::uint8_t>;

struct RecordingSink : iap::ByteSink {
    std::vector<Bytes> sent;
    void SendBytes(const std::uint8_t* data, std::size_t count) override {
        sent.emplace_back(data, data + count);
    }
};

// Undoes escaping of one wire frame: header and terminator are kept, 7D x becomes x ^ 0x20.
inline Bytes Unescape(const Bytes& wire) { return iap::UnescapeFrame(wire); }

}  // namespace iaptest
