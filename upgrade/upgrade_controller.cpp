#include "upgrade_controller.h"

namespace upgrade {

namespace {

// Texts shown to the user.
constexpr const char* TEXT_PORT_OPEN = "关闭串口";
constexpr const char* TEXT_PORT_CLOSED = "打开串口";
constexpr const char* TEXT_PORT_UNAVAILABLE = "串口被占用或者不存在!";
constexpr const char* TEXT_FILE_OPEN_ERROR = "File Open Error!";
constexpr const char* TEXT_FILE_TOO_LARGE = "固件文件过大!";
constexpr const char* TEXT_FILE_EMPTY = "固件文件为空!";
constexpr const char* TEXT_PORT_LOST = "串口已断开，升级失败，请检查端口连接情况!";
constexpr const char* TEXT_PORT_GONE = "串口已断开，请检查端口连接情况!";
// The port took nothing of a write for the write's whole time-out.
constexpr const char* TEXT_PORT_STALLED = "串口不接收数据(发送超时)，升级失败，请检查端口连接情况，给飞控重新上电后重新升级!";
constexpr const char* TEXT_PORT_STALLED_IDLE = "串口不接收数据(发送超时)，请检查端口连接情况!";
constexpr const char* TEXT_OPEN_PORT_FIRST = "请先打开串口!";
constexpr const char* TEXT_OPEN_FIRMWARE_FIRST = "请先打开固件文件!";
constexpr const char* TEXT_START_FAULT = "串口通信异常0，升级失败!";
constexpr const char* TEXT_REQUESTING = "请求升级!";
constexpr const char* TEXT_SWITCHED = "串口通信转换!";
constexpr const char* TEXT_SWITCHED_AFTER_ACK = "串口通信转换2!";
constexpr const char* TEXT_QUERYING = "查询升级!";
constexpr const char* TEXT_NO_ACK = "固件升级无响应1，升级失败，请检查端口连接情况!";
constexpr const char* TEXT_REQUESTING_FAULT = "串口通信异常1，升级失败!";
constexpr const char* TEXT_NO_INFO_REQUEST = "固件升级无响应2，升级失败，请检查端口连接情况!";
constexpr const char* TEXT_ACKED_FAULT = "串口通信异常2，升级失败!";
constexpr const char* TEXT_NO_BLOCK_REQUEST = "接收不到固件数据请求，升级失败，请检查端口连接情况!";
constexpr const char* TEXT_SUCCEEDED = "升级成功!";
constexpr const char* TEXT_FW_INFO_SENT = "SEND_FIRMWARE_INFO!";
constexpr const char* TEXT_BLOCK_SENT = "IAP_ONUPDATE:";
constexpr const char* TEXT_ACK_RECEIVED = "接收升级请求！";
constexpr const char* TEXT_FLASH_WRITE_FAILED = "flash烧写失败,固件升级已停止!";
constexpr const char* TEXT_FLASH_VERIFY_FAILED = "flash烧写校验失败,固件升级已停止!";
constexpr const char* TEXT_DEVICE_RECEIVE_TIMEOUT = "飞控长接收固件超时,升级已停止!";
constexpr const char* TEXT_DEVICE_NO_REQUEST = "飞控未接收到升级请求,请重试!";

// What the device asked for: block n, or the firmware information (0).
std::string RequestName(int block) {
    return block > 0 ? "第" + std::to_string(block) + "块" : std::string("固件信息");
}

constexpr const char* TEXT_CHECK_LINE = "请检查数据线、接头、线长和干扰!";
constexpr const char* TEXT_RESTART_BOARD = "请给飞控重新上电后重新升级!";

std::string Sent(int sent, int blocks) {
    return "已发送" + std::to_string(sent) + "/" + std::to_string(blocks) + "块";
}

// The device asked for the same thing for `ticks` from the first repeat on, `inARow` requests
// in all. A block it keeps asking for is one the line does not bring it whole; the
// information asked for again and again points to the line only when frames came damaged.
std::string StuckText(int block, int inARow, int ticks, int sent, int blocks, bool damagedFrames) {
    const std::string head = "飞控连续" + std::to_string(ticks * TICK_PERIOD_MS / 1000) + "秒反复请求" +
                             RequestName(block) + "(共" + std::to_string(inARow) + "次)，";
    if (block > 0)
        return head + "没有接受发给它的数据，" + Sent(sent, blocks) + "，升级失败，" + TEXT_CHECK_LINE;
    return head + "没有请求数据块，" + Sent(sent, blocks) + "，升级失败，" +
           (damagedFrames ? TEXT_CHECK_LINE : TEXT_RESTART_BOARD);
}

// The device kept asking for blocks without ever ending: `moved` blocks sent for requests that
// moved, `sent` of `blocks` different ones.
std::string LoopText(int moved, int sent, int blocks) {
    return "飞控不断请求数据块而不结束升级：共发送数据块" + std::to_string(moved) + "次(固件共" + std::to_string(blocks) +
           "块，其中" + std::to_string(sent) + "块发送过)，升级失败，" + TEXT_RESTART_BOARD;
}

// The data time-out, while the device kept sending frames that ask for no block.
std::string NoBlockRequestText(int sent, int blocks) {
    return "飞控有应答，但" + std::to_string(DATA_TIMEOUT_TICKS * TICK_PERIOD_MS / 1000) + "秒内没有请求数据块，" +
           Sent(sent, blocks) + "，升级失败，" + TEXT_RESTART_BOARD;
}

// The device asked for `asked` (0, or past the image) after `sent` of `blocks` blocks, and
// nothing since.
std::string EarlyEndText(int sent, int blocks, int asked) {
    const std::string what = asked == 0 ? std::string("请求第0块")
                                        : "请求第" + std::to_string(asked) + "块，固件只有" + std::to_string(blocks) + "块";
    return "飞控在已发送" + std::to_string(sent) + "/" + std::to_string(blocks) + "块时提前结束升级(" + what +
           ")，升级未完成，请重新升级!";
}

// Every block went out, then the device went silent: it may have finished.
std::string UnconfirmedText(int blocks) {
    return "已发送全部" + std::to_string(blocks) + "块，飞控没有请求结束升级，升级可能已完成但未确认，请重新升级!";
}

// After the success box, when the line damaged anything during the transfer.
std::string DamageText(const LineDamage& damage) {
    return "串口线路有数据损坏：飞控重新请求" + std::to_string(damage.reaskedBlocks) + "次，损坏的帧" +
           std::to_string(damage.droppedFrames) +
           "个；本协议的8位校验可能漏检损坏的数据，飞控重要时请在更好的线路上重新升级!";
}

// An upgrade cut short by the owner.
std::string InterruptedText(const std::string& cause, int sent, int blocks) {
    return "升级被中断(" + cause + ")，已发送" + std::to_string(sent) + "/" + std::to_string(blocks) +
           "块，请重新升级!";
}

// Payload bytes each reply must carry (code included) before its handler may read them.
int RequiredPayload(std::uint8_t code) {
    switch (code) {
        case iap::IAP_RSP_INFO_REQUEST: return iap::INFO_REQUEST_PAYLOAD_LENGTH;
        case iap::IAP_RSP_DATA_REQUEST: return iap::DATA_REQUEST_PAYLOAD_LENGTH;
        case iap::IAP_RSP_ERROR: return iap::ERROR_PAYLOAD_LENGTH;
        case iap::IAP_RSP_ACK: return iap::ACK_PAYLOAD_LENGTH;
        default: return 1;
    }
}

// Marks a tick or a reply's handling as running for as long as it lives.
class TickScope {
public:
    explicit TickScope(bool& flag) : flag_(flag) { flag_ = true; }
    ~TickScope() { flag_ = false; }
    TickScope(const TickScope&) = delete;
    TickScope& operator=(const TickScope&) = delete;

private:
    bool& flag_;
};

}  // namespace

UpgradeController::UpgradeController(UpgradePort& port, UpgradeView& view)
    : encoder(port), port(port), view(view) {
    port.SetReplyMode(replyMode);
}

void UpgradeController::Initialise() {
    portClosed = true;
    view.SetPortButtonText(TEXT_PORT_CLOSED);
    timerStarted = false;
    upgradeActive = false;
    atBootRate = true;
    image.Release();
    imageLoaded = false;
    firmwarePath.clear();
    view.SetProgressPos(0);
    ResetRxRing();
}

void UpgradeController::OnPortToggle(const std::string& selectedPath) {
    portClosed = !portClosed;
    if (portClosed) {
        view.SetPortButtonText(TEXT_PORT_CLOSED);
        port.ShutdownPort();
        if (timerStarted) {
            view.StopTimer();
            timerStarted = false;
        }
        return;
    }

    portPath = selectedPath;
    // Nothing selected: there is no port to open.
    if (!portPath.empty() && port.OpenPort(portPath, APP_BAUD)) {
        view.SetPortButtonText(TEXT_PORT_OPEN);
        atBootRate = false;
        portLost = false;
        lineLossPending = false;
        port.StartMonitor();
        return;
    }
    view.ShowMessage(TEXT_PORT_UNAVAILABLE);
    portClosed = true;
}

LoadResult UpgradeController::OnFirmwareChosen(const std::string& path) {
    view.SetPathText(path);  // shown while the file is read
    std::string error;
    const LoadResult result = image.Load(path, &error);
    lastLoadResult = result;
    if (result == LoadResult::Loaded) {
        firmwarePath = path;
        lastLoadError.clear();
        imageLoaded = true;
        view.SetProgressRange(image.BlockCount() + 2);
        return result;
    }
    // Refused: the previous image stays, and so does the path that names it.
    lastLoadError = error;
    view.SetPathText(firmwarePath);
    switch (result) {
        case LoadResult::OpenFailed:
        case LoadResult::ReadFailed:
        case LoadResult::NotAFile: view.ShowMessage(TEXT_FILE_OPEN_ERROR); break;
        case LoadResult::Empty: view.ShowMessage(TEXT_FILE_EMPTY); break;
        case LoadResult::TooLarge: view.ShowMessage(TEXT_FILE_TOO_LARGE); break;
        case LoadResult::Loaded: break;
    }
    return result;
}

void UpgradeController::OnUpgrade() {
    if (portClosed) {
        outcome = Outcome::NotStarted;
        view.ShowMessage(TEXT_OPEN_PORT_FIRST);
        return;
    }
    // A path whose file never loaded would send an image of no blocks and report success.
    if (firmwarePath.empty() || !imageLoaded) {
        outcome = Outcome::NotStarted;
        view.ShowMessage(TEXT_OPEN_FIRMWARE_FIRST);
        return;
    }

    {
        TickScope pressScope(inPress);
        StartUpgrade();
    }
    RunDeferredPortLoss();
}

void UpgradeController::StartUpgrade() {
    outcome = Outcome::None;
    failureText.clear();
    deviceFailureCode = 0;
    blockSentOnce.assign(static_cast<std::size_t>(image.BlockCount()) + 1, false);
    blocksSent = 0;
    lastBlockSent = 0;
    upgradeTicks = 0;
    lastRequest = -1;
    lastRequestTick = 0;
    requestsInARow = 0;
    repeatRunStart = 0;
    repeatedRequests = 0;
    blockRepeats = 0;
    lastBlockAt = {};
    movedBlockSends = 0;
    framesSinceRequest = 0;
    transferStarted = false;
    droppedBefore = 0;
    earlyEndPending = false;
    earlyEndTicks = 0;
    earlyEndRequest = -1;
    view.SetProgressPos(0);
    upgradeState = UPG_REQUESTING;
    tickCount = 0;
    reopenFailures = 0;
    view.StopTimer();
    view.EnableButton(Button::Upgrade, false);

    parsePosted = false;
    parseDeferred = false;
    // A port that vanished since it was opened is opened again, like one left at the boot rate.
    if (atBootRate || portLost) {
        // Back to the running firmware's rate; every press gets its own ten attempts.
        startRetries = 0;
        for (;;) {
            if (ReopenAt(APP_BAUD)) {
                port.StartMonitor();
                atBootRate = false;
                break;
            }
            port.ShutdownPort();
            ++startRetries;
            if (startRetries >= START_OPEN_ATTEMPTS) {
                outcome = Outcome::CommunicationFault;
                LogFailure(TEXT_START_FAULT);
                view.EnableButton(Button::Upgrade, true);
                return;
            }
            view.Sleep(START_RETRY_PAUSE_MS);
        }
    }

    view.EnableButton(Button::Port, false);
    view.EnableButton(Button::Browse, false);
    view.StartTimer(TICK_PERIOD_MS);
    timerStarted = true;
    upgradeActive = true;
    atBootRate = false;
    startRetries = 0;
    tickCount = 0;
}

void UpgradeController::OnTimer(int timerId) {
    if (timerId != UPGRADE_TIMER_ID) return;
    if (!upgradeActive) {
        view.StopTimer();
        return;
    }
    // A tick delivered while this thread is still inside one (a port call or box that runs
    // the event loop) would run the schedule twice for one count; the outer tick covers it.
    // Inside a reply's handling (reply-driven mode) it would parse inside that parse and act
    // on a state half changed; the ticks that follow cover it.
    if (Busy()) return;
    {
        TickScope scope(inTick);
        ParseRxFrames();
        // A reply may have ended the upgrade outright (stuck): nothing more for this tick.
        if (upgradeActive) OnUpgradeTick();
        // Replies that arrived inside the tick's port calls, left to it by their posted parses.
        if (parseDeferred && upgradeActive) {
            ParsePostedReplies();
            ActOnDecidedEnd();
        }
    }
    RunDeferredPortLoss();
}

bool UpgradeController::OnSerialRxChar(std::uint8_t byte) {
    ring.PushRxByte(byte);
    if (replyMode != ReplyMode::ReplyDriven || !upgradeActive || parsePosted) return false;
    parsePosted = true;
    return true;
}

void UpgradeController::OnPostedParse() {
    parsePosted = false;
    if (replyMode != ReplyMode::ReplyDriven || !upgradeActive) return;
    if (Busy()) {
        parseDeferred = true;
        return;
    }
    ParsePostedReplies();
    {
        // Acted on as a tick would: a tick or a loss of the line inside the success box waits.
        TickScope scope(inTick);
        ActOnDecidedEnd();
    }
    RunDeferredPortLoss();
}

void UpgradeController::ActOnDecidedEnd() {
    if (!upgradeActive || replyMode != ReplyMode::ReplyDriven) return;
    if (upgradeState == UPG_SUCCEEDED) {
        FinishSucceeded();
    } else if (upgradeState == UPG_DEVICE_FAILED) {
        EndUpgrade(Outcome::DeviceFailed);
    }
}

void UpgradeController::ParsePostedReplies() {
    do {
        parseDeferred = false;
        ParseRxFrames();
    } while (parseDeferred && upgradeActive);
}

bool UpgradeController::OnSerialLineLost() {
    portLost = true;
    lineLossPending = true;
    return true;
}

void UpgradeController::OnPortLost() {
    if (!lineLossPending) return;  // none reported, or the port was opened again since
    // Inside a tick, a reply's handling or a press: handled when that has ended.
    if (Busy()) {
        portLostInTick = true;
        return;
    }
    lineLossPending = false;
    portLostInTick = false;
    if (portClosed) return;  // closed by the user meanwhile
    const bool stalled = port.LineStalled();
    if (upgradeActive) {
        LogFailure(stalled ? TEXT_PORT_STALLED : TEXT_PORT_LOST);
        EndUpgrade(Outcome::PortLost);
    } else {
        view.AppendLog(stalled ? TEXT_PORT_STALLED_IDLE : TEXT_PORT_GONE);
    }
    // Closed as the port button closes it; the timer stops at its next tick.
    portClosed = true;
    view.SetPortButtonText(TEXT_PORT_CLOSED);
    port.ShutdownPort();
}

void UpgradeController::RunDeferredPortLoss() {
    if (!portLostInTick || Busy()) return;
    portLostInTick = false;
    OnPortLost();
}

void UpgradeController::Interrupt(const std::string& cause) {
    if (!upgradeActive) return;
    LogFailure(InterruptedText(cause, blocksSent, image.BlockCount()));
    EndUpgrade(Outcome::Interrupted);
}

void UpgradeController::OnUpgradeTick() {
    const int c = tickCount;
    ++upgradeTicks;
    switch (upgradeState) {
        case UPG_REQUESTING:
            if (c >= REQUEST_TIMEOUT_TICKS) {
                LogFailure(TEXT_NO_ACK);
                EndUpgrade(Outcome::NoResponse);
                return;
            }
            if (c < REQUEST_PHASE_TICKS && c % REQUEST_EVERY_TICKS == 0) {
                encoder.SendUpgradeRequest();
                view.AppendLog(TEXT_REQUESTING);
            } else if (c > REQUEST_PHASE_TICKS && c % QUERY_EVERY_TICKS == 0) {
                if (!atBootRate) {
                    if (SwitchToBootRate(TEXT_SWITCHED)) {
                        reopenFailures = 0;
                    } else if (++reopenFailures >= REOPEN_FAILURE_LIMIT) {
                        LogFailure(TEXT_REQUESTING_FAULT);
                        EndUpgrade(Outcome::CommunicationFault);
                        return;
                    }
                }
                if (atBootRate) {
                    encoder.frameBuf[iap::PAYLOAD_OFFSET] = iap::IAP_CMD_QUERY;
                    encoder.SendFrame(iap::QUERY_PAYLOAD_LENGTH);
                    view.AppendLog(TEXT_QUERYING);
                }
            }
            ++tickCount;
            break;

        case UPG_BOOT_ACKED:
            if (c >= ACKED_TIMEOUT_TICKS) {
                LogFailure(TEXT_NO_INFO_REQUEST);
                upgradeState = UPG_REQUESTING;
                EndUpgrade(Outcome::NoResponse);
                return;
            }
            if (!atBootRate) {
                if (SwitchToBootRate(TEXT_SWITCHED_AFTER_ACK)) {
                    reopenFailures = 0;
                } else if (++reopenFailures >= REOPEN_FAILURE_LIMIT) {
                    LogFailure(TEXT_ACKED_FAULT);
                    EndUpgrade(Outcome::CommunicationFault);
                    return;
                }
            }
            ++tickCount;
            break;

        case UPG_SENDING:
            if (++tickCount >= DATA_TIMEOUT_TICKS) {
                // Every block went out: the request that ends the upgrade may have been lost.
                // The device may have answered meanwhile, with frames that ask for no block.
                const bool allSent = blocksSent == image.BlockCount();
                Outcome how = Outcome::NoResponse;
                if (allSent) {
                    how = Outcome::FinalRequestLost;
                    LogFailure(UnconfirmedText(blocksSent));
                } else if (framesSinceRequest > 0) {
                    how = Outcome::NoBlockRequest;
                    LogFailure(NoBlockRequestText(blocksSent, image.BlockCount()));
                } else {
                    LogFailure(TEXT_NO_BLOCK_REQUEST);
                }
                upgradeState = UPG_REQUESTING;
                EndUpgrade(how);
                break;
            }
            // A request past the image that no other request followed: the device ended it.
            if (earlyEndPending && ++earlyEndTicks >= EARLY_END_TICKS) {
                LogFailure(EarlyEndText(blocksSent, image.BlockCount(), earlyEndRequest));
                upgradeState = UPG_REQUESTING;
                EndUpgrade(Outcome::EndedEarly);
            }
            break;

        case UPG_SUCCEEDED:
            FinishSucceeded();
            break;

        case UPG_DEVICE_FAILED:
            EndUpgrade(Outcome::DeviceFailed);
            break;

        case UPG_IDLE:  // no upgrade has started: ticks do nothing
            break;
    }
}

void UpgradeController::FinishSucceeded() {
    // Cleared before the box: ticks handled while it is open only stop the timer.
    upgradeActive = false;
    outcome = Outcome::Succeeded;
    // The image may have come through changed: said with the success, before its box, which
    // may stay open for long; the upgrade has ended when the box opens, not when it closes.
    if (const LineDamage damage = Damage(); damage.Suspect()) view.AppendLog(DamageText(damage));
    view.UpgradeEnded();
    view.ShowMessage(TEXT_SUCCEEDED);
    view.EnableButton(Button::Upgrade, true);
    view.EnableButton(Button::Port, true);
    view.EnableButton(Button::Browse, true);
    upgradeState = UPG_REQUESTING;
}

bool UpgradeController::CountRequest(int block) {
    const int sincePrevious = upgradeTicks - lastRequestTick;
    lastRequestTick = upgradeTicks;
    // A valid request: whatever came past the image before it was damaged on the line.
    earlyEndPending = false;
    if (block != lastRequest) {
        lastRequest = block;
        requestsInARow = 1;
        return true;
    }
    ++requestsInARow;
    ++repeatedRequests;
    // A repeat of a block is the board refusing it, unless it came before the block could
    // have reached the board.
    if (block > 0 && now() - lastBlockAt >= STALE_REPEAT) ++blockRepeats;
    // A run starts at its first repeat; a repeat after a silence as long as the limit starts
    // one afresh (the silence was the data time-out's to judge).
    if (requestsInARow == 2 || sincePrevious >= STUCK_TICKS) repeatRunStart = upgradeTicks;
    view.ShowRepeatedRequest(block, requestsInARow);
    const int runTicks = upgradeTicks - repeatRunStart;
    if (runTicks < STUCK_TICKS) return true;
    EndStuck(block > 0 ? Outcome::LineUnreliable : Outcome::Stuck,
             StuckText(block, requestsInARow, runTicks, blocksSent, image.BlockCount(), Damage().droppedFrames > 0),
             block);
    return false;
}

void UpgradeController::EndStuck(Outcome how, const std::string& text, int block) {
    ResetRxRing();  // the end is final: nothing after it in this read is acted on
    if (block > 0) view.SetProgressPos(block + 2);  // the bar names where it stopped
    LogFailure(text);
    upgradeState = UPG_REQUESTING;
    EndUpgrade(how);
}

LineDamage UpgradeController::Damage() const {
    LineDamage damage;
    damage.reaskedBlocks = blockRepeats;
    if (transferStarted) damage.droppedFrames = parser.droppedFrames + implausibleReplies - droppedBefore;
    return damage;
}

void UpgradeController::OnDeviceReply(const std::uint8_t* frame) {
    TickScope scope(inReply);
    const int L = iap::FrameLength(frame);
    if (replyObserver) replyObserver->OnReplyFrame(frame, L + 2);
    // A reply has decided how this upgrade ends: nothing after it changes that.
    if (EndDecided()) return;
    ++framesSinceRequest;

    // A reply too short for the fields its handler reads carries nothing to act on.
    const int payloadLength = L - iap::PAYLOAD_OFFSET;
    if (payloadLength < 1) return;
    const std::uint8_t code = frame[iap::PAYLOAD_OFFSET];
    if (payloadLength < RequiredPayload(code)) return;
    const std::uint8_t* field = frame + iap::PAYLOAD_OFFSET + 1;

    switch (code) {
        case iap::IAP_RSP_INFO_REQUEST: {
            framesSinceRequest = 0;
            if (!CountRequest(0)) break;
            if (!transferStarted) {
                transferStarted = true;
                droppedBefore = parser.droppedFrames + implausibleReplies;
            }
            const int n = image.BlockCount();
            std::uint8_t* payload = encoder.frameBuf.data() + iap::PAYLOAD_OFFSET;
            payload[0] = iap::IAP_CMD_FW_INFO;
            payload[1] = static_cast<std::uint8_t>(n & 0xFF);
            payload[2] = static_cast<std::uint8_t>((n >> 8) & 0xFF);
            payload[3] = iap::FW_INFO_FLAG;
            encoder.SendFrame(iap::FW_INFO_PAYLOAD_LENGTH);
            view.Sleep(FW_INFO_PAUSE_MS);
            encoder.SendFrame(iap::FW_INFO_PAYLOAD_LENGTH);
            DropHandledBytes();
            tickCount = 0;
            upgradeState = UPG_SENDING;
            view.AppendLog(TEXT_FW_INFO_SENT);
            break;
        }

        case iap::IAP_RSP_DATA_REQUEST: {
            const int n = field[0] | (field[1] << 8);
            const int blocks = image.BlockCount();
            const bool inImage = n >= 1 && n <= blocks;
            // A boot loader asks past the last block only once it has them all: before every
            // block went out, such a request is a damaged one that passed the checksum (the
            // device asks again), or the device ends the upgrade early. It is answered with
            // nothing and does not clear the tick count; when no request follows within
            // EARLY_END_TICKS the ticks end the upgrade as EndedEarly.
            if (upgradeState == UPG_SENDING && !inImage && blocksSent < blocks) {
                ++implausibleReplies;
                if (!earlyEndPending) {
                    earlyEndPending = true;
                    earlyEndTicks = 0;
                    earlyEndRequest = n;
                }
                break;
            }
            tickCount = 0;
            framesSinceRequest = 0;
            if (upgradeState != UPG_SENDING) break;
            if (!inImage) {
                // Every block went out: the end, which nothing after it in this read changes.
                ResetRxRing();
                upgradeState = UPG_SUCCEEDED;
                view.SetProgressPos(blocks + 2);
                break;
            }
            if (blockSentOnce.size() != static_cast<std::size_t>(blocks) + 1) blockSentOnce.assign(blocks + 1, false);
            if (!CountRequest(n)) break;
            if (requestsInARow == 1) {
                // Movement, bounded by the work done: a device that asks through the image
                // again and again without ending would hold the port forever.
                if (movedBlockSends >= LOOP_PASSES * blocks) {
                    EndStuck(Outcome::Stuck, LoopText(movedBlockSends, blocksSent, blocks), 0);
                    break;
                }
                ++movedBlockSends;
            }
            DropHandledBytes();
            image.SendDataBlock(n, encoder);
            lastBlockAt = now();
            if (!blockSentOnce[static_cast<std::size_t>(n)]) {
                blockSentOnce[static_cast<std::size_t>(n)] = true;
                ++blocksSent;
            }
            lastBlockSent = n;
            view.ShowBlockSent(n, n + 2, TEXT_BLOCK_SENT + std::to_string(n), blocksSent);
            break;
        }

        case iap::IAP_RSP_ERROR: {
            const std::uint8_t k = field[0];
            if (k == iap::IAP_ERR_FLASH_WRITE || k == iap::IAP_ERR_FLASH_VERIFY ||
                k == iap::IAP_ERR_RECEIVE_TIMEOUT) {
                // The end, which nothing after it in this read changes.
                upgradeState = UPG_DEVICE_FAILED;
                deviceFailureCode = k;
                ResetRxRing();
            } else {
                DropHandledBytes();
            }
            switch (k) {
                case iap::IAP_ERR_FLASH_WRITE: LogFailure(TEXT_FLASH_WRITE_FAILED); break;
                case iap::IAP_ERR_FLASH_VERIFY: LogFailure(TEXT_FLASH_VERIFY_FAILED); break;
                case iap::IAP_ERR_RECEIVE_TIMEOUT: LogFailure(TEXT_DEVICE_RECEIVE_TIMEOUT); break;
                case iap::IAP_ERR_NO_REQUEST: view.AppendLog(TEXT_DEVICE_NO_REQUEST); break;
                default: break;
            }
            break;
        }

        case iap::IAP_RSP_ACK: {
            if (upgradeState != UPG_REQUESTING || field[0] != iap::IAP_ACK_UPGRADE) break;
            view.StepProgress();
            tickCount = 0;
            upgradeState = UPG_BOOT_ACKED;
            DropHandledBytes();
            view.AppendLog(TEXT_ACK_RECEIVED);
            if (!atBootRate) {
                // The running firmware answered at its own rate: follow it to the boot loader's.
                // A failure here is retried by the ticks that follow.
                SwitchToBootRate(nullptr);
            }
            break;
        }

        default:
            break;
    }
}

void UpgradeController::ResetRxRing() {
    ring.ResetRxRing();
    parser.ResetFrame();
}

void UpgradeController::DropHandledBytes() {
    if (replyMode == ReplyMode::Paced) {
        ResetRxRing();
        return;
    }
    // The parser has taken the reply and everything before it; what follows stays to be parsed.
    parser.ResetFrame();
}

void UpgradeController::OnClose(const std::string& cause) {
    Interrupt(cause);
    if (!portClosed) port.ShutdownPort();
    if (timerStarted) view.StopTimer();
    image.Release();
    imageLoaded = false;
}

void UpgradeController::EndUpgrade(Outcome how) {
    upgradeActive = false;
    outcome = how;
    view.UpgradeEnded();
    view.EnableButton(Button::Upgrade, true);
    view.EnableButton(Button::Port, true);
    view.EnableButton(Button::Browse, true);
}

void UpgradeController::LogFailure(const std::string& text) {
    failureText = text;
    view.AppendLog(text);
}

int UpgradeController::ReopenAt(std::uint32_t baudRate) {
    const int opened = port.OpenPort(portPath, baudRate);
    if (opened) {
        portLost = false;
        lineLossPending = false;  // a loss reported before concerns the earlier open
    }
    return opened;
}

bool UpgradeController::SwitchToBootRate(const char* logText) {
    if (!ReopenAt(BOOT_BAUD)) return false;
    if (logText) view.AppendLog(logText);
    port.StartMonitor();
    atBootRate = true;
    return true;
}

}  // namespace upgrade
