// What the serial line does to bytes: UART sampling at a mismatched rate, and the random
// faults asked for on the command line. Deterministic for a given seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <termios.h>

namespace sim {

// A small generator whose sequence is the same on every platform (splitmix64).
class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t Next();
    // Uniform in [0, 1).
    double Uniform();
    // Uniform in [0, bound).
    unsigned Below(unsigned bound);
    // True with probability p (p <= 0: never, p >= 1: always).
    bool Chance(double p);

private:
    std::uint64_t state_;
};

// Derives an independent seed for one purpose from the user's seed.
std::uint64_t DeriveSeed(std::uint64_t seed, std::uint64_t stream);

// Bit/s of a termios speed constant (B19200 -> 19200); 0 for B0 or an unknown constant.
int SpeedToRate(speed_t speed);

// How a receiver treats a character whose stop bit it sampled low (framing error).
enum class FramingErrorPolicy {
    KeepValue,   // a microcontroller's data register: the sampled bits are read as they are
    DeliverZero, // the Linux tty layer without PARMRK/IGNPAR: the character becomes 0x00
};

// Sends `count` bytes back to back (start bit, 8 data bits LSB first, stop bit, idle high
// before and after) at txRate and samples them with a UART receiver at rxRate, as such a
// receiver would: it waits for a falling edge (detected within 1/16 bit of its own rate, the
// phase drawn from `rng`), checks the start bit in its middle, samples the data bits and the
// stop bit in their middles and hunts again from the middle of the stop bit. Returns the
// characters it delivers, which may be more or fewer than were sent. With equal rates the bytes
// come through unchanged. `framingErrors`, when given, receives the number of characters whose
// stop bit was low.
std::vector<std::uint8_t> UartResample(const std::uint8_t* data, std::size_t count, int txRate,
                                       int rxRate, FramingErrorPolicy policy, Rng& rng,
                                       int* framingErrors = nullptr);

}  // namespace sim
