#include "record.h"

#include <array>
#include <random>

#ifdef __linux__
#include <sys/random.h>
#endif

namespace records {

std::string NewRecordId() {
    // The system's source on every call: no state to share between processes made by fork,
    // nor a seed two machines could have in common. On Linux one getrandom call (a
    // std::random_device, made anew each time, costs ~0.1 ms).
    std::array<std::uint8_t, 16> bytes{};
#ifdef __linux__
    if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
#endif
    {
        std::random_device source;
        for (std::size_t i = 0; i < bytes.size(); i += 4) {
            const std::uint32_t word = source();
            for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
        }
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // the RFC 4122 variant
    static constexpr char HEX[] = "0123456789abcdef";
    std::string id;
    id.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
        id += HEX[bytes[i] >> 4];
        id += HEX[bytes[i] & 0x0f];
    }
    return id;
}

}  // namespace records
