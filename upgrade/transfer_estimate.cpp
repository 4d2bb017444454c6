#include "transfer_estimate.h"

#include <algorithm>

#include "iap_frame.h"

namespace upgrade {

double TransferEstimate::StallAfter(int blocks) const {
    return std::max(MIN_STALE_SECONDS, STALE_BLOCK_TIMES * PerBlock() * blocks);
}

void TransferEstimate::Update(int blocksSent, double seconds) {
    if (blocksSent < sent_) Reset();
    if (blocksSent <= sent_) return;
    if (sent_ > 0) {
        const int added = blocksSent - sent_;
        const double waited = seconds - last_;
        // The first pace is taken as it comes; after it, a stall counts only as long as a wait
        // may be, so that the time left speaks of the blocks' pace, not of the pauses.
        active_ += sent_ == 1 ? waited : std::min(waited, StallAfter(added));
    }
    sent_ = blocksSent;
    last_ = seconds;
}

std::optional<TransferEstimate::Estimate> TransferEstimate::At(int blocks, double seconds) const {
    const double perBlock = PerBlock();
    if (sent_ < 2 || perBlock <= 0) return std::nullopt;
    if (seconds - last_ > StallAfter(1)) return std::nullopt;
    Estimate e;
    e.bytesPerSecond = iap::BLOCK_SIZE / perBlock;
    e.secondsLeft = std::max(0, blocks - sent_) * perBlock;
    return e;
}

}  // namespace upgrade
