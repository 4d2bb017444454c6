// CSerialPort on pseudo-terminal pairs: the test plays the flight controller on the master side.
#include "ending_server.h"
#include "event_loop.h"
#include "hostile_server.h"
#include "pty_pair.h"
#include "rfc2217.h"
#include "ser2net_server.h"
#include "serial_port.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

using namespace serial;
using serial_test::PtyPair;
using serial_test::WaitUntil;
using namespace std::chrono_literals;

namespace {

struct Message {
    unsigned message;
    std::uintptr_t wParam;
    std::intptr_t lParam;
    bool operator==(const Message&) const = default;
};

std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    }
    return v;
}

double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The owner as the command-line flasher has it: an event loop on the test's thread.
class SerialPortTest : public ::testing::Test {
protected:
    SerialPortTest()
        : owner(loop,
                [this](unsigned m, std::uintptr_t w, std::intptr_t l) {
                    messages.push_back({m, w, l});
                },
                [this](const std::string& text) { errors.push_back(text); }) {}

    ~SerialPortTest() override { port.ShutdownPort(); }

    int Open(const std::string& path, std::uint32_t rate = APP_BAUD,
             std::uint32_t mask = EV_RXCHAR | EV_RXFLAG, std::uint32_t stopBits = 1) {
        return port.OpenPort(&owner, path, rate, 'N', 8, stopBits, mask, 1024);
    }

    // Runs the loop until `condition` holds (or 10 s passed).
    template <class F>
    bool PumpUntil(F condition, std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            loop.processEvents(5ms);
        }
        return true;
    }

    void PumpFor(std::chrono::milliseconds time) {
        const auto deadline = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < deadline) {
            loop.processEvents(5ms);
        }
    }

    // Reads what the port wrote while handling the deliveries, as a real owner keeps doing.
    std::vector<std::uint8_t> ReadFromLine(const PtyPair& pty, std::size_t count,
                                           std::chrono::milliseconds timeout = 10s) {
        std::vector<std::uint8_t> got;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
            const std::vector<std::uint8_t> more = pty.read(count - got.size(), 5ms);
            got.insert(got.end(), more.begin(), more.end());
            loop.processPending();
        }
        return got;
    }

    std::vector<std::uint8_t> ReceivedBytes() const {
        std::vector<std::uint8_t> out;
        for (const Message& m : messages) {
            if (m.message == WM_SERIAL_RXCHAR) {
                out.push_back(static_cast<std::uint8_t>(m.wParam));
            }
        }
        return out;
    }

    EventLoop loop;
    std::vector<Message> messages;
    std::vector<std::string> errors;
    LoopSerialOwner owner;
    CSerialPort port;
};

TEST_F(SerialPortTest, EveryByteValueArrivesInOrderWithOneDeliveryEach) {
    PtyPair pty;
    ASSERT_EQ(Open(pty.path, APP_BAUD, EV_RXCHAR), 1);
    ASSERT_EQ(port.StartMonitor(), 1);

    std::vector<std::uint8_t> sent(256);
    std::iota(sent.begin(), sent.end(), 0);
    sent.insert(sent.end(), sent.begin(), sent.end());  // twice, 512 bytes
    pty.write(sent);

    ASSERT_TRUE(PumpUntil([&] { return messages.size() >= sent.size(); }));
    PumpFor(100ms);
    ASSERT_EQ(messages.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(messages[i], (Message{WM_SERIAL_RXCHAR, sent[i], 0})) << "at " << i;
    }
    EXPECT_TRUE(errors.empty());
}

TEST_F(SerialPortTest, MaskBitsAreDeliveredAfterEachDrainInTableOrder) {
    struct Case {
        std::uint32_t mask;
        std::vector<unsigned> expected;
    };
    const Case cases[] = {
        {EV_RXCHAR, {WM_SERIAL_RXCHAR}},
        // The mask every caller uses: RXFLAG follows the byte whether or not it is 'q'.
        {EV_RXCHAR | EV_RXFLAG, {WM_SERIAL_RXCHAR, WM_SERIAL_RXFLAG}},
        {EV_RXCHAR | EV_RING | EV_CTS, {WM_SERIAL_RXCHAR, WM_SERIAL_CTS, WM_SERIAL_RING}},
        {EV_RXCHAR | EV_RXFLAG | EV_CTS | EV_BREAK | EV_ERR | EV_RING,
         {WM_SERIAL_RXCHAR, WM_SERIAL_CTS, WM_SERIAL_RXFLAG, WM_SERIAL_BREAK, WM_SERIAL_ERR,
          WM_SERIAL_RING}},
    };
    PtyPair pty;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        messages.clear();
        ASSERT_EQ(Open(pty.path, APP_BAUD, c.mask), 1);
        ASSERT_EQ(port.StartMonitor(), 1);
        pty.write({0x5A});
        ASSERT_TRUE(PumpUntil([&] { return messages.size() >= c.expected.size(); }));
        PumpFor(150ms);
        std::vector<unsigned> got;
        for (const Message& m : messages) {
            got.push_back(m.message);
            EXPECT_EQ(m.lParam, 0);
            EXPECT_EQ(m.wParam, m.message == WM_SERIAL_RXCHAR ? 0x5Au : 0u);
        }
        EXPECT_EQ(got, c.expected);
        port.ShutdownPort();
    }
}

// An owner that handles deliveries on the monitor thread itself and can hold them up.
class GatedOwner : public SerialOwner {
public:
    void deliver(unsigned message, std::uintptr_t wParam, std::intptr_t) override {
        std::unique_lock<std::mutex> g(lock);
        if (message == WM_SERIAL_RXCHAR) {
            bytes.push_back(static_cast<std::uint8_t>(wParam));
        }
        changed.notify_all();
        changed.wait(g, [&] { return released >= bytes.size() || message != WM_SERIAL_RXCHAR; });
    }
    void pumpMessages() override {}
    void reportError(const std::string& text) override {
        std::lock_guard<std::mutex> g(lock);
        errors.push_back(text);
    }
    void release(std::size_t count) {
        std::lock_guard<std::mutex> g(lock);
        released = count;
        changed.notify_all();
    }
    std::size_t received() {
        std::lock_guard<std::mutex> g(lock);
        return bytes.size();
    }

    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::uint8_t> bytes;
    std::vector<std::string> errors;
    std::size_t released = 0;
};

TEST(SerialPortSlowOwner, MonitorReadsTheNextByteOnlyAfterTheOwnerHandledThisOne) {
    PtyPair pty;
    GatedOwner slow;
    {
        CSerialPort port;
        ASSERT_EQ(port.OpenPort(&slow, pty.path, APP_BAUD, 'N', 8, 1, EV_RXCHAR | EV_RXFLAG, 1024),
                  1);
        ASSERT_EQ(port.StartMonitor(), 1);
        pty.write({'A', 'B', 'C'});

        ASSERT_TRUE(WaitUntil([&] { return slow.received() == 1; }));
        // The owner sits on 'A': nothing more is handed over, however long it takes.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(slow.received(), 1u);

        slow.release(1);
        ASSERT_TRUE(WaitUntil([&] { return slow.received() == 2; }));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(slow.received(), 2u);

        slow.release(3);
        ASSERT_TRUE(WaitUntil([&] { return slow.received() == 3; }));
        port.ShutdownPort();
    }
    EXPECT_EQ(slow.bytes, (std::vector<std::uint8_t>{'A', 'B', 'C'}));
    EXPECT_TRUE(slow.errors.empty());
}

// An owner on the monitor thread that counts the calls the bytes came in.
class CountingOwner : public SerialOwner {
public:
    void deliver(unsigned message, std::uintptr_t wParam, std::intptr_t) override {
        if (message == WM_SERIAL_RXCHAR) {
            std::lock_guard<std::mutex> g(lock);
            bytes.push_back(static_cast<std::uint8_t>(wParam));
            ++calls;
        }
    }
    void deliverBytes(const std::uint8_t* data, std::size_t count) override {
        std::lock_guard<std::mutex> g(lock);
        bytes.insert(bytes.end(), data, data + count);
        ++calls;
    }
    void pumpMessages() override {}
    void reportError(const std::string&) override {}
    std::size_t received() {
        std::lock_guard<std::mutex> g(lock);
        return bytes.size();
    }

    std::mutex lock;
    std::vector<std::uint8_t> bytes;
    int calls = 0;
};

// What waits in the port is read in one go and handed over in one call, in order: not a read
// and a switch between threads for every byte.
TEST(SerialPortBulk, BytesWaitingInThePortAreHandedOverInOneCall) {
    PtyPair pty;
    CountingOwner owner;
    CSerialPort port;
    ASSERT_EQ(port.OpenPort(&owner, pty.path, BOOT_BAUD, 'N', 8, 1, EV_RXCHAR | EV_RXFLAG, 1024), 1);
    ASSERT_EQ(port.StartMonitor(), 1);
    const std::vector<std::uint8_t> sent = Pattern(1000, 3);
    pty.write(sent);
    ASSERT_TRUE(WaitUntil([&] { return owner.received() == sent.size(); }));
    port.ShutdownPort();
    EXPECT_EQ(owner.bytes, sent);
    // One write on the other side, which the pty passes on in one chunk or a few (measured: one
    // call in each of 30 runs); one read a byte would take 1000.
    EXPECT_LE(owner.calls, 10);
}

TEST_F(SerialPortTest, WritesReachTheOtherSideWhole) {
    PtyPair pty;
    ASSERT_EQ(Open(pty.path), 1);
    ASSERT_EQ(port.StartMonitor(), 1);
    // The upgrade request, the query frame, a buffer's worth, and the largest escaped data
    // frame, which is longer than the 1,024-byte write buffer the port was opened with.
    for (std::size_t size : {6u, 7u, 1024u, 1036u}) {
        SCOPED_TRACE(size);
        std::vector<std::uint8_t> frame = Pattern(size, static_cast<std::uint8_t>(size));
        const std::vector<std::uint8_t> expected = frame;
        ASSERT_EQ(port.SendBytes(frame.data(), static_cast<std::uint32_t>(frame.size())), 1);
        std::fill(frame.begin(), frame.end(), 0xEE);  // copied before SendBytes returned
        EXPECT_EQ(ReadFromLine(pty, size), expected);
    }
    PumpFor(100ms);
    EXPECT_EQ(pty.unread(), 0);
    EXPECT_TRUE(errors.empty());
}

TEST_F(SerialPortTest, FramesHandedOverBackToBackAllArriveWholeAndInOrder) {
    PtyPair pty;
    ASSERT_EQ(Open(pty.path, BOOT_BAUD), 1);
    ASSERT_EQ(port.StartMonitor(), 1);

    // The firmware information pair without its pause, then a burst larger than the pty's
    // buffer, so that some writes have to wait for the reader.
    std::vector<std::vector<std::uint8_t>> frames = {Pattern(1036, 1), Pattern(1036, 2)};
    for (int i = 0; i < 40; ++i) {
        frames.push_back(Pattern(7 + (i * 97) % 1030, static_cast<std::uint8_t>(i)));
    }
    std::vector<std::uint8_t> expected;
    std::vector<std::uint8_t> scratch;
    for (const auto& f : frames) {
        scratch = f;
        ASSERT_EQ(port.SendBytes(scratch.data(), static_cast<std::uint32_t>(scratch.size())), 1);
        expected.insert(expected.end(), f.begin(), f.end());
    }
    const std::vector<std::uint8_t> got = ReadFromLine(pty, expected.size(), 30s);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    PumpFor(100ms);
    EXPECT_EQ(pty.unread(), 0);
    EXPECT_TRUE(errors.empty());
}

TEST_F(SerialPortTest, LineIsRawAndRunsAtTheRateOfTheLastOpen) {
    struct Case {
        std::uint32_t rate;
        speed_t speed;
        std::uint32_t stopBits;
        bool twoStopBits;
    };
    const Case cases[] = {
        {APP_BAUD, B19200, 1, false}, {BOOT_BAUD, B115200, 1, false},
        {9600, B9600, 2, true},       {57600, B57600, 3, true},
        {230400, B230400, 1, false},  {APP_BAUD, B19200, 1, false},
    };
    PtyPair pty;
    // Each open closes the previous one itself: no ShutdownPort in between.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        ASSERT_EQ(Open(pty.path, c.rate, EV_RXCHAR | EV_RXFLAG, c.stopBits), 1);
        const termios t = pty.settings();
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(cfgetispeed(&t), c.speed);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStopBits);
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_NE(t.c_cflag & CLOCAL, 0u);
        EXPECT_NE(t.c_cflag & CREAD, 0u);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IXON), 0u);
    }
    EXPECT_TRUE(errors.empty());

    // After the switch to the boot rate, bytes go both ways untouched (CR, LF, XON, XOFF).
    ASSERT_EQ(Open(pty.path, BOOT_BAUD), 1);
    ASSERT_EQ(pty.rate(), B115200);
    ASSERT_EQ(port.StartMonitor(), 1);
    const std::vector<std::uint8_t> tricky = {0x0D, 0x0A, 0x11, 0x13, 0x03, 0x7F, 0x00, 0xFF};
    pty.write(tricky);
    ASSERT_TRUE(PumpUntil([&] { return ReceivedBytes().size() >= tricky.size(); }));
    EXPECT_EQ(ReceivedBytes(), tricky);
    ASSERT_EQ(port.SendBytes(tricky.data(), static_cast<std::uint32_t>(tricky.size())), 1);
    EXPECT_EQ(ReadFromLine(pty, tricky.size()), tricky);
}

TEST_F(SerialPortTest, FailingLineSetupIsReportedWithThePortsPathAndThePortStaysOpen) {
    struct Case {
        std::uint32_t rate;
        std::uint32_t dataBits;
        const char* call;  // the POSIX call the box names
    };
    // A rate the line does not know; a data-bit count it cannot have.
    const Case cases[] = {{12345, 8, "cfsetospeed()"}, {APP_BAUD, 9, "tcsetattr()"}};
    PtyPair pty;
    for (const Case& c : cases) {
        errors.clear();
        EXPECT_EQ(port.OpenPort(&owner, pty.path, c.rate, 'N', c.dataBits, 1, 3, 1024), 1);
        EXPECT_TRUE(port.IsOpen());
        EXPECT_FALSE(port.LastOpenError().failed());
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], FormatSerialError(c.call, EINVAL, pty.path));
        EXPECT_EQ(errors[0], std::string("WARNING:  ") + c.call + " Failed with the following error: \n"
                             "Invalid argument\nPort: " + pty.path + "\n");
    }
}

TEST(SerialErrorText, NamesTheCallTheSystemsTextAndThePort) {
    EXPECT_EQ(FormatSerialError("SetCommMask()", EINVAL, "/dev/ttyUSB3"),
              "WARNING:  SetCommMask() Failed with the following error: \n"
              "Invalid argument\nPort: /dev/ttyUSB3\n");
    EXPECT_EQ(FormatSerialError("GetOverlappedResults() in WriteFile()", ETIMEDOUT, "/dev/pts/7"),
              "WARNING:  GetOverlappedResults() in WriteFile() Failed with the following "
              "error: \nConnection timed out\nPort: /dev/pts/7\n");
}

// Each system code maps to one kind, which keeps the code and the system's text and gives the
// user's hint.
TEST(SerialPortError, MapsSystemCodesToKindsAndHints) {
    using Kind = PortError::Kind;
    struct Case {
        int code;
        Kind kind;
        const char* hint;  // a word of the hint, or "" for none
    };
    const Case cases[] = {
        {EACCES, Kind::AccessDenied, "dialout"}, {EPERM, Kind::AccessDenied, "dialout"},
        {EBUSY, Kind::InUse, "ModemManager"},    {ENOENT, Kind::Absent, "cable"},
        {ENXIO, Kind::Absent, "cable"},          {ENOTTY, Kind::NotSerial, "not a serial"},
        {EIO, Kind::Vanished, "cable"},          {EINVAL, Kind::SetupFailed, ""},
        {EMFILE, Kind::Other, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const PortError e = PortError::FromSystem(c.code);
        EXPECT_TRUE(e.failed());
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.text, std::strerror(c.code));
        const std::string hint = OpenErrorHint(e);
        if (*c.hint == '\0') {
            EXPECT_EQ(hint, "");
        } else {
            EXPECT_NE(hint.find(c.hint), std::string::npos) << hint;
        }
    }
    EXPECT_FALSE(PortError::FromSystem(0).failed());
}

// A reopen while the monitor runs on a silent line: the monitor ends only when it wakes up.
TEST_F(SerialPortTest, ReopenWhileMonitorRunsOnASilentLineGivesUpAfter25ms) {
    enum Wake { BY_RECEIVED_BYTE, BY_WRITE_REQUEST };
    for (Wake wake : {BY_RECEIVED_BYTE, BY_WRITE_REQUEST}) {
        SCOPED_TRACE(wake == BY_RECEIVED_BYTE ? "received byte" : "write request");
        PtyPair pty;
        messages.clear();
        ASSERT_EQ(Open(pty.path, APP_BAUD), 1);
        ASSERT_EQ(port.StartMonitor(), 1);

        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Open(pty.path, BOOT_BAUD), 0);
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, 20ms);
        EXPECT_LT(waited, 5s);
        EXPECT_EQ(port.LastOpenError().kind, PortError::Kind::InUse);
        EXPECT_TRUE(port.MonitorAlive());
        EXPECT_TRUE(port.IsOpen());
        EXPECT_EQ(pty.rate(), B19200);

        const std::vector<std::uint8_t> stale = {0x0F, 0x0F, 0x0F};
        if (wake == BY_RECEIVED_BYTE) {
            pty.write({0x42});
        } else {
            ASSERT_EQ(port.SendBytes(stale.data(), 3), 1);
        }
        ASSERT_TRUE(WaitUntil([&] { return !port.MonitorAlive(); }));
        PumpFor(100ms);
        EXPECT_TRUE(messages.empty()) << "what woke the ending monitor was handled";
        EXPECT_EQ(pty.unread(), 0) << "the write request was performed";

        ASSERT_EQ(Open(pty.path, BOOT_BAUD), 1);
        EXPECT_FALSE(port.LastOpenError().failed());
        EXPECT_EQ(pty.rate(), B115200);
        ASSERT_EQ(port.StartMonitor(), 1);
        const std::vector<std::uint8_t> query = {0xAA, 0x55, 0x05, 0x00, 0x4E, 0x53, 0xFF};
        ASSERT_EQ(port.SendBytes(query.data(), 7), 1);
        EXPECT_EQ(ReadFromLine(pty, 7), query);  // and not the stale request first
        pty.write({0x24});
        ASSERT_TRUE(PumpUntil([&] { return !ReceivedBytes().empty(); }));
        EXPECT_EQ(ReceivedBytes(), std::vector<std::uint8_t>{0x24});
        port.ShutdownPort();
    }
    EXPECT_TRUE(errors.empty());
}

TEST_F(SerialPortTest, ReopeningOnePortNeverStopsAnotherPortsMonitor) {
    PtyPair ptyA;
    PtyPair ptyB;
    CSerialPort other;
    ASSERT_EQ(Open(ptyA.path), 1);
    ASSERT_EQ(port.StartMonitor(), 1);
    ASSERT_EQ(other.OpenPort(&owner, ptyB.path, APP_BAUD, 'N', 8, 1, EV_RXCHAR, 1024), 1);
    ASSERT_EQ(other.StartMonitor(), 1);

    EXPECT_EQ(Open(ptyA.path, BOOT_BAUD), 0);  // A is now stopping
    ptyB.write({0x61, 0x62});
    ASSERT_TRUE(PumpUntil([&] { return ReceivedBytes().size() == 2; }));
    EXPECT_EQ(ReceivedBytes(), (std::vector<std::uint8_t>{0x61, 0x62}));
    EXPECT_TRUE(other.MonitorAlive());

    other.ShutdownPort();
}

TEST_F(SerialPortTest, ASecondOpenOfTheSamePathFailsWhileTheFirstHoldsIt) {
    PtyPair pty;
    ASSERT_EQ(Open(pty.path), 1);
    ASSERT_EQ(port.StartMonitor(), 1);

    CSerialPort second;
    EXPECT_EQ(second.OpenPort(&owner, pty.path, APP_BAUD, 'N', 8, 1, 3, 1024), 0);
    EXPECT_EQ(second.LastOpenError().code, EBUSY);
    EXPECT_FALSE(second.IsOpen());

    port.ShutdownPort();
    EXPECT_EQ(second.OpenPort(&owner, pty.path, APP_BAUD, 'N', 8, 1, 3, 1024), 1);
    EXPECT_EQ(port.OpenPort(&owner, pty.path, APP_BAUD, 'N', 8, 1, 3, 1024), 0);
    EXPECT_EQ(port.LastOpenError().code, EBUSY);
    second.ShutdownPort();
    EXPECT_TRUE(errors.empty());
}

TEST_F(SerialPortTest, PathsThatAreNotTerminalsFailLikeAbsentPorts) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("brenvik-serial-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / "ttyUSB0";
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("not a port", f);
    std::fclose(f);

    struct Case {
        std::string path;
        int error;
    };
    const Case cases[] = {
        {file.string(), ENOTTY},
        {dir.string(), ENOTTY},
        {"/dev/null", ENOTTY},
        {(dir / "ttyUSB9").string(), ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Open(c.path), 0);
        EXPECT_EQ(port.LastOpenError().code, c.error);
        EXPECT_FALSE(port.IsOpen());
    }
    EXPECT_TRUE(errors.empty());
    fs::remove_all(dir);
}

TEST_F(SerialPortTest, ShutdownPumpsUntilADeliveryInProgressCompletes) {
    PtyPair pty;
    ASSERT_EQ(Open(pty.path), 1);
    ASSERT_EQ(port.StartMonitor(), 1);
    pty.write({0x77});
    // The monitor is blocked handing the byte over; nothing on this thread has run it yet.
    ASSERT_TRUE(WaitUntil([&] { return loop.pendingCalls() == 1; }));
    EXPECT_TRUE(messages.empty());

    port.ShutdownPort();
    EXPECT_FALSE(port.MonitorAlive());
    EXPECT_FALSE(port.IsOpen());
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], (Message{WM_SERIAL_RXCHAR, 0x77, 0}));
    EXPECT_EQ(loop.pendingCalls(), 0u);
}

TEST_F(SerialPortTest, HangUpIsReportedOnceWithoutBusyLoopAndShutdownStillWorks) {
    PtyPair pty;
    ASSERT_EQ(Open(pty.path), 1);
    ASSERT_EQ(port.StartMonitor(), 1);
    pty.write({0x31});
    ASSERT_TRUE(PumpUntil([&] { return !ReceivedBytes().empty(); }));

    pty.closeMaster();  // the cable is pulled
    // The owner is told at once, with the system's code and no error box: it says in its own
    // words that the port is gone.
    ASSERT_TRUE(PumpUntil([&] {
        return !messages.empty() && messages.back().message == WM_SERIAL_LINE_LOST;
    }));
    EXPECT_EQ(messages.back(), (Message{WM_SERIAL_LINE_LOST, static_cast<std::uintptr_t>(EIO), 0}));
    EXPECT_EQ(port.LastLossCause(), LossCause::Hangup);
    EXPECT_TRUE(errors.empty()) << errors[0];

    // Over a second the monitor, still running, uses next to no processor time.
    const double cpuBefore = ProcessCpuSeconds();
    PumpFor(1000ms);
    const double cpuUsed = ProcessCpuSeconds() - cpuBefore;
    EXPECT_LT(cpuUsed, 0.3) << "the monitor spins on the dead line";
    EXPECT_TRUE(port.MonitorAlive());

    // Writes on the dead line are not reported again.
    const std::uint8_t request[] = {0xAA, 0x55, 0x04, 0x0F, 0x13, 0xFF};
    EXPECT_EQ(port.SendBytes(request, 6), 1);
    EXPECT_EQ(port.SendBytes(request, 6), 1);
    PumpFor(200ms);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const Message& m) { return m.message == WM_SERIAL_LINE_LOST; }),
              1);

    port.ShutdownPort();
    EXPECT_FALSE(port.MonitorAlive());
    EXPECT_FALSE(port.IsOpen());
    // The path went away with the master: the port is absent now.
    EXPECT_EQ(Open(pty.path), 0);
}

TEST_F(SerialPortTest, ShutdownHandsOverTheLossOfTheLineTheMonitorWaitsWith) {
    PtyPair pty;
    ASSERT_EQ(Open(pty.path), 1);
    ASSERT_EQ(port.StartMonitor(), 1);
    pty.closeMaster();
    // The monitor waits for the owner to take the news.
    ASSERT_TRUE(WaitUntil([&] { return loop.pendingCalls() == 1; }));
    EXPECT_TRUE(messages.empty());
    port.ShutdownPort();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].message, WM_SERIAL_LINE_LOST);
    EXPECT_TRUE(errors.empty());
    EXPECT_FALSE(port.MonitorAlive());
}

TEST_F(SerialPortTest, ShutdownEndsAWriteTheOtherSideDoesNotTake) {
    PtyPair pty;
    ASSERT_EQ(Open(pty.path), 1);
    ASSERT_EQ(port.StartMonitor(), 1);
    // Far more than the pty holds; nobody reads: the write waits for room (its time limit
    // would be hours).
    const std::vector<std::uint8_t> big = Pattern(256 * 1024, 9);
    ASSERT_EQ(port.SendBytes(big.data(), static_cast<std::uint32_t>(big.size())), 1);
    ASSERT_TRUE(WaitUntil([&] { return pty.unread() > 0; }));
    port.ShutdownPort();
    EXPECT_FALSE(port.MonitorAlive());
    EXPECT_TRUE(errors.empty()) << "a write cut short by shutdown is not an error";

    // The next open writes its frame whole; what the cut write left behind was thrown away.
    ASSERT_EQ(Open(pty.path, BOOT_BAUD), 1);
    ASSERT_EQ(port.StartMonitor(), 1);
    const std::vector<std::uint8_t> query = {0xAA, 0x55, 0x05, 0x00, 0x4E, 0x53, 0xFF};
    ASSERT_EQ(port.SendBytes(query.data(), 7), 1);
    std::vector<std::uint8_t> all;
    for (;;) {
        const std::vector<std::uint8_t> more = ReadFromLine(pty, 64 * 1024, 300ms);
        if (more.empty()) {
            break;
        }
        all.insert(all.end(), more.begin(), more.end());
    }
    ASSERT_GE(all.size(), query.size());
    EXPECT_TRUE(std::equal(query.begin(), query.end(), all.end() - 7));
    EXPECT_LT(all.size(), big.size());
}

// The terminal side opened beside the port and written to until the pty holds no more: its
// master is never read, so the line takes nothing of the port's next write.
class FullLine {
public:
    explicit FullLine(const PtyPair& pty) {
        fd = ::open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return;
        // Raw, as the port sets it: output processing would stop taking bytes long before the
        // pty is full, and take them again once the port has set the line up.
        termios t{};
        if (::tcgetattr(fd, &t) < 0) return;
        ::cfmakeraw(&t);
        if (::tcsetattr(fd, TCSANOW, &t) < 0) return;
        // The pty moves what it holds on to the master's side a little later, which makes room
        // again: full only once even one byte has found none for a while.
        const std::vector<std::uint8_t> chunk(4096, 0x5A);
        for (int refused = 0; refused < 5;) {
            const std::size_t size = refused == 0 ? chunk.size() : 1;
            if (::write(fd, chunk.data(), size) > 0) {
                refused = 0;
            } else if (errno == EAGAIN) {
                ++refused;
                std::this_thread::sleep_for(20ms);
            } else {
                return;
            }
        }
        full = true;
    }
    ~FullLine() {
        if (fd >= 0) ::close(fd);
    }
    FullLine(const FullLine&) = delete;
    FullLine& operator=(const FullLine&) = delete;
    int fd = -1;
    bool full = false;
};

// A write the line never takes ends when its time is up, 1000 ms per byte plus 1000 ms, and not
// before: the line stopped taking data and is given up as lost (once, with ETIMEDOUT, no error
// box); the port still closes at once.
TEST_F(SerialPortTest, AWriteTheLineNeverTakesLosesTheLineWhenItsTimeIsUp) {
    PtyPair pty;
    FullLine line(pty);
    ASSERT_TRUE(line.full);
    ASSERT_EQ(Open(pty.path, BOOT_BAUD), 1);
    ASSERT_EQ(port.StartMonitor(), 1);
    const std::uint8_t request[] = {0xAA, 0x55, 0x04, 0x0F, 0x13, 0xFF};
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(port.SendBytes(request, 6), 1);
    auto losses = [&] {
        return std::count_if(messages.begin(), messages.end(),
                             [](const Message& m) { return m.message == WM_SERIAL_LINE_LOST; });
    };
    ASSERT_TRUE(PumpUntil([&] { return losses() > 0 || !errors.empty(); }, 15s)) << "the write never ended";
    const auto took = std::chrono::steady_clock::now() - start;
    // 7 s for 6 bytes; the margin above is for the wake-ups and the delivery.
    EXPECT_GE(took, 6900ms);
    EXPECT_LE(took, 8s);
    EXPECT_TRUE(errors.empty()) << errors[0];
    EXPECT_EQ(port.LastLossCause(), LossCause::WriteStalled);
    const auto lost = std::find_if(messages.begin(), messages.end(),
                                   [](const Message& m) { return m.message == WM_SERIAL_LINE_LOST; });
    ASSERT_NE(lost, messages.end());
    EXPECT_EQ(lost->wParam, static_cast<std::uintptr_t>(ETIMEDOUT));
    // Told once: a later write is not tried on a line given up.
    ASSERT_EQ(port.SendBytes(request, 6), 1);
    PumpFor(300ms);
    EXPECT_EQ(losses(), 1);

    const auto closing = std::chrono::steady_clock::now();
    port.ShutdownPort();
    EXPECT_LE(std::chrono::steady_clock::now() - closing, 1s);
    EXPECT_FALSE(port.IsOpen());
    EXPECT_TRUE(errors.empty());
}

// Closing while a write waits for a line that takes nothing: the write is cut short, without an
// error box, and the close returns at once, by ShutdownPort, StopMonitor or the destructor.
TEST(SerialPortClose, ReturnsAtOnceWhileAWriteWaitsForALineThatTakesNothing) {
    enum class Close { Shutdown, StopMonitor, Destructor };
    for (Close how : {Close::Shutdown, Close::StopMonitor, Close::Destructor}) {
        SCOPED_TRACE(static_cast<int>(how));
        PtyPair pty;
        FullLine line(pty);
        ASSERT_TRUE(line.full);
        EventLoop loop;
        std::vector<std::string> errors;
        LoopSerialOwner owner(loop, {}, [&](const std::string& text) { errors.push_back(text); });
        auto port = std::make_unique<CSerialPort>();
        ASSERT_EQ(port->OpenPort(&owner, pty.path, BOOT_BAUD, 'N', 8, 1, EV_RXCHAR | EV_RXFLAG, 1024), 1);
        ASSERT_EQ(port->StartMonitor(), 1);
        // The largest escaped frame: its time limit would be 1037 s.
        const std::vector<std::uint8_t> frame = Pattern(1036, 3);
        ASSERT_EQ(port->SendBytes(frame.data(), static_cast<std::uint32_t>(frame.size())), 1);
        std::this_thread::sleep_for(200ms);  // the write is waiting for room

        const auto start = std::chrono::steady_clock::now();
        switch (how) {
        case Close::Shutdown: port->ShutdownPort(); break;
        case Close::StopMonitor: port->StopMonitor(); break;
        case Close::Destructor: port.reset(); break;
        }
        EXPECT_LE(std::chrono::steady_clock::now() - start, 1s);
        if (port) {
            EXPECT_FALSE(port->MonitorAlive());
            port->ShutdownPort();
        }
        loop.processPending();
        EXPECT_TRUE(errors.empty()) << errors[0];
    }
}

TEST_F(SerialPortTest, APortCanBeOpenedAndShutDownAnyNumberOfTimes) {
    EXPECT_EQ(port.SendBytes(reinterpret_cast<const std::uint8_t*>("x"), 1), 0)
        << "nothing to write to before the first open";
    EXPECT_EQ(port.StartMonitor(), 0);
    port.ShutdownPort();  // never opened: harmless

    PtyPair pty;
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        messages.clear();
        ASSERT_EQ(Open(pty.path, i % 2 ? BOOT_BAUD : APP_BAUD), 1);
        ASSERT_EQ(port.StartMonitor(), 1);
        EXPECT_EQ(port.StartMonitor(), 0) << "one monitor per port";
        const std::uint8_t b = static_cast<std::uint8_t>(i);
        ASSERT_EQ(port.SendBytes(&b, 1), 1);
        EXPECT_EQ(ReadFromLine(pty, 1), std::vector<std::uint8_t>{b});
        pty.write({static_cast<std::uint8_t>(0x80 + i)});
        ASSERT_TRUE(PumpUntil([&] { return !ReceivedBytes().empty(); }));
        EXPECT_EQ(ReceivedBytes(), std::vector<std::uint8_t>{static_cast<std::uint8_t>(0x80 + i)});
        port.ShutdownPort();
        EXPECT_FALSE(port.IsOpen());
        port.ShutdownPort();  // a second one only resets the events
    }
    EXPECT_TRUE(errors.empty());
}

TEST(SerialPortLifetime, DestructorEndsTheMonitorAndReleasesThePort) {
    PtyPair pty;
    EventLoop loop;
    LoopSerialOwner owner(loop, {});
    {
        CSerialPort port;
        ASSERT_EQ(port.OpenPort(&owner, pty.path, APP_BAUD, 'N', 8, 1, 3, 1024), 1);
        ASSERT_EQ(port.StartMonitor(), 1);
    }
    CSerialPort next;
    EXPECT_EQ(next.OpenPort(&owner, pty.path, APP_BAUD, 'N', 8, 1, 3, 1024), 1);
    next.ShutdownPort();
}

TEST(SerialPortLifetime, AClosedLoopReleasesAMonitorBlockedInADelivery) {
    PtyPair pty;
    EventLoop loop;
    LoopSerialOwner owner(loop, {});
    CSerialPort port;
    ASSERT_EQ(port.OpenPort(&owner, pty.path, APP_BAUD, 'N', 8, 1, 3, 1024), 1);
    ASSERT_EQ(port.StartMonitor(), 1);
    pty.write({0x01});
    ASSERT_TRUE(WaitUntil([&] { return loop.pendingCalls() == 1; }));
    loop.close();  // the owner goes away; deliveries return at once from now on
    ASSERT_TRUE(WaitUntil([&] { return loop.pendingCalls() == 0; }));
}  // ~CSerialPort ends the monitor without pumping

// A network port's writes go out as they are: the server is asked to purge at the open and the
// monitor's start, not before every write, so that no write waits behind the server's answer.
TEST_F(SerialPortTest, ANetworkPortAsksItsServerToPurgeOnlyAtTheStart) {
    testsupport::HostileServer server(testsupport::Hostility::Polite);
    ASSERT_TRUE(server.Running());
    ASSERT_EQ(Open(server.Url()), 1) << port.LastOpenError().text;
    ASSERT_EQ(port.StartMonitor(), 1);
    const std::vector<std::uint8_t> frame = {0xAA, 0x55, 0x05, 0x00, 0x4E, 0x53, 0xFF};
    for (int i = 0; i < 20; ++i) ASSERT_EQ(port.SendBytes(frame.data(), static_cast<std::uint32_t>(frame.size())), 1);
    // 20 frames of 7 data bytes, 0xFF doubled on the connection: 140 data bytes.
    ASSERT_TRUE(PumpUntil([&] { return server.DataReceived() >= 20 * frame.size(); }));
    EXPECT_EQ(server.DataReceived(), 20 * frame.size());
    EXPECT_LE(server.PurgeRequests(), 2);  // the open's and the monitor's
    EXPECT_TRUE(errors.empty());
}

// Each frame leaves in one TCP write and waits for no answer of the server: against a server
// that answers nothing but the rate, every frame arrives whole in one read, one after another.
TEST_F(SerialPortTest, ANetworkPortSendsEachFrameInOneWriteWithoutWaitingForTheServer) {
    testsupport::HostileServer server(testsupport::Hostility::RatesOnly);
    ASSERT_TRUE(server.Running());
    ASSERT_EQ(Open(server.Url()), 1) << port.LastOpenError().text;
    ASSERT_EQ(port.StartMonitor(), 1);
    std::vector<std::uint8_t> frame(520, 0x5A);
    frame.back() = 0xFF;  // doubled on the connection
    for (int i = 1; i <= 10; ++i) {
        ASSERT_EQ(port.SendBytes(frame.data(), static_cast<std::uint32_t>(frame.size())), 1);
        ASSERT_TRUE(PumpUntil([&] { return server.DataReceived() >= i * frame.size(); })) << "frame " << i;
        EXPECT_EQ(server.DataReads(), i) << "frame " << i << " arrived in pieces";
    }
    EXPECT_TRUE(errors.empty());
}

// A network port's server that turns the new client away because another has the port
// (ser2net with kickolduser off) makes a port held by another, whichever way it ends the
// connection; a server that ends it for another reason, or without a word, did not set the port
// up.
TEST_F(SerialPortTest, ANetworkPortTurnedAwayAtTheOpenIsHeldByAnother) {
    using Ending = serial_test::EndingServer::Ending;
    using Kind = PortError::Kind;
    struct Case {
        std::string words;
        Ending how;
        Kind kind;
    } cases[] = {
        {rfc2217::PORT_IN_USE_TEXT, Ending::Reset, Kind::HeldByOther},  // ser2net's way
        {rfc2217::PORT_IN_USE_TEXT, Ending::Close, Kind::HeldByOther},
        {rfc2217::DEVICE_IN_USE_TEXT, Ending::Reset, Kind::HeldByOther},
        {rfc2217::KICKED_OFF_TEXT, Ending::Close, Kind::HeldByOther},
        {"Device open failure: Value or file not found\r\n", Ending::Reset, Kind::ServerFault},
        {"", Ending::Close, Kind::ServerFault},
    };
    for (const Case& c : cases) {
        serial_test::EndingServer server(c.words, c.how);
        ASSERT_TRUE(server.Running());
        SCOPED_TRACE(c.words + (c.how == Ending::Reset ? " (reset)" : " (closed)"));
        EXPECT_EQ(Open(server.Url()), 0);
        const PortError& e = port.LastOpenError();
        EXPECT_EQ(e.kind, c.kind) << e.text;
        EXPECT_FALSE(port.IsOpen());
        if (c.kind == Kind::HeldByOther) {
            EXPECT_EQ(e.text, "the port is held by another client of the server at " + server.Url() + " (another station?)");
            EXPECT_NE(OpenErrorHint(e).find("not a fault of the board or its cable"), std::string::npos);
        }
    }
    EXPECT_TRUE(errors.empty());
}

// A network port's server that ends the connection while the port is in use: the line is lost
// once, after every data byte that came before the end, and the owner can tell a server that
// gave the port to another client from one that just closed.
TEST_F(SerialPortTest, ANetworkPortsLossSaysWhetherTheServerClosedOrGaveThePortAway) {
    using Ending = serial_test::EndingServer::Ending;
    const std::string kicked = rfc2217::KICKED_OFF_TEXT;
    const std::string board(1000, '\x55');  // far more than the bytes kept for the server's words
    struct Case {
        const char* name;
        std::string words;
        Ending how;
        LossCause cause;
    } cases[] = {
        {"kicked off after the board's data", board + kicked, Ending::Close, LossCause::TakenByOther},
        {"kicked off, reset", kicked, Ending::Reset, LossCause::TakenByOther},
        {"closed after the board's data", board, Ending::Close, LossCause::ServerClosed},
        {"reset after the board's data", board, Ending::Reset, LossCause::ServerClosed},
        {"closed without a byte", "", Ending::Close, LossCause::ServerClosed},
        {"the same words amid the board's data", board + kicked + "\x55\x55", Ending::Close, LossCause::ServerClosed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        messages.clear();
        serial_test::EndingServer server;
        ASSERT_EQ(Open(server.Url()), 1) << port.LastOpenError().text;
        ASSERT_EQ(port.StartMonitor(), 1);
        EXPECT_EQ(port.LastLossCause(), LossCause::None);
        server.End(c.words, c.how);
        ASSERT_TRUE(PumpUntil([&] { return !messages.empty() && messages.back().message == WM_SERIAL_LINE_LOST; }));
        PumpFor(50ms);
        EXPECT_EQ(port.LastLossCause(), c.cause);
        EXPECT_EQ(ReceivedBytes(), std::vector<std::uint8_t>(c.words.begin(), c.words.end()));
        EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                                [](const Message& m) { return m.message == WM_SERIAL_LINE_LOST; }),
                  1);
        port.ShutdownPort();
    }
    EXPECT_TRUE(errors.empty());
}

// Debian's ser2net with kickolduser off turns a second client away while the first has the port,
// and lets it in once the first has let go.
TEST_F(SerialPortTest, ARealSer2netTurnsASecondClientAwayAsHeldByAnother) {
    PtyPair pty;
    testsupport::Ser2netServer server(pty.path, false);
    ASSERT_TRUE(server.Running());
    ASSERT_EQ(Open(server.Url()), 1) << port.LastOpenError().text;
    ASSERT_EQ(port.StartMonitor(), 1);
    CSerialPort second;
    const auto openSecond = [&] { return second.OpenPort(&owner, server.Url(), APP_BAUD, 'N', 8, 1, EV_RXCHAR, 1024); };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(openSecond(), 0);
        EXPECT_EQ(second.LastOpenError().kind, PortError::Kind::HeldByOther) << second.LastOpenError().text;
    }
    port.ShutdownPort();
    EXPECT_TRUE(WaitUntil([&] { return openSecond() == 1; }, 5s)) << second.LastOpenError().text;
    second.ShutdownPort();
    EXPECT_TRUE(errors.empty());
}

}  // namespace
