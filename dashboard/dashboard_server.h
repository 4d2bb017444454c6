// The station's dashboard over HTTP: the page (files compiled into the program), the snapshot
// (GET /api/state), its changes as Server-Sent Events (GET /events) and the operator's actions
// (POST /api/action), on one thread of its own. The station is known only through
// StationLink; nothing here waits for the station, and the station never waits for a client.
//
// Safe by default: it listens on loopback unless an address is given; an action always needs
// the station's token (X-Brenvik-Token), a look (the snapshot, the events) needs it too on any
// address but loopback; a browser's request from another origin is refused, and on loopback a
// Host that is not a loopback name (a page of another site whose name was made to point at
// this machine); request heads and bodies, connections and what waits for a slow client are
// bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "action.h"

namespace dashboard {

// Where the server listens: an IP address (IPv6 without brackets) and a port (0: any free one).
struct Listen {
    std::string address = "127.0.0.1";
    int port = 0;
};

// "[ADDRESS:]PORT": PORT alone is loopback (127.0.0.1); ADDRESS an IPv4 address, [IPv6], or
// localhost. False with why in `error` for anything else.
bool ParseListen(const std::string& text, Listen& out, std::string& error);
// 127.0.0.0/8 and ::1 (also ::ffff:127.x.x.x).
bool IsLoopbackAddress(const std::string& address);

// The machine's host name (for the page's address when every address is listened on).
std::string MachineName();

// 128 bits from the system's random source, as 32 lowercase hex digits.
std::string NewToken();
// A token a station can use: 16 to 256 characters of letters, digits and - . _ ~ (it goes into
// the page's address as it is).
bool UsableToken(const std::string& token);
// Whether `given` is `expected`, in a time that does not depend on where they differ.
bool SameToken(std::string_view given, std::string_view expected);

// The station, for the server. Both run on the server's thread and must return at once.
class StationLink {
public:
    virtual ~StationLink() = default;
    // The snapshot as it is now (StationSnapshot::Json).
    virtual std::string SnapshotJson() = 0;
    // The operator's `line` from the page, to be handled as the station's input lines are;
    // `reply` runs once, on any thread, with whether the station did it and its words.
    using Reply = std::function<void(bool ok, const std::string& message)>;
    virtual void Act(const std::string& line, Reply reply) = 0;
};

struct ServerSettings {
    Listen listen;
    std::string token;  // UsableToken
    // Connections open at once, the event streams among them; one more is closed as it comes.
    std::size_t maxConnections = 32;
    // A request's line and header fields together (431 past it), and its body (413).
    std::size_t maxHeaderBytes = 8192;
    std::size_t maxBodyBytes = MAX_ACTION_BODY;
    // Events waiting for a client that reads slowly; one more and the client is dropped (its
    // page reconnects and gets the whole snapshot again).
    std::size_t maxQueuedEvents = 8;
    // At most one state event this often; a comment line this often on a quiet stream.
    std::chrono::milliseconds eventInterval{250};
    std::chrono::milliseconds keepAliveInterval{15000};
    // A request must have arrived whole this long after its connection is ready for it; a
    // response or an event must have been taken this long after it was sent.
    std::chrono::milliseconds requestTimeout{10000};
    std::chrono::milliseconds writeTimeout{10000};
};

class Server {
public:
    Server(ServerSettings settings, StationLink& station);
    ~Server();  // Stop()
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens and starts the server's thread. False with why in `error` (the address cannot be
    // used, the port is taken).
    bool Start(std::string& error);
    // Closes every connection and ends the thread.
    void Stop();

    // The port listened on (the one given, or the one the system chose for 0).
    int Port() const;
    // The page's address with the token: http://HOST:PORT/?token=TOKEN (HOST: the address
    // listened on, or the machine's name for an unspecified one).
    std::string PageAddress() const;

    // Any thread, never waits: the snapshot changed; the event streams get it, at most one
    // event every eventInterval.
    void Changed();

    // Connections and event streams open now (tests).
    std::size_t Connections() const;
    std::size_t EventStreams() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace dashboard
