// The rate and the time left of a transfer, from the moments the upgrade made progress: each
// time a block went out that had not gone out before. Blocks asked for again, in another order
// or after a pause do not count, so the estimate neither races ahead nor grows without bound;
// while no new block comes for a while it says nothing at all. Free of any toolkit and clock:
// the owner hands it the count and its own monotonic seconds. Every view of an upgrade uses it
// (the windows' bars, the terminal's bar, the station's live lines).
#pragma once

#include <optional>

namespace upgrade {

class TransferEstimate {
public:
    struct Estimate {
        double bytesPerSecond = 0;
        double secondsLeft = 0;
    };

    // A wait for a new block longer than this is a stall: no estimate while it lasts, and it
    // counts only this long in the pace after it. Never less than MIN_STALE_SECONDS, however fast
    // the blocks came before.
    static constexpr double MIN_STALE_SECONDS = 2.0;
    static constexpr double STALE_BLOCK_TIMES = 5.0;

    // A new upgrade: nothing known yet.
    void Reset() { *this = TransferEstimate(); }
    // `blocksSent` different blocks have gone out by `seconds`. A count that grew is progress;
    // one that shrank starts a new transfer.
    void Update(int blocksSent, double seconds);
    // With `blocks` in the image, at `seconds`: nothing before the second new block, nor while
    // no new block came for longer than a stall (see above).
    std::optional<Estimate> At(int blocks, double seconds) const;

private:
    double PerBlock() const { return sent_ > 1 ? active_ / (sent_ - 1) : 0; }
    // How long a wait for `blocks` new blocks may be before it is a stall.
    double StallAfter(int blocks) const;

    int sent_ = 0;
    double last_ = 0;    // when the count last grew
    double active_ = 0;  // the time the blocks after the first took, stalls cut short
};

}  // namespace upgrade
