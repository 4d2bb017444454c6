/*
 * Runs the simulated device, and the serial line between it and the host, on a pseudo-terminal.
 * Start opens the terminal and launches one thread, whose loop Run reads the host's bytes into
 * inQueue, puts them through faults and rate mismatch and feeds them to the Device; replies go
 * back the same way through outQueue. The counters and the ended flag are shared with callers
 * under one mutex. Start may be called once; Stop, which the destructor also calls, joins the
 * thread, closes the descriptors and removes the link. The option parsers and the summary
 * formatter use none of this state.
 */
#include "simulator.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "device.h"
#include "i18n.h"
#include "frame_tools.h"
#include "line_model.h"

namespace sim {

// ---------------------------------------------------------------------------------------------
// Small helpers

std::optional<FailAt> ParseFailAt(std::string_view text) {
    // Splits at the first '@'. "2@10" gives code 2 at block 10; a second '@' would stay in the
    // block part and fail there as not a number.
    const auto at = text.find('@');
    if (at == std::string_view::npos) return std::nullopt;
    // Accepts a text only when from_chars uses it to the last character, so "3x", " 3" and a
    // number too large for int are refused. A minus sign does pass here and is caught by the range
    // check below.
    auto number = [](std::string_view s, int& out) {
        if (s.empty()) return false;
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        return ec == std::errc() && end == s.data() + s.size();
    };
    FailAt f;
    if (!number(text.substr(0, at), f.code) || !number(text.substr(at + 1), f.block)) return std::nullopt;
    if (f.code < 1 || f.code > 4 || f.block < 1 || f.block > 0xFFFF) return std::nullopt;
    return f;
}

// Takes DIR:N:MASK apart from left to right: "host:7:0x20" gives HostToDevice, index 7 and mask
// 32. A third colon would stay in the mask text and make it fail.
std::optional<LineFlip> ParseLineFlip(std::string_view text) {
    LineFlip flip;
    const auto first = text.find(':');
    if (first == std::string_view::npos) return std::nullopt;
    const std::string_view dir = text.substr(0, first);
    if (dir == "host") flip.direction = Direction::HostToDevice;
    else if (dir == "dev") flip.direction = Direction::DeviceToHost;
    else return std::nullopt;
    const std::string_view rest = text.substr(first + 1);
    const auto second = rest.find(':');
    if (second == std::string_view::npos) return std::nullopt;
    const std::string_view index = rest.substr(0, second);
    std::string_view mask = rest.substr(second + 1);
    if (index.empty() || mask.empty()) return std::nullopt;
    // The index is later compared with inBytes or outBytes, which count from 0 and include the
    // bytes that are then dropped.
    const auto [indexEnd, indexEc] = std::from_chars(index.data(), index.data() + index.size(), flip.index);
    if (indexEc != std::errc() || indexEnd != index.data() + index.size()) return std::nullopt;
    int base = 10;
    // from_chars does not take a 0x prefix itself, so it is cut off here. A mask without the
    // prefix is decimal: "10" means 10, not 16. A bare "0x" is too short for this branch and fails
    // below, where the 'x' is left over.
    if (mask.size() > 2 && mask[0] == '0' && (mask[1] == 'x' || mask[1] == 'X')) {
        mask.remove_prefix(2);
        base = 16;
    }
    unsigned value = 0;
    const auto [maskEnd, maskEc] = std::from_chars(mask.data(), mask.data() + mask.size(), value, base);
    // A mask of 0 would change nothing, and one above 0xFF does not fit in a byte.
    if (maskEc != std::errc() || maskEnd != mask.data() + mask.size() || value < 1 || value > 0xFF) {
        return std::nullopt;
    }
    flip.mask = static_cast<std::uint8_t>(value);
    return flip;
}

// The switch has no default case, so a compiler that warns about switches can point out a new
// Phase without a name. The "?" serves values outside the enum.
const char* PhaseName(Phase phase) {
    switch (phase) {
        case Phase::Idle: return "idle";
        case Phase::RunningFirmware: return "running firmware";
        case Phase::Restarting: return "restarting";
        case Phase::BootLoader: return "boot loader";
        case Phase::Ended: return "ended";
    }
    return "?";
}

const char* ResultName(Result result) {
    switch (result) {
        case Result::NoUpgrade: return _("no upgrade (the boot loader never started)");
        case Result::Incomplete: return _("incomplete (the image did not arrive whole)");
        case Result::Completed: return _("completed (a whole image was received)");
        case Result::DeviceFailed: return _("failed (the boot loader reported a failure)");
        case Result::SaveFailed: return _("image received but not saved");
    }
    return "?";
}

namespace {

// Columns a text takes on a terminal: two for each wide (CJK) character, one for any other.
std::size_t Columns(const std::string& text) {
    // The lead byte gives the length of each UTF-8 character, and those of three or four bytes
    // count as two columns. Two three-byte characters and a colon are 7 bytes but 5 columns. The
    // text must be valid UTF-8 for i to land on lead bytes.
    std::size_t columns = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        columns += length >= 3 ? 2 : 1;
        i += length;
    }
    return columns;
}

// A summary line's label, with its colon, padded to the values' column.
std::string Label(const char* name) {
    // Values start at column 18: "result:" takes 7 columns and gets 11 spaces. A label of 18
    // columns or more still gets one space, so it does not run into its value. Padding by bytes
    // would misalign translated labels.
    std::string label = std::string(name) + ":";
    const std::size_t columns = Columns(label);
    label.append(columns < 18 ? 18 - columns : 1, ' ');
    return label;
}

}  // namespace

// Works from the Summary alone and takes no lock, so it can format a copy after the run. The error
// line appears just when there is an error text.
std::string FormatSummary(const Summary& s) {
    std::ostringstream o;
    o << Label(_("result")) << ResultName(s.result) << "\n"
      << Label(_("blocks")) << i18n::Fill(_("{0} of {1}"), {std::to_string(s.blocks), std::to_string(s.blockCount)}) << "\n"
      << Label(_("bytes")) << s.bytes << "\n"
      << Label(_("repeats")) << s.repeats << "\n"
      << Label(_("dropped frames")) << s.droppedFrames << "\n"
      << Label(_("upgrade requests")) << s.upgradeRequests << "\n"
      << Label(_("queries")) << s.queries << "\n"
      << Label(_("duplicate info")) << s.duplicateInfo << "\n"
      << Label(_("verify mismatch")) << s.verifyMismatches << _(" blocks of the verify pass differed from the block held") << "\n"
      << Label(_("stray bytes")) << s.strayBytes << "\n"
      << Label(_("garbled in")) << s.garbledBytes << _(" bytes from the host at a wrong rate") << "\n"
      << Label(_("garbled out")) << s.garbledToHost << _(" bytes to the host at a wrong rate") << "\n"
      << Label(_("lost bytes")) << s.lostBytes << "\n"
      << Label(_("corrupted bytes")) << s.corruptedBytes << "\n"
      << Label(_("undetected")) << s.undetectedCorruptions
      << _(" frames from the host taken although the line had changed them") << "\n"
      << Label(_("changed replies")) << s.changedRepliesValid
      << _(" replies changed on the line that still pass the checksum") << "\n"
      << Label(_("whole images")) << s.upgrades << "\n";
    if (!s.error.empty()) o << Label(_("error")) << s.error << "\n";
    return o.str();
}

namespace {

// Reads errno at the moment of the call, so nothing that may change errno should run between the
// failed call and this one.
std::system_error SysError(const std::string& what) {
    return std::system_error(errno, std::generic_category(), what);
}

// The size is compared first, because std::equal would otherwise read past the end of a shorter s.
bool StartsWith(const std::string& s, std::string_view prefix) {
    return s.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin());
}

// readlink does not end its result with a zero byte, so the string is built from the returned
// length. A path that is missing or not a link gives nullopt.
std::optional<std::string> ReadLink(const std::string& path) {
    char buf[4096];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

// Makes `path` a link to `target`. Only a link into /dev/pts (one this program left behind)
// may be replaced; anything else stays and the start fails.
void MakeLink(const std::string& path, const std::string& target) {
    // lstat looks at the link itself, so a link whose old terminal no longer exists is found as
    // well. When nothing is there, the checks are passed over.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            throw std::runtime_error(i18n::Fill(_("refusing to replace {0}: it is not a symbolic link"), {path}));
        }
        const auto old = ReadLink(path);
        if (!old || !StartsWith(*old, "/dev/pts/")) {
            throw std::runtime_error(i18n::Fill(_("refusing to replace {0}: it links to {1}, not to a pseudo-terminal"),
                                                {path, old ? *old : std::string("?")}));
        }
        if (::unlink(path.c_str()) != 0) throw SysError(i18n::Fill(_("cannot remove the old link {0}"), {path}));
    }
    // symlink does not overwrite: if something has appeared at the path since the checks, this
    // fails and the start fails with it.
    if (::symlink(target.c_str(), path.c_str()) != 0) throw SysError(i18n::Fill(_("cannot make the link {0}"), {path}));
}

constexpr auto kLinger = std::chrono::seconds(1);        // after the last reply of a --once run
// How soon a closed host port is tried again, and how often the final wait looks whether the host
// has closed it.
constexpr auto kHangupRecheck = std::chrono::milliseconds(10);

// A byte is 10 bit times (start, 8 data, stop), so its length in nanoseconds is 10,000,000,000 /
// rate: 520833 ns at 19200 bit/s, 86805 ns at 115200. A rate of 0 is raised to 1 to avoid dividing
// by zero.
Clock::duration ByteTime(int rate) {
    return std::chrono::nanoseconds(10'000'000'000LL / std::max(rate, 1));
}

// One byte waiting in inQueue or outQueue. Bytes are added in the order in which they fall due, so
// the loops need to look only at the front.
struct Pending {
    std::uint8_t byte;
    Clock::time_point due;
    int rate;    // the sender's rate
    bool frame;  // part of a frame (not telemetry)
    bool frameEnd = false;  // the last byte of a frame
};

// A reply as it reaches the host, gathered byte by byte to see whether the line's changes left
// a frame that still passes every check of the host's parser.
struct ReplyOnLine {
    std::vector<std::uint8_t> delivered;
    bool changed = false;   // a byte was changed or lost
    bool garbled = false;   // sent at a rate the host does not listen at

    void Reset() {
        delivered.clear();
        changed = false;
        garbled = false;
    }
};

// True when `bytes` are exactly one well-formed device frame: header, length, checksum and
// terminator as the host checks them.
bool IsWholeDeviceFrame(const std::vector<std::uint8_t>& bytes) {
    // The smallest frame is 6 bytes with a length of 4: in AA 55 04 00 04 FF the length field is
    // 04 00 (low byte first), the sum of bytes 2 and 3 is 04, and FF ends it. The bytes are taken
    // as they are, without un-escaping.
    if (bytes.size() < 6 || bytes[0] != 0xAA || bytes[1] != 0x55) return false;
    const std::size_t length = static_cast<std::size_t>(bytes[2] | (bytes[3] << 8));
    // The size is compared before the terminator is read, which keeps length + 1 inside the
    // vector.
    if (length < 4 || bytes.size() != length + 2 || bytes[length + 1] != 0xFF) return false;
    unsigned sum = 0;
    for (std::size_t i = 2; i < length; ++i) sum += bytes[i];
    return static_cast<std::uint8_t>(sum) == bytes[length];
}

// Bytes crossing the line at mismatched rates, gathered while they come back to back.
struct Burst {
    std::vector<std::uint8_t> bytes;
    // The two rates hold for the whole burst; a byte with another pair of rates makes the old
    // burst go out first.
    int txRate = 0;
    int rxRate = 0;
    bool frame = false;  // holds frame bytes (worth a line of trace)
};

}  // namespace

// ---------------------------------------------------------------------------------------------

struct Simulator::Impl {
    // Each direction has its own generators for faults and for garbling, so draws for one purpose
    // do not shift the others. They read options.seed, not o, which has been moved from; this
    // relies on options being declared before the generators.
    explicit Impl(SimOptions o)
        : options(std::move(o)),
          faultIn(DeriveSeed(options.seed, 1)),
          faultOut(DeriveSeed(options.seed, 2)),
          garbleIn(DeriveSeed(options.seed, 3)),
          garbleOut(DeriveSeed(options.seed, 4)) {}

    SimOptions options;

    // Mutable because the const methods Ended and GetSummary lock it too.
    mutable std::mutex mutex;
    std::condition_variable endedCv;
    // These three flags go from false to true and are not set back: started by Start, ended by the
    // device thread, stopped by Stop. One object therefore serves one run.
    bool started = false;
    bool ended = false;
    bool stopped = false;

    int master = -1;
    // An eventfd that Stop writes to, so that a sleeping ppoll returns at once.
    int wakeFd = -1;
    std::string ptsPath;
    bool linkMade = false;
    std::thread thread;
    // Atomic because Run reads it without holding the mutex.
    std::atomic<bool> stopRequested{false};

    // Device thread state (guarded by `mutex` where GetSummary reads it).
    Clock::time_point start;
    // Declared before device, which is built with a reference to it, so that it is destroyed after
    // device.
    std::unique_ptr<Tracer> tracer;
    std::unique_ptr<Device> device;
    // The time of the current pass. Run sets it, and the work of that pass uses it, so a byte and
    // the reply to it carry the same time.
    Clock::time_point now;
    Rng faultIn, faultOut, garbleIn, garbleOut;
    std::deque<Pending> inQueue, outQueue;
    // When the last byte queued in each direction has left the line. Used with --line-rate, to
    // make a new byte wait for the one before it.
    Clock::time_point inLastDue{}, outLastDue{};
    Burst inBurst, outBurst;
    std::vector<std::uint8_t> writeBuf;
    // How many bytes of writeBuf come from frames. When it is 0, a loss concerns telemetry alone
    // and is left out of the trace.
    std::size_t writeBufFrameBytes = 0;
    bool hungUp = false;
    Clock::time_point hangupRecheck{};
    int garbledBytes = 0, garbledToHost = 0, lostBytes = 0, corruptedBytes = 0;
    int changedRepliesValid = 0;
    std::uint64_t inBytes = 0, outBytes = 0;  // bytes that entered the line each way
    bool inBurstChanged = false;              // a byte of inBurst was changed on the line
    ReplyOnLine reply;

    // The mask of the flips at byte `index` going `direction` (0: none).
    std::uint8_t FlipMask(Direction direction, std::uint64_t index) const {
        // Flips of the same byte add up by XOR, so two with the same mask cancel out and give 0,
        // as if there were none.
        std::uint8_t mask = 0;
        for (const LineFlip& f : options.flips) {
            if (f.direction == direction && f.index == index) mask ^= f.mask;
        }
        return mask;
    }

    struct Rates {
        int hostTx;  // the rate the host sends at
        int hostRx;  // the rate the host receives at
    };
    // On Linux, tcgetattr on the master returns the settings of the terminal side, which are the
    // host's. An input speed of B0 means "same as output". If the call fails, both rates are 0.
    Rates HostRates() const {
        termios t {};
        if (::tcgetattr(master, &t) != 0) return {0, 0};
        const int tx = SpeedToRate(::cfgetospeed(&t));
        const speed_t in = ::cfgetispeed(&t);
        const int rx = in == B0 ? tx : SpeedToRate(in);
        return {tx, rx};
    }

    void Run();
    void ReadMaster();
    void ProcessIn();
    void FlushInBurst();
    void ProcessOut();
    void FlushOutBurst();
    void WritePending();
    void Enqueue(const std::vector<std::uint8_t>& frame, const std::string& meaning);
    void EnqueueBytes(const std::vector<std::uint8_t>& bytes, bool frame);
    bool HostPortClosed() const;
    void EmitTrace();
    void LineNote(const std::string& text) { tracer->Note(now, text, "line"); }
};

Simulator::Simulator(SimOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Stop returns at once when nothing was started or it has already run. Without the join,
// destroying a running std::thread would end the process.
Simulator::~Simulator() { Stop(); }

// Sets up the terminal first, then the link, then the Tracer and the Device, and starts the thread
// last, when what it reads is in place. A failed system call throws, and the object cannot be
// started again afterwards.
std::string Simulator::Start() {
    Impl& s = *impl_;
    {
        std::lock_guard lock(s.mutex);
        if (s.started) throw std::logic_error("Simulator::Start called twice");
        s.started = true;
    }
    s.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s.master < 0) throw SysError("posix_openpt");
    // close may change errno, so the value of the failed call is kept and put back for SysError.
    // The lambda returns the exception and leaves the throw to the caller.
    auto fail = [&s](const std::string& what) {
        const int saved = errno;
        ::close(s.master);
        s.master = -1;
        errno = saved;
        return SysError(what);
    };
    if (::grantpt(s.master) != 0) throw fail("grantpt");
    if (::unlockpt(s.master) != 0) throw fail("unlockpt");
    char name[256];
    if (::ptsname_r(s.master, name, sizeof name) != 0) throw fail("ptsname");
    s.ptsPath = name;
    // ReadMaster reads until EAGAIN, and WritePending takes a full buffer as an overrun. A
    // blocking descriptor would hold the thread inside those calls, with the mutex locked.
    const int flags = ::fcntl(s.master, F_GETFL);
    if (flags < 0 || ::fcntl(s.master, F_SETFL, flags | O_NONBLOCK) != 0) throw fail("fcntl O_NONBLOCK");

    // A serial adapter passes bytes unchanged: no echo, no line editing, no translation until
    // the host sets its own mode. The rate stays as the pty starts.
    termios t {};
    if (::tcgetattr(s.master, &t) == 0) {
        const speed_t in = ::cfgetispeed(&t), out = ::cfgetospeed(&t);
        ::cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        ::cfsetispeed(&t, in);
        ::cfsetospeed(&t, out);
        ::tcsetattr(s.master, TCSANOW, &t);
    }

    // Open and close the terminal side once: from then on the master reports a hang-up while
    // no host has the port open, and what the device sends meanwhile is lost, as on a cable
    // with nobody listening (a pty that was never opened would keep it for the first opener).
    const int slave = ::open(s.ptsPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0) throw fail("open " + s.ptsPath);
    ::close(slave);

    s.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s.wakeFd < 0) throw fail("eventfd");

    // The link comes after the system calls that can fail, so their failure leaves no link behind.
    // If MakeLink throws, both descriptors are closed and its exception goes on unchanged.
    if (!s.options.linkPath.empty()) {
        try {
            MakeLink(s.options.linkPath, s.ptsPath);
        } catch (...) {
            ::close(s.wakeFd);
            s.wakeFd = -1;
            ::close(s.master);
            s.master = -1;
            throw;
        }
        s.linkMade = true;
    }

    s.start = Clock::now();
    // Bytes that the device sends from PowerOn below are queued with this time, before Run has set
    // its own.
    s.now = s.start;
    s.tracer = std::make_unique<Tracer>(s.start, static_cast<bool>(s.options.trace));
    // The Device sends through two callbacks: frames with their meaning for the trace, and plain
    // bytes marked as not part of a frame. Neither locks the mutex, because Device calls that may
    // send are made with it held, and a std::mutex cannot be locked twice by one thread.
    s.device = std::make_unique<Device>(
        s.options, *s.tracer,
        [&s](const std::vector<std::uint8_t>& frame, const std::string& meaning) { s.Enqueue(frame, meaning); },
        [&s](const std::vector<std::uint8_t>& bytes) { s.EnqueueBytes(bytes, false); });
    s.tracer->Note(s.start, "pseudo-terminal " + s.ptsPath +
                                (s.linkMade ? " (link " + s.options.linkPath + ")" : std::string()));
    {
        std::lock_guard lock(s.mutex);
        s.device->PowerOn(s.start);
    }
    s.thread = std::thread([&s] { s.Run(); });
    return s.ptsPath;
}

std::string Simulator::TerminalPath() const { return impl_->ptsPath; }

void Simulator::Stop() {
    Impl& s = *impl_;
    {
        std::lock_guard lock(s.mutex);
        if (!s.started || s.stopped) return;
        // The lock is released before the join below: Run needs the mutex to finish, so holding it
        // here would deadlock.
        s.stopped = true;
    }
    s.stopRequested = true;
    // Run may be sleeping in ppoll without a time limit, and the flag alone would not wake it.
    if (s.wakeFd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(s.wakeFd, &one, sizeof one);
    }
    if (s.thread.joinable()) s.thread.join();
    // Closed after the join, because the thread uses both descriptors until it ends.
    if (s.master >= 0) ::close(s.master);
    s.master = -1;
    if (s.wakeFd >= 0) ::close(s.wakeFd);
    s.wakeFd = -1;
    if (s.linkMade) {
        // Another run may have pointed the link at its own terminal meanwhile, as MakeLink allows;
        // the link is removed only while it still names this one.
        const auto target = ReadLink(s.options.linkPath);
        if (target && *target == s.ptsPath) ::unlink(s.options.linkPath.c_str());
        s.linkMade = false;
    }
}

// Returns false when the time runs out first. The predicate also covers a run that ended before
// the call, and spurious wake-ups.
bool Simulator::WaitForEnd(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    return impl_->endedCv.wait_for(lock, timeout, [this] { return impl_->ended; });
}

// Needs a successful Start, since it is the device thread that sets ended.
void Simulator::WaitForEnd() {
    std::unique_lock lock(impl_->mutex);
    impl_->endedCv.wait(lock, [this] { return impl_->ended; });
}

bool Simulator::Ended() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->ended;
}

// The Device's counts are copied first because the assignment replaces the whole Summary; the
// line's own counters are filled in after it. Holding the mutex keeps the numbers from changing
// half-way through the copy.
Summary Simulator::GetSummary() const {
    const Impl& s = *impl_;
    std::lock_guard lock(s.mutex);
    Summary out;
    if (s.device) out = s.device->Counts();
    out.phase = s.ended ? Phase::Ended : (s.device ? s.device->CurrentPhase() : Phase::Idle);
    out.garbledBytes = s.garbledBytes;
    out.garbledToHost = s.garbledToHost;
    out.lostBytes = s.lostBytes;
    out.corruptedBytes = s.corruptedBytes;
    out.changedRepliesValid = s.changedRepliesValid;
    return out;
}

// ---------------------------------------------------------------------------------------------
// The device thread

void Simulator::Impl::Enqueue(const std::vector<std::uint8_t>& frame, const std::string& meaning) {
    if (options.silent) {
        tracer->Line(now, "dev>host", frame, meaning + " -- not sent (silent)");
        return;
    }
    tracer->Line(now, "dev>host", frame, meaning);
    EnqueueBytes(frame, true);
}

void Simulator::Impl::EnqueueBytes(const std::vector<std::uint8_t>& bytes, bool frame) {
    if (options.silent) return;
    // The rate is stored with each byte, so bytes still queued when the device changes its rate go
    // out at the rate they were sent at.
    const int rate = device->ListenRate();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        Clock::time_point due = now;
        if (options.lineRate) {
            // A byte starts when the previous one has ended: two bytes queued together at 19200
            // bit/s on an idle line fall due about 521 and 1042 microseconds from now.
            due = std::max(now, outLastDue) + ByteTime(rate);
            outLastDue = due;
        }
        outQueue.push_back({bytes[i], due, rate, frame, frame && i + 1 == bytes.size()});
    }
}

// poll reports POLLHUP whether or not it was asked for, and the zero timeout makes this a check
// without waiting.
bool Simulator::Impl::HostPortClosed() const {
    pollfd p {master, POLLOUT, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP);
}

void Simulator::Impl::ReadMaster() {
    std::uint8_t buf[4096];
    for (;;) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) {
            hungUp = false;
            const Rates rates = HostRates();
            // When the host's rate is 0 or unknown, the device's rate sets the pace, so the bytes
            // still get sensible times.
            const int pace = rates.hostTx > 0 ? rates.hostTx : device->ListenRate();
            for (ssize_t i = 0; i < n; ++i) {
                Clock::time_point due = now;
                if (options.lineRate) {
                    due = std::max(now, inLastDue) + ByteTime(pace);
                    inLastDue = due;
                }
                inQueue.push_back({buf[i], due, rates.hostTx, true});
            }
            // Reads on until the terminal has nothing more, so one call may queue several blocks
            // of 4096 bytes.
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n < 0 && errno == EINTR) continue;
        // EIO (or 0): the host's side is closed. Check again shortly; poll would report the
        // hang-up at once and spin.
        hungUp = true;
        hangupRecheck = now + kHangupRecheck;
        return;
    }
}

// Takes the bytes that are due through the line in a fixed order: flip, drop, corrupt, then the
// comparison of rates. At equal rates a byte goes straight to the device; otherwise it joins
// inBurst, to be resampled with its neighbours.
void Simulator::Impl::ProcessIn() {
    while (!inQueue.empty() && inQueue.front().due <= now) {
        std::uint8_t b = inQueue.front().byte;
        inQueue.pop_front();
        // The rate the host's side runs at is read again for every byte: it may have changed
        // since the byte was written.
        const int hostTx = HostRates().hostTx;
        const int deviceRate = device->ListenRate();
        bool changed = false;
        // The counter moves on for each byte taken from the queue, with or without a flip, so the
        // index in --flip does not depend on the random faults.
        if (const std::uint8_t mask = FlipMask(Direction::HostToDevice, inBytes++)) {
            const std::uint8_t was = b;
            b = static_cast<std::uint8_t>(b ^ mask);
            ++corruptedBytes;
            changed = true;
            char text[80];
            std::snprintf(text, sizeof text, "host>dev byte %02X became %02X on the line (flip)", was, b);
            LineNote(text);
        }
        // A lost byte skips the corruption step and the device. If it was flipped before, it has
        // already been counted as corrupted too.
        if (faultIn.Chance(options.dropProbability)) {
            ++lostBytes;
            char text[64];
            std::snprintf(text, sizeof text, "host>dev byte %02X lost on the line (drop)", b);
            LineNote(text);
            continue;
        }
        if (faultIn.Chance(options.corruptProbability)) {
            const std::uint8_t was = b;
            // Flips one of bits 0 to 7: 0x55 with bit 3 becomes 0x5D.
            b = static_cast<std::uint8_t>(b ^ (1u << faultIn.Below(8)));
            ++corruptedBytes;
            changed = true;
            char text[80];
            std::snprintf(text, sizeof text, "host>dev byte %02X became %02X on the line (corrupt)", was, b);
            LineNote(text);
        }
        if (hostTx == deviceRate) {
            // An earlier burst is still held back at this point; sending it first keeps the bytes
            // in order.
            FlushInBurst();
            device->OnByte(b, now, changed);
            continue;
        }
        if (!inBurst.bytes.empty() && (inBurst.txRate != hostTx || inBurst.rxRate != deviceRate)) FlushInBurst();
        inBurst.txRate = hostTx;
        inBurst.rxRate = deviceRate;
        inBurst.bytes.push_back(b);
        inBurstChanged = inBurstChanged || changed;
    }
    // With no byte left to follow, the burst is complete. It is flushed before EndOfInput, so the
    // device has heard everything by then. EndOfInput is also called on a pass in which no byte
    // arrived.
    if (inQueue.empty()) {
        FlushInBurst();
        device->EndOfInput(now);
    }
}

void Simulator::Impl::FlushInBurst() {
    if (inBurst.bytes.empty()) return;
    int framingErrors = 0;
    const std::vector<std::uint8_t> heard =
        UartResample(inBurst.bytes.data(), inBurst.bytes.size(), inBurst.txRate, inBurst.rxRate,
                     FramingErrorPolicy::KeepValue, garbleIn, &framingErrors);
    // Counts the bytes sent, not the characters heard, whose number may differ.
    garbledBytes += static_cast<int>(inBurst.bytes.size());
    LineNote("host>dev " + std::to_string(inBurst.bytes.size()) + " bytes sent at " +
             std::to_string(inBurst.txRate) + " bit/s while the device listens at " +
             std::to_string(inBurst.rxRate) + " bit/s: " + iap::HexBytes(inBurst.bytes) + " -> arrived as [" +
             iap::HexBytes(heard) + "], " + std::to_string(framingErrors) + " framing errors");
    inBurst.bytes.clear();
    // Resampling loses which character came from which byte: when the line changed any of
    // them, every character heard counts as changed.
    const bool changed = std::exchange(inBurstChanged, false);
    for (const std::uint8_t b : heard) device->OnByte(b, now, changed);
}

// The counterpart of ProcessIn for the device's bytes. It also gathers each reply as the host will
// see it, to find changes that the checksum misses, and collects the output in writeBuf for a
// single write at the end.
void Simulator::Impl::ProcessOut() {
    while (!outQueue.empty() && outQueue.front().due <= now) {
        std::uint8_t b = outQueue.front().byte;
        const int rate = outQueue.front().rate;
        const bool frame = outQueue.front().frame;
        const bool frameEnd = outQueue.front().frameEnd;
        outQueue.pop_front();
        const int hostRx = HostRates().hostRx;
        bool changed = false;
        // outBytes counts telemetry as well as frame bytes, so the status lines move the index
        // that a dev flip needs to hit a certain reply.
        if (const std::uint8_t mask = FlipMask(Direction::DeviceToHost, outBytes++)) {
            const std::uint8_t was = b;
            b = static_cast<std::uint8_t>(b ^ mask);
            ++corruptedBytes;
            changed = true;
            char text[80];
            std::snprintf(text, sizeof text, "dev>host byte %02X became %02X on the line (flip)", was, b);
            if (frame) LineNote(text);
        }
        // Kept as a flag instead of leaving the loop here: the last byte of a frame must still
        // close the reply below, even when it is lost, or the next reply would be added to this
        // one.
        bool lost = false;
        if (faultOut.Chance(options.dropProbability)) {
            ++lostBytes;
            lost = true;
            char text[64];
            std::snprintf(text, sizeof text, "dev>host byte %02X lost on the line (drop)", b);
            if (frame) LineNote(text);
        } else if (faultOut.Chance(options.corruptProbability)) {
            const std::uint8_t was = b;
            b = static_cast<std::uint8_t>(b ^ (1u << faultOut.Below(8)));
            ++corruptedBytes;
            changed = true;
            char text[80];
            std::snprintf(text, sizeof text, "dev>host byte %02X became %02X on the line (corrupt)", was, b);
            if (frame) LineNote(text);
        }
        if (frame) {
            reply.changed = reply.changed || changed || lost;
            reply.garbled = reply.garbled || hostRx != rate;
            if (!lost) reply.delivered.push_back(b);
            if (frameEnd) {
                // The sum can survive when two changes cancel out: 01 02 turned into 00 03 still
                // adds up to 3. Replies garbled by a wrong rate are not judged here.
                if (reply.changed && !reply.garbled && IsWholeDeviceFrame(reply.delivered)) {
                    ++changedRepliesValid;
                    LineNote("dev>host the reply arrives as [" + iap::HexBytes(reply.delivered) +
                             "]: changed on the line, yet a valid frame");
                }
                reply.Reset();
            }
        }
        if (lost) continue;
        if (hostRx == rate) {
            FlushOutBurst();
            writeBuf.push_back(b);
            if (frame) ++writeBufFrameBytes;
            continue;
        }
        if (!outBurst.bytes.empty() && (outBurst.txRate != rate || outBurst.rxRate != hostRx)) FlushOutBurst();
        outBurst.txRate = rate;
        outBurst.rxRate = hostRx;
        outBurst.frame = outBurst.frame || frame;
        outBurst.bytes.push_back(b);
    }
    // While bytes are still waiting for their time, the burst stays open, so that neighbours are
    // resampled together.
    if (outQueue.empty()) FlushOutBurst();
    WritePending();
}

void Simulator::Impl::FlushOutBurst() {
    if (outBurst.bytes.empty()) return;
    int framingErrors = 0;
    const std::vector<std::uint8_t> heard =
        UartResample(outBurst.bytes.data(), outBurst.bytes.size(), outBurst.txRate, outBurst.rxRate,
                     FramingErrorPolicy::DeliverZero, garbleOut, &framingErrors);
    garbledToHost += static_cast<int>(outBurst.bytes.size());
    if (outBurst.frame) {
        LineNote("dev>host " + std::to_string(outBurst.bytes.size()) + " bytes sent at " +
                 std::to_string(outBurst.txRate) + " bit/s while the host listens at " +
                 std::to_string(outBurst.rxRate) + " bit/s: arrived as [" + iap::HexBytes(heard) + "], " +
                 std::to_string(framingErrors) + " framing errors");
        // If one byte of the burst came from a frame, the whole result counts as frame bytes,
        // because resampling does not keep the two apart.
        writeBufFrameBytes += heard.size();
    }
    outBurst.bytes.clear();
    outBurst.frame = false;
    writeBuf.insert(writeBuf.end(), heard.begin(), heard.end());
}

void Simulator::Impl::WritePending() {
    if (writeBuf.empty()) return;
    // A pty keeps what is written while its other side is closed and hands it to the next
    // opener; a serial line with nobody listening loses it.
    if (hungUp || HostPortClosed()) {
        // Telemetry sent to a closed port is lost without a trace line, which would otherwise be
        // written again and again while no host is there.
        if (writeBufFrameBytes > 0) {
            LineNote("dev>host " + std::to_string(writeBuf.size()) + " bytes lost: the host's port is closed");
        }
        writeBuf.clear();
        writeBufFrameBytes = 0;
        return;
    }
    std::size_t off = 0;
    while (off < writeBuf.size()) {
        // A write may take just part of the buffer, so off moves on by what was accepted and the
        // rest is tried again.
        const ssize_t n = ::write(master, writeBuf.data() + off, writeBuf.size() - off);
        if (n > 0) {
            off += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The host is not reading and its input is full: the rest overruns.
        if (writeBufFrameBytes > 0) {
            LineNote("dev>host " + std::to_string(writeBuf.size() - off) + " bytes lost: the host does not read");
        }
        break;
    }
    // Reached after a full write and after an overrun alike: what the host had no room for is not
    // kept for a later try.
    writeBuf.clear();
    writeBufFrameBytes = 0;
}

// The lines are taken under the mutex but handed out after it is released, so a slow trace output
// does not hold up callers of GetSummary or Ended.
void Simulator::Impl::EmitTrace() {
    std::vector<std::string> lines;
    {
        std::lock_guard lock(mutex);
        lines = tracer->Take();
    }
    if (!options.trace) return;
    for (const auto& line : lines) options.trace(line);
}

// Each turn handles what is due, hands out the trace, checks whether to end, works out the next
// moment of interest and sleeps in ppoll until then or until the host or Stop wakes it. New input
// is queued at the end of a turn and handled in the next.
void Simulator::Impl::Run() {
    std::optional<Clock::time_point> lingerUntil;
    for (;;) {
        {
            std::lock_guard lock(mutex);
            now = Clock::now();
            // Bytes and timers that are due now may make more due now (a zero flash time):
            // go round until nothing is.
            for (int round = 0; round < 64; ++round) {
                // Timers come first, and ProcessOut runs on both sides of ProcessIn so that
                // replies to this input leave in the same round. Once the device has finished,
                // input is thrown away, so old bytes do not wake the loop.
                if (!device->Finished()) device->OnTime(now);
                ProcessOut();
                if (!device->Finished()) ProcessIn();
                else inQueue.clear();
                ProcessOut();
                const auto next = device->NextDeadline();
                if (!next || *next > now || device->Finished()) break;
            }
            if (device->Finished() && !lingerUntil) {
                // Let the host read the last reply before the line goes away.
                lingerUntil = now + kLinger;
                tracer->Note(now, "run ends (once)");
            }
        }
        EmitTrace();
        if (stopRequested) break;
        // A finished run ends when its last reply is out and the host has closed its port, or
        // after the linger time if it does not.
        if (lingerUntil && outQueue.empty() && (hungUp || HostPortClosed() || now >= *lingerUntil)) break;

        std::optional<Clock::time_point> wake;
        // Keeps the earliest of the times offered. If none is, wake stays empty and ppoll waits
        // for a descriptor alone.
        auto consider = [&wake](std::optional<Clock::time_point> t) {
            if (t && (!wake || *t < *wake)) wake = t;
        };
        {
            std::lock_guard lock(mutex);
            if (!device->Finished()) consider(device->NextDeadline());
        }
        if (!inQueue.empty()) consider(inQueue.front().due);
        if (!outQueue.empty()) consider(outQueue.front().due);
        if (hungUp) consider(hangupRecheck);
        // While the run lingers, it wakes at least every 10 ms to see whether the host has closed
        // its port.
        if (lingerUntil) consider(std::min(*lingerUntil, Clock::now() + kHangupRecheck));

        // ppoll ignores a negative descriptor, which keeps a closed port from waking the loop
        // before the recheck time.
        pollfd fds[2] = {{wakeFd, POLLIN, 0}, {hungUp ? -1 : master, POLLIN, 0}};
        timespec ts {};
        timespec* tsp = nullptr;
        if (wake) {
            // A moment already past gives a zero timeout instead of a negative one. 1,500,000,000
            // ns become 1 s and 500,000,000 ns. ppoll takes nanoseconds, where poll's milliseconds
            // would be too coarse for byte times of about 87 microseconds.
            const auto left = std::max(Clock::duration::zero(), *wake - Clock::now());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
            tsp = &ts;
        }
        const int ready = ::ppoll(fds, 2, tsp, nullptr);
        if (ready < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) break;
        std::lock_guard lock(mutex);
        now = Clock::now();
        // Puts the master back into the next ppoll; if the port is still closed, ReadMaster sets
        // the flag again.
        if (hungUp && now >= hangupRecheck) hungUp = false;
        // A hang-up leads to a read as well, so bytes written before the host closed its port are
        // still taken.
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) ReadMaster();
    }
    std::lock_guard lock(mutex);
    // Set on each way out of the loop, a failed ppoll included, and under the mutex, so that a
    // waiting WaitForEnd cannot miss it.
    ended = true;
    endedCv.notify_all();
}

}  // namespace sim
