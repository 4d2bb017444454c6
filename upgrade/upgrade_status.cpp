#include "upgrade_status.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace upgrade {

namespace {

UpgradePhase PhaseOf(const StatusSnapshot& s, UpgradePhase previous) {
    if (s.active) {
        switch (s.state) {
            case UPG_BOOT_ACKED: return UpgradePhase::SwitchingRate;
            case UPG_SENDING: return s.blocksSent > 0 ? UpgradePhase::Sending : UpgradePhase::SendingInfo;
            case UPG_SUCCEEDED:
            case UPG_DEVICE_FAILED: return UpgradePhase::Sending;  // decided, acted on at the next tick
            case UPG_REQUESTING:
            case UPG_IDLE: return UpgradePhase::Waiting;
        }
        return UpgradePhase::Waiting;
    }
    switch (s.outcome) {
        case Outcome::None: return previous == UpgradePhase::Idle ? UpgradePhase::Idle : previous;
        case Outcome::NotStarted: return previous;
        case Outcome::Succeeded: return UpgradePhase::Succeeded;
        case Outcome::NoResponse:
        case Outcome::DeviceFailed:
        case Outcome::CommunicationFault:
        case Outcome::PortLost:
        case Outcome::FinalRequestLost:
        case Outcome::LineUnreliable:
        case Outcome::Stuck:
        case Outcome::NoBlockRequest:
        case Outcome::EndedEarly:
        case Outcome::Interrupted: return UpgradePhase::Failed;
    }
    return previous;
}

bool Running(UpgradePhase phase) {
    return phase == UpgradePhase::Waiting || phase == UpgradePhase::SwitchingRate ||
           phase == UpgradePhase::SendingInfo || phase == UpgradePhase::Sending;
}

// Cuts to whole seconds, with negative times as 0: 12.9 gives 12秒.
std::string Seconds(double seconds) { return std::to_string(static_cast<long long>(std::max(0.0, seconds))) + "秒"; }

}  // namespace

const char* OutcomeText(Outcome outcome) {
    switch (outcome) {
        case Outcome::None: return "none";
        case Outcome::Succeeded: return "succeeded";
        case Outcome::NotStarted: return "not started";
        case Outcome::NoResponse: return "failed: no response";
        case Outcome::DeviceFailed: return "failed: the board reported a failure";
        case Outcome::CommunicationFault: return "failed: the port could not be reopened";
        case Outcome::PortLost: return "failed: the port disappeared";
        case Outcome::FinalRequestLost: return "failed: the last block was not confirmed";
        case Outcome::LineUnreliable: return "failed: a block asked for again and again, the line loses data";
        case Outcome::Stuck: return "failed: the board is stuck";
        case Outcome::NoBlockRequest: return "failed: the board answered, but asked for no block";
        case Outcome::EndedEarly: return "failed: the board ended the upgrade early";
        case Outcome::Interrupted: return "failed: interrupted";
    }
    return "unknown";
}

void UpgradeStatus::Update(const StatusSnapshot& s) {
    const UpgradePhase next = PhaseOf(s, phase_);
    // Waiting after a phase that was not running marks a new upgrade; falling back to Waiting
    // within a running one keeps the start time, repeats and estimate. The reset must come before
    // the estimate is fed below, or this snapshot's sample would be lost.
    if (next == UpgradePhase::Waiting && !Running(phase_)) {
        phaseStart_ = s.seconds;  // a new upgrade
        inARow_ = 0;
        estimate_.Reset();
    }
    if (Running(next)) estimate_.Update(s.blocksSent, s.seconds);
    if (next != phase_ && next != UpgradePhase::Waiting) phaseStart_ = s.seconds;
    phase_ = next;
    now_ = s.seconds;
    blocks_ = s.blocks;
    if (Running(next) || next == UpgradePhase::Succeeded) blocksSent_ = s.blocksSent;
}

void UpgradeStatus::ShowRepeat(int block, int inARow) {
    repeatedBlock_ = block;
    inARow_ = inARow;
}

std::string UpgradeStatus::PhaseText() const {
    std::string text;
    switch (phase_) {
        case UpgradePhase::Idle: break;
        case UpgradePhase::Waiting: text = "等待飞控响应 " + Seconds(now_ - phaseStart_); break;
        case UpgradePhase::SwitchingRate: text = "切换到引导程序速率" + std::to_string(BOOT_BAUD); break;
        case UpgradePhase::SendingInfo: text = "已发送固件信息，等待数据请求"; break;
        case UpgradePhase::Sending: {
            text = "正在发送";
            // Without an estimate the bare text stands alone. 1843.2 bytes per second, divided by
            // 1024, shows as 1.8KB/s.
            if (const auto e = estimate_.At(blocks_, now_)) {
                char rate[32];
                std::snprintf(rate, sizeof rate, " %.1fKB/s", e->bytesPerSecond / 1024.0);
                text += rate;
                // Rounded up before Seconds cuts the fraction: 34.2 seconds left shows as 35.
                text += " 剩余" + Seconds(std::ceil(e->secondsLeft));
            }
            break;
        }
        case UpgradePhase::Succeeded: return "升级成功";
        case UpgradePhase::Failed: text = "升级失败"; break;  // with the repeats that stuck it
    }
    // A single request is normal and stays hidden. Block 14 asked for 3 times adds 第14块重复请求3次.
    // Success has already returned, so it shows no repeats.
    if (inARow_ > 1) {
        const std::string what = repeatedBlock_ > 0 ? "第" + std::to_string(repeatedBlock_) + "块" : std::string("固件信息");
        text += (text.empty() ? "" : "  ") + what + "重复请求" + std::to_string(inARow_) + "次";
    }
    return text;
}

std::string UpgradeStatus::BarText(int minimum, int maximum, int value, bool countsBlocks) const {
    const int span = maximum - minimum;
    // Prevents a division by zero and gives std::clamp the ordered limits it needs.
    if (span <= 0) return std::string();
    const int position = std::clamp(value, minimum, maximum) - minimum;
    const int percent = static_cast<int>(static_cast<long long>(position) * 100 / span);
    // Assumes a bar that starts at 0. For 0 .. 33 at value 15 this gives 31 blocks with 13 sent,
    // and 1500 / 33 cuts to 45, so the text begins 45%  (13 / 31).
    const int blocks = maximum - STATUS_STEPS_BEFORE_BLOCKS;
    std::string shown = std::to_string(percent) + "%";
    if (countsBlocks && blocks > 0) {
        const int sent = std::clamp(value - STATUS_STEPS_BEFORE_BLOCKS, 0, blocks);
        shown += "  (" + std::to_string(sent) + " / " + std::to_string(blocks) + ")";
    }
    const std::string phase = PhaseText();
    if (!phase.empty()) shown += "  " + phase;
    return shown;
}

StatusSnapshot SnapshotOf(const UpgradeController& controller, double seconds) {
    StatusSnapshot snapshot;
    snapshot.active = controller.UpgradeActive();
    snapshot.state = controller.State();
    snapshot.outcome = controller.outcome;
    snapshot.blocks = controller.image.BlockCount();
    snapshot.blocksSent = controller.BlocksSent();
    snapshot.seconds = seconds;
    return snapshot;
}

}  // namespace upgrade
