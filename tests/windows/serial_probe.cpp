// serial_probe.exe: drives CSerialPort on Windows (under Wine) for serial_pty_test.py, which
// plays the other end of the line on a Linux pseudo-terminal linked as a COM port.
//
// Commands, one a line on standard input; each is answered with one line on standard output:
//   open NAME RATE         open the port: "open 1", or "open 0 <kind> <code>"
//   open2 NAME RATE        the same with a second CSerialPort (for a port in use)
//   start                  start the monitor: "start 1"
//   send HEX               queue the bytes: "send 1"
//   frames COUNT SIZE      queue COUNT frames of SIZE bytes back to back, frame k filled with
//                          (k * 37 + i) & 0xFF: "frames 1"
//   pair MS HEX            queue the bytes, pause MS milliseconds without handling anything,
//                          queue them again (the two copies of the firmware information):
//                          "pair 1"
//   keep 0|1               whether a write keeps received bytes not yet read
//                          (KeepInputOnWrite): "keep 0|1"
//   rx                     the bytes received since the last rx: "rx HEX"
//   count                  how many bytes have been received since the last rx: "count N"
//   slow MS                each received byte is handled for MS milliseconds from now on (an
//                          owner slower than the line): "slow MS"
//   errors                 the error reports so far: "errors N", then one line per report
//   lost                   the losses of the line delivered so far and the system's code of
//                          the last one: "lost N CODE"
//   cpu                    this process's CPU time: "cpu MS"
//   stop                   StopMonitor, the port left open (a reopen at another rate
//                          follows): "stop"
//   shutdown               ShutdownPort: "shutdown"
//   regadd NAME DATA       adds the value NAME = DATA to the registry's SERIALCOMM key, as a
//                          driver does for its port: "regadd 1" or "regadd 0 <code>"
//   regdel NAME            takes the value NAME out of that key: "regdel 1" or "regdel 0 <code>"
//   list                   ListSerialPorts: "list <error> <ports...> | <usb ports...>"
//   quit                   ends the probe
// Deliveries and error reports are handled on the main thread, which runs the event loop; the
// commands are read on a thread of their own and posted to it.
#include "event_loop.h"
#include "port_list.h"
#include "serial_port.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* KindName(serial::PortError::Kind kind) {
    using K = serial::PortError::Kind;
    switch (kind) {
    case K::None: return "none";
    case K::Absent: return "absent";
    case K::InUse: return "in-use";
    case K::AccessDenied: return "access-denied";
    case K::NotSerial: return "not-serial";
    case K::SetupFailed: return "setup-failed";
    case K::Vanished: return "vanished";
    case K::Unreachable: return "unreachable";
    case K::ServerFault: return "server-fault";
    case K::HeldByOther: return "held-by-other";
    case K::Other: return "other";
    }
    return "?";
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (std::uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 0xF];
    }
    return s;
}

std::vector<std::uint8_t> FromHex(const std::string& s) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

long long CpuMs() {
    FILETIME created, exited, kernel, user;
    ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto ms = [](const FILETIME& f) {
        return ((static_cast<long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime) / 10000;
    };
    return ms(kernel) + ms(user);
}

void Answer(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

int main() {
    serial::EventLoop loop;
    std::vector<std::uint8_t> received;
    std::vector<std::string> errors;
    std::vector<std::uintptr_t> losses;
    std::atomic<std::size_t> receivedCount{0};
    int handlingMs = 0;
    serial::LoopSerialOwner owner(
        loop,
        [&](unsigned message, std::uintptr_t wParam, std::intptr_t) {
            if (message == serial::WM_SERIAL_RXCHAR) {
                if (handlingMs > 0) ::Sleep(static_cast<DWORD>(handlingMs));
                received.push_back(static_cast<std::uint8_t>(wParam));
                receivedCount.store(received.size());
            } else if (message == serial::WM_SERIAL_LINE_LOST) {
                losses.push_back(wParam);
            }
        },
        [&](const std::string& text) { errors.push_back(text); });
    serial::CSerialPort port;
    serial::CSerialPort second;

    auto open = [&](serial::CSerialPort& p, const std::string& name, std::uint32_t rate) {
        // The mask every caller gives: EV_RXCHAR | EV_RXFLAG (named by <windows.h> here).
        constexpr std::uint32_t EVENT_MASK = 3;
        if (p.OpenPort(&owner, name, rate, 'N', 8, 1, EVENT_MASK, 1024) == 1) {
            Answer("open 1");
        } else {
            const serial::PortError& e = p.LastOpenError();
            Answer("open 0 " + std::string(KindName(e.kind)) + " " + std::to_string(e.code));
        }
    };

    auto handle = [&](const std::string& line) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "open" || cmd == "open2") {
            std::string name;
            std::uint32_t rate = 0;
            in >> name >> rate;
            open(cmd == "open" ? port : second, name, rate);
        } else if (cmd == "start") {
            Answer("start " + std::to_string(port.StartMonitor()));
        } else if (cmd == "send") {
            std::string hex;
            in >> hex;
            const std::vector<std::uint8_t> bytes = FromHex(hex);
            Answer("send " + std::to_string(port.SendBytes(
                                 bytes.data(), static_cast<std::uint32_t>(bytes.size()))));
        } else if (cmd == "pair") {
            int pauseMs = 0;
            std::string hex;
            in >> pauseMs >> hex;
            const std::vector<std::uint8_t> bytes = FromHex(hex);
            const auto count = static_cast<std::uint32_t>(bytes.size());
            int ok = port.SendBytes(bytes.data(), count);
            ::Sleep(static_cast<DWORD>(pauseMs));
            ok &= port.SendBytes(bytes.data(), count);
            Answer("pair " + std::to_string(ok));
        } else if (cmd == "keep") {
            int keep = 0;
            in >> keep;
            port.KeepInputOnWrite(keep != 0);
            Answer("keep " + std::to_string(port.KeepsInputOnWrite() ? 1 : 0));
        } else if (cmd == "frames") {
            int count = 0;
            int size = 0;
            in >> count >> size;
            int ok = 1;
            for (int k = 0; k < count; ++k) {
                std::vector<std::uint8_t> frame(static_cast<std::size_t>(size));
                for (int i = 0; i < size; ++i) {
                    frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((k * 37 + i) & 0xFF);
                }
                ok &= port.SendBytes(frame.data(), static_cast<std::uint32_t>(frame.size()));
            }
            Answer("frames " + std::to_string(ok));
        } else if (cmd == "rx") {
            Answer("rx " + Hex(received));
            received.clear();
            receivedCount.store(0);
        } else if (cmd == "count") {
            Answer("count " + std::to_string(receivedCount.load()));
        } else if (cmd == "slow") {
            in >> handlingMs;
            Answer("slow " + std::to_string(handlingMs));
        } else if (cmd == "errors") {
            Answer("errors " + std::to_string(errors.size()));
            for (const std::string& e : errors) {
                std::string one = e;
                for (char& c : one) {
                    if (c == '\n' || c == '\r') c = '|';
                }
                Answer(one);
            }
        } else if (cmd == "lost") {
            Answer("lost " + std::to_string(losses.size()) + " " +
                   std::to_string(losses.empty() ? 0 : losses.back()));
        } else if (cmd == "cpu") {
            Answer("cpu " + std::to_string(CpuMs()));
        } else if (cmd == "stop") {
            port.StopMonitor();
            Answer("stop");
        } else if (cmd == "shutdown") {
            port.ShutdownPort();
            second.ShutdownPort();
            Answer("shutdown");
        } else if (cmd == "regadd") {
            std::string name;
            std::string data;
            in >> name >> data;
            HKEY key = nullptr;
            LONG r = ::RegCreateKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0,
                                       nullptr, REG_OPTION_VOLATILE, KEY_WRITE, nullptr, &key,
                                       nullptr);
            if (r == ERROR_SUCCESS) {
                r = ::RegSetValueExA(key, name.c_str(), 0, REG_SZ,
                                     reinterpret_cast<const BYTE*>(data.c_str()),
                                     static_cast<DWORD>(data.size() + 1));
                ::RegCloseKey(key);
            }
            Answer(r == ERROR_SUCCESS ? "regadd 1" : "regadd 0 " + std::to_string(r));
        } else if (cmd == "regdel") {
            std::string name;
            in >> name;
            const LONG r = ::RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM",
                                                name.c_str());
            Answer(r == ERROR_SUCCESS ? "regdel 1" : "regdel 0 " + std::to_string(r));
        } else if (cmd == "list") {
            const serial::SerialPortList list = serial::ListSerialPorts();
            std::string line = "list " + std::to_string(list.error);
            for (const std::string& p : list.paths) line += " " + p;
            line += " |";
            for (const std::string& p : list.usbPaths) line += " " + p;
            Answer(line);
        } else if (cmd == "quit") {
            loop.quit(0);
        } else {
            Answer("unknown " + cmd);
        }
    };

    std::thread reader([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!loop.post([&handle, line] { handle(line); })) return;
            if (line == "quit") return;
        }
        loop.post([&] { loop.quit(0); });
    });
    const int code = loop.run();
    port.ShutdownPort();
    second.ShutdownPort();
    loop.close();
    reader.join();
    return code;
}
