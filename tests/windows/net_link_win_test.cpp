// The network link's Winsock side: its socket codes mapped to the kinds of PortError, and what
// Connect says about loopback ports that nobody serves (under Wine, on this machine only).
#include <gtest/gtest.h>

#include "net_link.h"
#include "serial_port.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <string>

namespace {

using Kind = serial::PortError::Kind;
using namespace std::chrono_literals;

// Winsock's codes and the link's own go through the same FromSystem, so their values must not
// collide. WSAEACCES is expected as Other, not AccessDenied.
TEST(WinsockErrors, MapToTheKindsOfThePosixCodes) {
    struct Case {
        int code;
        Kind kind;
    } cases[] = {
        {WSAECONNREFUSED, Kind::Unreachable},   {WSAEHOSTUNREACH, Kind::Unreachable},
        {WSAENETUNREACH, Kind::Unreachable},    {WSAETIMEDOUT, Kind::Unreachable},
        {WSAECONNRESET, Kind::Unreachable},     {WSAECONNABORTED, Kind::Unreachable},
        {WSAHOST_NOT_FOUND, Kind::Unreachable}, {WSATRY_AGAIN, Kind::Unreachable},
        {WSAEINVAL, Kind::SetupFailed},         {WSAEACCES, Kind::Other},
        // The link's own codes.
        {serial::net_error::NO_HOST, Kind::Unreachable}, {serial::net_error::TIMED_OUT, Kind::Unreachable},
        {serial::net_error::CLOSED, Kind::Unreachable},  {serial::net_error::BAD_NAME, Kind::SetupFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const serial::PortError e = serial::PortError::FromSystem(c.code);
        EXPECT_EQ(e.kind, c.kind);
        // Many codes share a kind, so the code must survive unchanged to tell WSAETIMEDOUT from
        // WSAECONNREFUSED.
        EXPECT_EQ(e.code, c.code);
        // A text of words, within a line.
        EXPECT_FALSE(e.text.empty());
        EXPECT_EQ(e.text.find("Unknown error"), std::string::npos) << e.text;
        // Windows ends its system messages with a line break, which has to be gone from the text.
        EXPECT_EQ(e.text.find('\n'), std::string::npos) << e.text;
    }
}

// A loopback port that nothing listens on now.
int FreePort() {
    // This runs while the case table is being built, before a NetworkLink exists there, so it
    // starts Winsock itself.
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    // The port stays 0 from the initialiser, which makes bind pick a free one; getsockname then
    // reads it back into the same struct.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::closesocket(s);
    // The port is in network byte order: unconverted, 8080 (0x1F90) would read as 36895 (0x901F).
    return ntohs(a.sin_port);
}

TEST(WinsockConnect, NobodyListeningIsRefusedAndAMalformedNameIsNotLookedUp) {
    struct Case {
        std::string name;
        int code;
        Kind kind;
        // A fragment to find in the message; "efused" matches with either case of the first
        // letter.
        const char* text;
    } cases[] = {
        {"rfc2217://127.0.0.1:" + std::to_string(FreePort()), WSAECONNREFUSED, Kind::Unreachable, "efused"},
        {"rfc2217://127.0.0.1:99999", WSAEINVAL, Kind::SetupFailed, "a network port is named rfc2217://HOST:PORT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serial::NetworkLink link;
        int code = 0;
        std::string text;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(link.Connect(c.name, 5s, &code, &text));
        // One second of slack over the 5 s timeout. A connect that merely timed out would pass
        // here but fail the code check for the refused case.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
        EXPECT_FALSE(link.Connected());
        EXPECT_EQ(code, c.code);
        // Connect's code alone must lead FromSystem to the same kind.
        EXPECT_EQ(serial::PortError::FromSystem(code).kind, c.kind) << code;
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
    }
}

}  // namespace
