/*
 * Works out which bytes a UART receiver reads from a burst sent at a different bit rate.
 * UartResample treats the burst as line levels of ten bits per byte, looks for falling edges and
 * samples in the receiver's own bit times. The random generator supplies the small uncertainty in
 * when an edge is noticed, so equal seeds and an equal order of draws give equal results.
 * SpeedToRate turns terminal speed constants into plain rates, with 0 for a line that carries
 * nothing.
 */
#include "line_model.h"

#include <cmath>

namespace sim {

// This is SplitMix64: the state moves on by a fixed odd step and the output is a mix of it, so any
// seed works, zero included.
std::uint64_t Rng::Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// The top 53 bits fit a double exactly, so the result can be 0 but never reaches 1.
double Rng::Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

unsigned Rng::Below(unsigned bound) {
    return bound == 0 ? 0 : static_cast<unsigned>(Next() % bound);
}

bool Rng::Chance(double p) {
    // The two certain cases draw no number, so they leave the sequence of later draws unchanged.
    if (p <= 0.0) return false;
    if (p >= 1.0) return true;
    return Uniform() < p;
}

// Gives each stream number its own repeatable seed, so draws in one stream do not shift those in
// another.
std::uint64_t DeriveSeed(std::uint64_t seed, std::uint64_t stream) {
    Rng mix(seed ^ (stream * 0xD1B54A32D192ED03ULL));
    mix.Next();
    return mix.Next();
}

// The constants need not equal their rates, hence the table; the higher ones are compiled in only
// where the platform defines them.
int SpeedToRate(speed_t speed) {
    switch (speed) {
        case B50: return 50;
        case B75: return 75;
        case B110: return 110;
        case B134: return 134;
        case B150: return 150;
        case B200: return 200;
        case B300: return 300;
        case B600: return 600;
        case B1200: return 1200;
        case B1800: return 1800;
        case B2400: return 2400;
        case B4800: return 4800;
        case B9600: return 9600;
        case B19200: return 19200;
        case B38400: return 38400;
        case B57600: return 57600;
        case B115200: return 115200;
        case B230400: return 230400;
#ifdef B460800
        case B460800: return 460800;
#endif
#ifdef B500000
        case B500000: return 500000;
#endif
#ifdef B576000
        case B576000: return 576000;
#endif
#ifdef B921600
        case B921600: return 921600;
#endif
#ifdef B1000000
        case B1000000: return 1000000;
#endif
#ifdef B1152000
        case B1152000: return 1152000;
#endif
#ifdef B1500000
        case B1500000: return 1500000;
#endif
#ifdef B2000000
        case B2000000: return 2000000;
#endif
#ifdef B2500000
        case B2500000: return 2500000;
#endif
#ifdef B3000000
        case B3000000: return 3000000;
#endif
#ifdef B3500000
        case B3500000: return 3500000;
#endif
#ifdef B4000000
        case B4000000: return 4000000;
#endif
        default: return 0;
    }
}

namespace {

// The line level during sent bit k (0-based, in sender bit times); idle (1) outside the burst.
int LevelAtBit(const std::uint8_t* data, std::size_t count, long long k) {
    if (k < 0 || k >= static_cast<long long>(count) * 10) return 1;
    const int bit = static_cast<int>(k % 10);
    if (bit == 0) return 0;  // start bit
    if (bit == 9) return 1;  // stop bit
    // Data bits go out lowest first: k = 13 is bit 3 of the second character, which is data bit 2
    // of data[1].
    return (data[k / 10] >> (bit - 1)) & 1;
}

}  // namespace

std::vector<std::uint8_t> UartResample(const std::uint8_t* data, std::size_t count, int txRate,
                                       int rxRate, FramingErrorPolicy policy, Rng& rng,
                                       int* framingErrors) {
    std::vector<std::uint8_t> out;
    int errors = 0;
    if (count == 0) {
        if (framingErrors) *framingErrors = 0;
        return out;
    }
    // Equal rates copy the bytes unchanged and draw nothing from rng.
    if (txRate == rxRate && txRate > 0) {
        out.assign(data, data + count);
        if (framingErrors) *framingErrors = 0;
        return out;
    }
    // A sender without a rate (B0) puts nothing on the line; a receiver without one hears nothing.
    if (txRate <= 0 || rxRate <= 0) {
        if (framingErrors) *framingErrors = 0;
        return out;
    }

    const double txBit = 1.0 / txRate;
    const double rxBit = 1.0 / rxRate;
    const long long lastBit = static_cast<long long>(count) * 10;
    auto level = [&](double t) {
        return LevelAtBit(data, count, static_cast<long long>(std::floor(t / txBit)));
    };

    // Times are in seconds from the start of the burst. The small tolerance in the rounding below
    // keeps a t that lies on a bit boundary from slipping to the next bit.
    double t = 0.0;  // the receiver hunts for a start bit from here on
    for (;;) {
        // Next falling edge at or after t: a bit boundary k with level 1 before and 0 after.
        long long k = static_cast<long long>(std::ceil(t / txBit - 1e-9));
        if (k < 0) k = 0;
        while (k < lastBit && !(LevelAtBit(data, count, k - 1) == 1 && LevelAtBit(data, count, k) == 0)) ++k;
        if (k >= lastBit) break;
        // The edge is noticed up to a sixteenth of a receiver bit late, as with a UART that
        // samples 16 times per bit.
        const double detect = k * txBit + rng.Uniform() * rxBit / 16.0;
        if (level(detect + 0.5 * rxBit) != 0) {
            // A glitch, not a start bit: hunt again from where it was checked.
            t = detect + 0.5 * rxBit;
            continue;
        }
        unsigned value = 0;
        // Samples the middle of each data bit. Sending at 9600 and receiving at 19200, j = 0 looks
        // 0.75 sent bits in and still sees the start bit, while j = 1 and j = 2 both see data bit
        // 0.
        for (int j = 0; j < 8; ++j) value |= static_cast<unsigned>(level(detect + (1.5 + j) * rxBit)) << j;
        const double stopAt = detect + 9.5 * rxBit;
        const bool framingError = level(stopAt) == 0;
        if (framingError) ++errors;
        // A framing error still delivers a byte; the policy only decides whether it is zero or the
        // bits as sampled.
        out.push_back(framingError && policy == FramingErrorPolicy::DeliverZero
                          ? std::uint8_t{0}
                          : static_cast<std::uint8_t>(value));
        // Hunting resumes in mid stop bit, so a start bit that comes early is still caught; if the
        // line is low here, it must go high before another edge counts.
        t = stopAt;
    }
    if (framingErrors) *framingErrors = errors;
    return out;
}

}  // namespace sim
