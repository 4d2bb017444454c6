/*
 * Runs each received byte through a state machine that collects a frame in two forms: as it
 * arrived, for the trace, and un-escaped, for the checks. Feed drives the states; a terminator in
 * the body hands over to Finish, and a frame that fails leaves through Bad, which moves the
 * collected bytes into the event. Bytes outside a frame gather in a separate stray list until the
 * caller takes or resets it. Because 0xAA is never data, it ends a frame in progress and begins
 * the next, so the reader gets back in step even when a terminator is lost.
 */
#include "host_frame_reader.h"

#include <cstdio>

#include "iap_frame.h"

namespace sim {

namespace {
std::string Hex2(std::uint8_t b) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", b);
    return text;
}

// A broken frame's bytes are kept for the trace up to here; the rest is only skipped.
constexpr std::size_t kMaxWireKept = 4 * iap::MAX_WIRE_FRAME;
}  // namespace

// Leaves state_ to the caller, which needs Hunt after a terminator but Header2 when a new header
// cut the frame off.
HostFrameReader::Event HostFrameReader::Bad(std::string reason) {
    Event e;
    e.good = false;
    e.wire = std::move(wire_);
    e.reason = std::move(reason);
    e.changed = changed_;
    changed_ = false;
    // A moved-from vector has no guaranteed contents, so it is cleared before the next frame uses
    // it.
    wire_.clear();
    frame_.clear();
    return e;
}

std::optional<HostFrameReader::Event> HostFrameReader::Feed(std::uint8_t b, bool changed) {
    using namespace iap;
    switch (state_) {
        case State::Hunt:
            if (b == FRAME_HEADER1) {
                wire_.assign(1, b);
                changed_ = changed;
                state_ = State::Header2;
            } else {
                stray_.push_back(b);
            }
            return std::nullopt;

        case State::Header2:
            if (b == FRAME_HEADER2) {
                wire_.push_back(b);
                changed_ = changed_ || changed;
                frame_.assign({FRAME_HEADER1, FRAME_HEADER2});
                state_ = State::Body;
            } else if (b == FRAME_HEADER1) {
                stray_.push_back(FRAME_HEADER1);  // the earlier 0xAA began nothing
                // The 0xAA in wire_ now stands for this byte, so the flag is replaced, not merged:
                // a change to the earlier 0xAA does not count against the new frame.
                changed_ = changed;
            } else {
                stray_.push_back(FRAME_HEADER1);
                stray_.push_back(b);
                wire_.clear();
                changed_ = false;
                state_ = State::Hunt;
            }
            return std::nullopt;

        case State::Body:
        case State::Escape: {
            if (b == FRAME_HEADER1) {
                // A header inside a frame: the frame broke off; this byte may begin the next.
                Event e = Bad(state_ == State::Escape ? "0xAA after the escape byte 0x7D"
                                                      : "0xAA inside the frame (frame broken off)");
                // Must follow Bad, which takes the old bytes and flag along; otherwise the new
                // header would end up in the broken frame's event.
                wire_.assign(1, b);
                changed_ = changed;
                state_ = State::Header2;
                return e;
            }
            wire_.push_back(b);
            changed_ = changed_ || changed;
            if (state_ == State::Escape) {
                if (b == FRAME_TERMINATOR) {
                    state_ = State::Hunt;
                    return Bad("escape byte 0x7D directly before the terminator");
                }
                if (b != (0xAA ^ ESCAPE_XOR) && b != (0xFF ^ ESCAPE_XOR) && b != (0x7D ^ ESCAPE_XOR)) {
                    // The reason waits until the frame ends, so the remaining bytes join this one
                    // bad event instead of showing up as stray bytes.
                    skipReason_ = "invalid escape 0x7D " + Hex2(b);
                    state_ = State::Skip;
                    return std::nullopt;
                }
                // For example 0x7D 0x8A on the wire becomes the single data byte 0xAA.
                frame_.push_back(static_cast<std::uint8_t>(b ^ ESCAPE_XOR));
                state_ = State::Body;
            } else if (b == FRAME_TERMINATOR) {
                state_ = State::Hunt;
                return Finish();
            } else if (b == ESCAPE_BYTE) {
                state_ = State::Escape;
                return std::nullopt;
            } else {
                frame_.push_back(b);
            }
            // Header, length, payload and checksum: at most L + 1 bytes before the terminator.
            if (static_cast<int>(frame_.size()) > MAX_HOST_FRAME_LENGTH + 1) {
                // With L = 519 there are 520 bytes before the terminator and 521 with it, so the
                // 521st byte that is not a terminator ends up here.
                skipReason_ = "longer than the largest frame (" +
                              std::to_string(MAX_HOST_FRAME_LENGTH + 2) + " bytes) without a terminator";
                state_ = State::Skip;
            }
            return std::nullopt;
        }

        case State::Skip:
            // Discard up to the end of the broken frame, or up to the next header.
            if (b == FRAME_HEADER1) {
                Event e = Bad(skipReason_);
                wire_.assign(1, b);
                changed_ = changed;
                state_ = State::Header2;
                return e;
            }
            // The cap keeps a sender that never ends its frame from growing wire_ without limit;
            // the change flag still covers the bytes not kept.
            if (wire_.size() < kMaxWireKept) wire_.push_back(b);
            changed_ = changed_ || changed;
            if (b == FRAME_TERMINATOR) {
                state_ = State::Hunt;
                return Bad(skipReason_);
            }
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<HostFrameReader::Event> HostFrameReader::Finish() {
    using namespace iap;
    const int n = static_cast<int>(frame_.size());  // bytes before the terminator
    // Two header bytes, two length bytes and a checksum are the least; this also guards the reads
    // of the length field below.
    if (n < 5) return Bad("too short: " + std::to_string(n + 1) + " bytes after un-escaping");
    // The low byte comes first, and L is the offset of the checksum: the smallest frame has n = 5
    // and L = 4.
    const int L = frame_[2] | (frame_[3] << 8);
    if (L != n - 1) {
        return Bad("length field " + std::to_string(L) + " but the checksum is at offset " +
                   std::to_string(n - 1));
    }
    frame_.push_back(FRAME_TERMINATOR);
    // The check gets a pointer without a size, so the length had to be matched and the terminator
    // put back first.
    if (FrameChecksumMismatch(frame_.data())) {
        // Summed again only for the message, from the length field up to the checksum, and cut to
        // the low eight bits.
        unsigned sum = 0;
        for (int i = 2; i < L; ++i) sum += frame_[i];
        return Bad("checksum " + Hex2(frame_[L]) + ", the bytes sum to " +
                   Hex2(static_cast<std::uint8_t>(sum)));
    }
    Event e;
    e.good = true;
    e.changed = changed_;
    changed_ = false;
    e.frame = std::move(frame_);
    e.wire = std::move(wire_);
    frame_.clear();
    wire_.clear();
    return e;
}

std::optional<HostFrameReader::Event> HostFrameReader::Abandon(const std::string& reason) {
    if (state_ == State::Hunt) return std::nullopt;
    // A lone 0xAA is not yet a frame: it yields no event and is found among the stray bytes
    // afterwards.
    if (state_ == State::Header2) {
        stray_.push_back(iap::FRAME_HEADER1);
        wire_.clear();
        changed_ = false;
        state_ = State::Hunt;
        return std::nullopt;
    }
    state_ = State::Hunt;
    return Bad(reason);
}

// skipReason_ may stay, since it is set anew on each way into Skip.
void HostFrameReader::Reset() {
    state_ = State::Hunt;
    frame_.clear();
    wire_.clear();
    stray_.clear();
    changed_ = false;
}

std::vector<std::uint8_t> HostFrameReader::TakeStray() {
    std::vector<std::uint8_t> out;
    out.swap(stray_);
    return out;
}

}  // namespace sim
