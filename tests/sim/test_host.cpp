/*
 * Plays the host's end of an upgrade over a terminal. Small builders turn payloads into frames,
 * and TestHost moves the bytes: Fill appends what arrives to pending_, and Extract cuts checked
 * frames from it for ReadFrame. Flash drives both through a whole upgrade, first getting an
 * acknowledgement and then answering the device's requests until it finishes, fails or runs out of
 * time. Reopening or purging empties pending_, so replies not yet read are lost at those points.
 */
#include "test_host.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "frame_tools.h"
#include "iap_frame.h"

namespace simtest {

using Clock = std::chrono::steady_clock;

Bytes HostFrame(const Bytes& payload) { return iap::MakeWireFrame(payload); }

Bytes DeviceFrame(const Bytes& payload) { return iap::MakeFrame(payload); }

// The payload is the command, the block number low byte first, then the data: block 513 (0x0201)
// goes out as 01 02. Escaping happens in HostFrame, so the frame may be longer than its payload
// suggests.
Bytes DataFrame(int block, const Bytes& data) {
    Bytes payload(iap::DATA_HEADER_BYTES + data.size());
    payload[0] = iap::IAP_CMD_DATA;
    payload[1] = static_cast<std::uint8_t>(block & 0xFF);
    payload[2] = static_cast<std::uint8_t>((block >> 8) & 0xFF);
    std::copy(data.begin(), data.end(), payload.begin() + iap::DATA_HEADER_BYTES);
    return HostFrame(payload);
}

// The block count has two bytes, low byte first, so counts above 65535 would wrap.
Bytes FwInfoFrame(int blocks) {
    return HostFrame({iap::IAP_CMD_FW_INFO, static_cast<std::uint8_t>(blocks & 0xFF),
                      static_cast<std::uint8_t>((blocks >> 8) & 0xFF), iap::FW_INFO_FLAG});
}

Bytes QueryFrame() { return HostFrame({iap::IAP_CMD_QUERY}); }

Bytes UpgradeRequest() { return Bytes(iap::UPGRADE_REQUEST.begin(), iap::UPGRADE_REQUEST.end()); }

std::string Hex(const Bytes& bytes) { return iap::HexBytes(bytes); }

Bytes RandomImage(std::size_t size, unsigned seed) {
    // The standard fixes the sequence of mt19937, so a size and seed give the same image
    // everywhere.
    std::mt19937 gen(seed);
    Bytes image(size);
    for (auto& b : image) b = static_cast<std::uint8_t>(gen());
    // Make sure every escaped value occurs, so escaping is exercised.
    for (std::size_t i = 0; i + 2 < size; i += 97) {
        // The loop's bound i + 2 < size keeps these three writes inside the image; images under
        // three bytes get none.
        image[i] = 0xAA;
        image[i + 1] = 0xFF;
        image[i + 2] = 0x7D;
    }
    return image;
}

namespace {
// Throws for a rate not listed here, so a mistyped rate ends the test instead of running at some
// other speed.
speed_t Speed(int rate) {
    switch (rate) {
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        default: throw std::invalid_argument("rate " + std::to_string(rate));
    }
}
}  // namespace

void TestHost::Open(const std::string& path, int rate) {
    // Closing first keeps a second Open from leaking the descriptor.
    Close();
    path_ = path;
    // O_NOCTTY keeps the terminal from becoming the test's controlling terminal. With O_NONBLOCK,
    // reads and writes return at once, and Fill and Write do their waiting in poll.
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    SetRates(rate, rate);
}

// May be called repeatedly. Unread input is dropped, but skipped_ and hungUp_ keep what they
// recorded, across a Reopen too.
void TestHost::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pending_.clear();
}

void TestHost::Reopen(int rate) {
    Close();
    Open(path_, rate);
}

void TestHost::SetRates(int inRate, int outRate) {
    termios t {};
    // Raw mode is set on top of the current settings: without it the terminal could echo bytes or
    // translate carriage returns and newlines inside frames.
    if (::tcgetattr(fd_, &t) != 0) throw std::runtime_error("tcgetattr");
    ::cfmakeraw(&t);
    // CLOCAL ignores the modem control lines, and CREAD enables the receiver.
    t.c_cflag |= CLOCAL | CREAD;
    ::cfsetispeed(&t, Speed(inRate));
    ::cfsetospeed(&t, Speed(outRate));
    if (::tcsetattr(fd_, TCSANOW, &t) != 0) throw std::runtime_error("tcsetattr");
}

void TestHost::Write(const Bytes& bytes, bool purge) {
    if (purge) {
        ::tcflush(fd_, TCIOFLUSH);
        // Bytes already taken from the terminal must go as well, or the next ReadFrame could
        // return a reply from before the purge.
        pending_.clear();
    }
    std::size_t off = 0;
    while (off < bytes.size()) {
        // A write may take only part of the bytes, so off moves on by what was taken.
        const ssize_t n = ::write(fd_, bytes.data() + off, bytes.size() - off);
        if (n > 0) {
            off += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            // Waits up to 100 ms for room and tries again. There is no overall limit, so Write
            // returns only once every byte is taken or an error is thrown.
            pollfd p {fd_, POLLOUT, 0};
            ::poll(&p, 1, 100);
        } else {
            throw std::runtime_error(std::string("write: ") + std::strerror(errno));
        }
    }
}

// Does at most one read and returns true only if bytes were added. A false may mean a timeout, an
// error or a hang-up.
bool TestHost::Fill(milliseconds timeout) {
    pollfd p {fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    std::uint8_t buf[2048];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) {
        pending_.insert(pending_.end(), buf, buf + n);
        return true;
    }
    if (n == 0 || (n < 0 && errno == EIO)) {
        hungUp_ = true;
        // After a hang-up poll returns at once, so this pause keeps the loops of ReadFrame and
        // ReadFor from spinning until their deadline.
        std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
}

std::optional<Bytes> TestHost::Extract() {
    for (;;) {
        // Skip to a header (a lone 0xAA at the end may still become one).
        std::size_t i = 0;
        while (i < pending_.size() &&
               !(pending_[i] == 0xAA && (i + 1 == pending_.size() || pending_[i + 1] == 0x55))) {
            ++i;
        }
        skipped_.insert(skipped_.end(), pending_.begin(), pending_.begin() + static_cast<long>(i));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(i));
        // The length needs four bytes; until they are here the start stays in pending_.
        if (pending_.size() < 4) return std::nullopt;
        const int L = pending_[2] | (pending_[3] << 8);
        // L counts everything after AA 55, its own two bytes included, so 4 is a frame without
        // payload. The upper limit keeps a damaged length from making the reader wait for up to
        // 65535 bytes.
        if (L < 4 || L > 1100) {
            skipped_.push_back(pending_.front());
            pending_.erase(pending_.begin());
            continue;
        }
        if (pending_.size() < static_cast<std::size_t>(L) + 2) return std::nullopt;
        Bytes frame(pending_.begin(), pending_.begin() + L + 2);
        if (frame.back() != 0xFF || iap::FrameChecksumMismatch(frame.data())) {
            // Only the false AA is given up, because a real frame may begin among the bytes that
            // follow it.
            skipped_.push_back(pending_.front());
            pending_.erase(pending_.begin());
            continue;
        }
        pending_.erase(pending_.begin(), pending_.begin() + L + 2);
        return frame;
    }
}

std::optional<Bytes> TestHost::ReadFrame(milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    for (;;) {
        // Extract runs before the deadline check, so a frame already buffered is returned even
        // when no time is left.
        if (auto f = Extract()) return f;
        const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        Fill(std::min(left, milliseconds(50)));
    }
}

// Takes the full duration, and the result also holds bytes left in pending_ by earlier reads. No
// frames are cut out, so this is raw input.
Bytes TestHost::ReadFor(milliseconds duration) {
    const auto end = Clock::now() + duration;
    for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
        if (left.count() <= 0) break;
        Fill(std::min(left, milliseconds(50)));
    }
    Bytes out;
    out.swap(pending_);
    return out;
}

FlashOutcome Flash(TestHost& host, const std::string& path, const Bytes& image, const FlashScript& script) {
    FlashOutcome out;
    // Rounds up: 1300 bytes give (1300 + 511) / 512 = 3 blocks. An empty image gives 0, and then
    // any block request counts as the end.
    const int blocks = static_cast<int>((image.size() + 511) / 512);
    const auto start = Clock::now();
    const auto deadline = start + script.deadline;
    auto at = [&start](int ms) { return start + milliseconds(ms); };

    host.Open(path, 19200);
    // Upgrade requests at 0, 150, 300, 450 ms; at 600 the switch; queries every 200 ms.
    int requestsSent = 0;
    bool switched = false;
    auto nextQuery = at(600);
    while (!out.acknowledged && Clock::now() < deadline) {
        const auto now = Clock::now();
        if (requestsSent < 4 && now >= at(150 * requestsSent)) {
            host.Write(UpgradeRequest(), true);
            ++requestsSent;
        }
        if (!switched && now >= at(600)) {
            if (!script.forgetToSwitch) host.Reopen(115200);
            // Set even when forgetToSwitch skips the reopen: the queries then start on schedule,
            // but at 19200.
            switched = true;
        }
        if (switched && now >= nextQuery) {
            host.Write(QueryFrame(), true);
            // Counted from the planned time and not from now, so slow passes do not stretch the
            // schedule.
            nextQuery += milliseconds(200);
        }
        // Waits only until the next planned send, so that reading does not delay it.
        auto wakeAt = switched ? nextQuery : (requestsSent < 4 ? at(150 * requestsSent) : at(600));
        const auto wait = std::max(milliseconds(1), std::chrono::duration_cast<milliseconds>(wakeAt - Clock::now()));
        if (auto f = host.ReadFrame(wait)) {
            // Extract returns at least six bytes (L of 4 or more plus the header), so index 4
            // exists. Later fields need the size checks.
            const auto code = (*f)[4];
            if (code == iap::IAP_RSP_ACK && f->size() >= 6 && (*f)[5] == iap::IAP_ACK_UPGRADE) {
                out.acknowledged = true;
                out.ackBytes = *f;
            } else if (code == iap::IAP_RSP_INFO_REQUEST) {
                // An information request before the acknowledgement moves on as well.
                out.acknowledged = true;
                out.infoRequested = true;
                host.Write(FwInfoFrame(blocks), true);
                std::this_thread::sleep_for(milliseconds(3));
                host.Write(FwInfoFrame(blocks), true);
            }
        }
    }
    if (out.acknowledged && !switched && !script.forgetToSwitch) {
        host.Reopen(115200);  // acknowledged by the running firmware: switch at once
    }

    while (Clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        // Slices of 200 ms bring the loop back to its deadline check; a slice without a frame is
        // no error.
        auto f = host.ReadFrame(std::min(left, milliseconds(200)));
        if (!f) continue;
        const Bytes& r = *f;
        switch (r[4]) {
            case iap::IAP_RSP_INFO_REQUEST:
                out.infoRequested = true;
                host.Write(FwInfoFrame(blocks), true);
                std::this_thread::sleep_for(milliseconds(3));
                host.Write(FwInfoFrame(blocks), true);
                break;
            case iap::IAP_RSP_DATA_REQUEST: {
                // A block request has nine bytes: header, length, code, block number, checksum and
                // terminator.
                if (r.size() < 9) break;
                const int n = r[5] | (r[6] << 8);
                out.requests.push_back(n);
                // Leaving the range 1 to blocks is how the device shows that it has all it needs.
                // The number is recorded before this check, so it ends the list in requests.
                if (n < 1 || n > blocks) {
                    out.success = true;
                    return out;
                }
                // Blocks count from 1: for block 3 of 1300 bytes from is 1024 and len is 276. A
                // block asked for again is simply sent again.
                const std::size_t from = static_cast<std::size_t>(n - 1) * 512;
                const std::size_t len = std::min<std::size_t>(512, image.size() - from);
                host.Write(DataFrame(n, Bytes(image.begin() + static_cast<long>(from),
                                              image.begin() + static_cast<long>(from + len))),
                           true);
                break;
            }
            case iap::IAP_RSP_ERROR:
                if (r.size() < 8) break;
                out.errorCodes.push_back(r[5]);
                out.errorCode = r[5];
                // Codes outside 1 to 3 are recorded, and the upgrade goes on.
                if (script.stopAtFirstError && r[5] >= 1 && r[5] <= 3) return out;
                break;
            default:
                break;
        }
    }
    // The deadline passed: success is still false, and errorCode holds the last code received, or
    // 0.
    return out;
}

}  // namespace simtest
