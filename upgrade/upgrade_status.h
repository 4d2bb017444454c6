// What the progress bar says: the percentage and the blocks sent, then what the upgrade is
// doing now in plain words (waiting for the board, switching to the boot loader's rate,
// sending with its rate and the time left, blocks asked for again) and how it ended. Free of
// any toolkit: a window reads the controller into a StatusSnapshot now and then (every tick,
// every block), hands it to Update, and shows BarText and Failed. Texts are UTF-8.
#pragma once

#include <string>

#include "transfer_estimate.h"
#include "upgrade_controller.h"

namespace upgrade {

enum class UpgradePhase {
    Idle,           // no upgrade has run yet
    Waiting,        // the upgrade request and the queries go out; the board has not answered
    SwitchingRate,  // the board acknowledged; the port follows it to BOOT_BAUD
    SendingInfo,    // the firmware information went out; no block asked for yet
    Sending,        // blocks go out
    Succeeded,
    Failed,
};

// The controller as the window reads it at one moment.
struct StatusSnapshot {
    bool active = false;           // UpgradeController::UpgradeActive()
    UpgradeState state = UPG_IDLE;
    Outcome outcome = Outcome::None;
    int blocks = 0;                // the image's block count
    int blocksSent = 0;            // blocks sent at least once in this upgrade
    double seconds = 0;            // the owner's monotonic clock
};

// The bar reserves this many steps before the first block (the acknowledgement, the firmware
// information): 0 .. blocks + 2.
inline constexpr int STATUS_STEPS_BEFORE_BLOCKS = 2;

// How an upgrade ended, in a few words for the log file: "succeeded", "no response", ...
const char* OutcomeText(Outcome outcome);

// The controller read now, `seconds` on the owner's monotonic clock.
StatusSnapshot SnapshotOf(const UpgradeController& controller, double seconds);

class UpgradeStatus {
public:
    // Reads a snapshot: an upgrade that has started, moved on or ended changes the phase; the
    // phase's start and the sending's start are kept for the seconds and the rate. A refused
    // press (Outcome::NotStarted) leaves the last upgrade's phase.
    void Update(const StatusSnapshot& snapshot);

    // The device asks for block `block` (0: the firmware information) `inARow` times in a row.
    // Shown until ClearRepeat or the next upgrade.
    void ShowRepeat(int block, int inARow);
    void ClearRepeat() { inARow_ = 0; }
    int RepeatedBlock() const { return inARow_ > 1 ? repeatedBlock_ : -1; }

    UpgradePhase Phase() const { return phase_; }
    // The last upgrade failed, whatever the bar's position (red, also at 0 %).
    bool Failed() const { return phase_ == UpgradePhase::Failed; }
    bool Succeeded() const { return phase_ == UpgradePhase::Succeeded; }

    // What the phase says, without percentage and blocks: "等待飞控响应 12秒",
    // "正在发送 1.8KB/s 剩余35秒  第14块重复请求3次", "升级失败"; empty while idle. The rate
    // and the time left come from the new blocks only, and are left out while none comes.
    std::string PhaseText() const;

    // The bar's whole text for a bar at `value` in minimum .. maximum: "42%", "42%  (13 / 31)"
    // once the range counts an image's blocks, then the phase text. Empty for an empty range.
    std::string BarText(int minimum, int maximum, int value, bool countsBlocks) const;

private:
    UpgradePhase phase_ = UpgradePhase::Idle;
    double now_ = 0;
    double phaseStart_ = 0;     // when the upgrade started (Waiting) or the current phase began
    TransferEstimate estimate_;  // the rate and the time left, from the new blocks
    int blocks_ = 0;
    int blocksSent_ = 0;
    int repeatedBlock_ = -1;
    int inARow_ = 0;
};

}  // namespace upgrade
