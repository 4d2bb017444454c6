// Cuts the host's escaped frames out of the bytes the boot loader receives and un-escapes them,
// checking every byte: within a host frame 0xAA occurs only as the first header byte and 0xFF
// only as the terminator; 0x7D must be followed by 0x8A, 0xDF or 0x5D; the length field must
// match the bytes received and the checksum their sum.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// Largest L of a frame the host sends: a data frame with a full block.
inline constexpr int MAX_HOST_FRAME_LENGTH = 4 + 515;

class HostFrameReader {
public:
    struct Event {
        bool good = false;
        std::vector<std::uint8_t> frame;  // unescaped, header to terminator (good frames only)
        std::vector<std::uint8_t> wire;   // the bytes as they arrived
        std::string reason;               // why a bad frame was dropped
        bool changed = false;             // the line changed a byte of it (a fault injected here)
    };

    // Takes one received byte; `changed` says that the line changed it on the way (a fault the
    // simulator injected). Returns an event when a frame ended, good or bad. A byte that starts
    // no frame goes to the stray bytes.
    std::optional<Event> Feed(std::uint8_t b, bool changed = false);

    // Drops a frame that has begun and not ended (the sender gave up on it). Returns the event
    // when there was one.
    std::optional<Event> Abandon(const std::string& reason);

    // Forgets everything, the stray bytes included.
    void Reset();

    bool InFrame() const { return state_ != State::Hunt; }

    // Bytes received outside any frame since the last call.
    std::vector<std::uint8_t> TakeStray();
    bool HasStray() const { return !stray_.empty(); }

private:
    enum class State { Hunt, Header2, Body, Escape, Skip };

    Event Bad(std::string reason);
    std::optional<Event> Finish();

    State state_ = State::Hunt;
    std::vector<std::uint8_t> frame_;
    std::vector<std::uint8_t> wire_;
    std::vector<std::uint8_t> stray_;
    std::string skipReason_;
    bool changed_ = false;  // a byte in wire_ was changed on the line
};

}  // namespace sim
