// The dashboard's server on 127.0.0.1 against a fake station, through plain sockets: what it
// lets in and refuses, what reaches the station, and that slow or idle clients never hold up
// the station nor the other clients.
#include "dashboard_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "page_files.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kToken = "0123456789abcdef0123456789abcdef";

// Stands in for the station: it hands out a settable snapshot, and notes each line it is given
// before answering. The server may call it from its own threads while the test reads or changes
// it, so both fields are touched only under the lock, and the readers return copies.
class FakeStation : public dashboard::StationLink {
public:
    std::string SnapshotJson() override {
        std::lock_guard<std::mutex> g(lock);
        return snapshot;
    }
    void Act(const std::string& line, Reply reply) override {
        {
            // The line is stored before the reply is started, so a test that has its HTTP answer
            // will find the line in Lines(). The lock is let go first, so the reply never runs
            // with it held.
            std::lock_guard<std::mutex> g(lock);
            lines.push_back(line);
        }
        // As the station does: on another thread, later.
        std::thread([reply, line] { reply(line != "9", line == "9" ? "no slot 9" : "slot " + line + " started"); }).detach();
    }
    void Set(const std::string& text) {
        std::lock_guard<std::mutex> g(lock);
        snapshot = text;
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> g(lock);
        return lines;
    }

    std::mutex lock;
    std::string snapshot = R"({"schema":"brenvik-dashboard/1","n":0})";
    std::vector<std::string> lines;
};

// Opens a connection to loopback, whatever address the server listens on, and returns a socket the
// caller must close, or -1 if the connection fails.
int Connect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    // Without this limit of 10 seconds, a recv on a server that neither answers nor closes would
    // hang the whole test run.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

void SendAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the test program. The server may close early when it refuses a
        // request, so a failed send is not reported here and the tests judge by the answer.
        const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// A status of 0 means that no complete HTTP/1.1 header came back, as when the connection was
// closed without an answer.
struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

Response Parse(const std::string& raw) {
    Response r;
    const std::size_t end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return r;
    // "HTTP/1.1 " is 9 characters long, so the three digits of the status start at index 9.
    r.status = std::stoi(raw.substr(9, 3));
    std::size_t at = raw.find("\r\n") + 2;
    // The last field's line end is the first half of the blank line found at `end`, so after that
    // field `at` is `end` + 2 and the loop stops. A name that occurs twice keeps its last value.
    while (at < end) {
        const std::size_t nl = raw.find("\r\n", at);
        const std::string line = raw.substr(at, nl - at);
        const std::size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        at = nl + 2;
    }
    r.body = raw.substr(end + 4);
    return r;
}

// One request on a connection of its own, read to the connection's end.
Response Exchange(int port, const std::string& request) {
    const int fd = Connect(port);
    if (fd < 0) return {};
    SendAll(fd, request);
    std::string raw;
    char buf[65536];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        // 0 is the server's close, below 0 an error or the 10-second limit; in each case what has
        // arrived so far is parsed.
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return Parse(raw);
}

// Builds a whole request as text. Fields are given without their line ends, and an empty host
// means the server's own address and port. "Connection: close" matters because Exchange reads
// until the connection ends. Only a POST carries the body's length, so a body given with another
// method would go unannounced.
std::string Request(const std::string& method, const std::string& target, int port,
                    const std::vector<std::string>& fields = {}, const std::string& body = "",
                    const std::string& host = "") {
    std::string r = method + " " + target + " HTTP/1.1\r\nHost: " +
                    (host.empty() ? "127.0.0.1:" + std::to_string(port) : host) + "\r\nConnection: close\r\n";
    for (const std::string& f : fields) r += f + "\r\n";
    if (method == "POST") r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

// Starts a server with its station for the length of one test. Address, port and token are set
// here over whatever the caller's settings hold; the other settings, such as the timeouts, pass
// through unchanged.
struct Running {
    explicit Running(const std::string& address = "127.0.0.1", dashboard::ServerSettings settings = {}) {
        settings.listen.address = address;
        // Port 0 lets the system pick a free one, so tests can run side by side; the real number
        // is known only after Start and is read back below.
        settings.listen.port = 0;
        settings.token = kToken;
        server = std::make_unique<dashboard::Server>(settings, station);
        std::string error;
        started = server->Start(error);
        EXPECT_TRUE(started) << error;
        port = server->Port();
    }
    Response Send(const std::string& method, const std::string& target, const std::vector<std::string>& fields = {},
                  const std::string& body = "", const std::string& host = "") {
        return Exchange(port, Request(method, target, port, fields, body, host));
    }
    // Declared before the server so that it is destroyed after it: the server holds a reference to
    // the station and may use it until it is gone.
    FakeStation station;
    std::unique_ptr<dashboard::Server> server;
    bool started = false;
    int port = 0;
};

// Becomes the station's line "3", which the fake station answers with "slot 3 started".
const std::string kAction = R"({"action":"next","slot":"3"})";

// Who may look and act: by where the server listens, the request, and the token it brings.
struct AccessCase {
    const char* listen;  // "127.0.0.1", or every address (reached here through loopback)
    const char* method;
    const char* target;
    const char* token;   // in the X-Brenvik-Token field; "" for none
    int status;
};

class Access : public testing::TestWithParam<AccessCase> {};

TEST_P(Access, TokenRules) {
    const AccessCase& c = GetParam();
    Running r(c.listen);
    std::vector<std::string> fields;
    // An empty token sends no field at all, which is a different request from one with an empty
    // field.
    if (*c.token) fields.push_back(std::string("X-Brenvik-Token: ") + c.token);
    const Response res = r.Send(c.method, c.target, fields, std::string(c.method) == "POST" ? kAction : "");
    EXPECT_EQ(res.status, c.status) << c.listen << " " << c.method << " " << c.target << " token '" << c.token << "': "
                                    << res.body;
    // Only an action that was let in reaches the station.
    const bool acted = std::string(c.method) == "POST" && c.status == 200;
    if (!acted) {
        // A line that wrongly got through could reach the station slightly after the refusal was
        // sent, so it is given a moment to show up.
        std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(r.station.Lines().empty());
    }
}

const std::string kWrong = "0123456789abcdef0123456789abcdeX";
// The wrong tokens are near misses: the last character changed, one character short, one too many.
// A comparison that stopped at the shorter length would let some of them pass. For an action the
// right token in the query is refused as well; it counts only in the header field, while a look
// accepts either.
INSTANTIATE_TEST_SUITE_P(
    Cases, Access,
    testing::Values(
        // On loopback: looking needs no token, a wrong one is refused; acting always needs it.
        AccessCase{"127.0.0.1", "GET", "/api/state", "", 200},
        AccessCase{"127.0.0.1", "GET", "/api/state", "0123456789abcdef0123456789abcdeX", 403},
        AccessCase{"127.0.0.1", "GET", "/api/state?token=0123456789abcdef0123456789abcdef", "", 200},
        AccessCase{"127.0.0.1", "GET", "/api/state?token=0123456789abcdef", "", 403},
        AccessCase{"127.0.0.1", "POST", "/api/action", "", 403},
        AccessCase{"127.0.0.1", "POST", "/api/action", "0123456789abcdef0123456789abcdeX", 403},
        AccessCase{"127.0.0.1", "POST", "/api/action", "0123456789abcdef0123456789abcde", 403},
        AccessCase{"127.0.0.1", "POST", "/api/action", "0123456789abcdef0123456789abcdef0", 403},
        AccessCase{"127.0.0.1", "POST", "/api/action?token=0123456789abcdef0123456789abcdef", "", 403},
        AccessCase{"127.0.0.1", "POST", "/api/action", "0123456789abcdef0123456789abcdef", 200},
        // On any other address every look needs the token too.
        AccessCase{"0.0.0.0", "GET", "/api/state", "", 403},
        AccessCase{"0.0.0.0", "GET", "/events", "", 403},
        AccessCase{"0.0.0.0", "GET", "/api/state", "0123456789abcdef0123456789abcdeX", 403},
        AccessCase{"0.0.0.0", "GET", "/api/state?token=0123456789abcdef0123456789abcdef", "", 200},
        AccessCase{"0.0.0.0", "GET", "/api/state", "0123456789abcdef0123456789abcdef", 200},
        AccessCase{"0.0.0.0", "POST", "/api/action", "", 403},
        AccessCase{"0.0.0.0", "POST", "/api/action", "0123456789abcdef0123456789abcdef", 200},
        // The page's own files hold nothing of the station's: they load without it.
        AccessCase{"0.0.0.0", "GET", "/", "", 200},
        AccessCase{"127.0.0.1", "GET", "/", "", 200},
        AccessCase{"127.0.0.1", "GET", "/../CMakeLists.txt", "", 404},
        AccessCase{"127.0.0.1", "GET", "/api/action", "0123456789abcdef0123456789abcdef", 405},
        AccessCase{"127.0.0.1", "DELETE", "/api/state", "", 405}));

TEST(DashboardServer, StateIsTheStationsSnapshotWithTheSecurityFields) {
    Running r;
    // Changed() is not called here: a plain GET is expected to show the snapshot as it stands at
    // the time of the request.
    r.station.Set(R"({"schema":"brenvik-dashboard/1","slots":[{"label":"1"}]})");
    const Response res = r.Send("GET", "/api/state");
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(json::parse(res.body)["slots"][0]["label"], "1");
    EXPECT_EQ(res.headers.at("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(res.headers.at("x-content-type-options"), "nosniff");
    EXPECT_EQ(res.headers.at("content-security-policy"),
              "default-src 'self'; connect-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
              "frame-ancestors 'none'");
    EXPECT_EQ(res.headers.at("cache-control"), "no-store");
}

TEST(DashboardServer, ServesThePageFilesCompiledIn) {
    Running r;
    const dashboard::PageFile* index = dashboard::FindPageFile("index.html");
    ASSERT_NE(index, nullptr);
    const Response res = r.Send("GET", "/");
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.at("content-type"), "text/html; charset=utf-8");
    // Compared by the stored size rather than as a C string, so a zero byte in the file would not
    // cut the comparison short.
    EXPECT_EQ(res.body, std::string(reinterpret_cast<const char*>(index->data), index->size));
    EXPECT_EQ(res.headers.at("content-security-policy").rfind("default-src 'self'", 0), 0u);
    EXPECT_EQ(r.Send("GET", "/index.html").body, res.body);
    EXPECT_EQ(r.Send("GET", "/?token=" + kToken).body, res.body);
}

// A browser's request from a page of another site, or of a name made to point at loopback.
struct OriginCase {
    const char* method;
    const char* origin;  // "" for none
    const char* host;    // "" for the station's own
    int status;
};

class Origins : public testing::TestWithParam<OriginCase> {};

// Sends the right token with every request, so a 403 here can come only from the Origin or the
// Host. The words "own", "localhost" and "elsewhere" in the cases are filled in at run time,
// because the port is not known before the server has started.
TEST_P(Origins, OnlyTheStationsOwn) {
    const OriginCase& c = GetParam();
    Running r;
    std::vector<std::string> fields = {"X-Brenvik-Token: " + kToken};
    const std::string own = "http://127.0.0.1:" + std::to_string(r.port);
    if (std::string(c.origin) == "own")
        fields.push_back("Origin: " + own);
    else if (*c.origin)
        fields.push_back(std::string("Origin: ") + c.origin);
    std::string host = c.host;
    if (host == "localhost") host = "localhost:" + std::to_string(r.port);
    if (host == "elsewhere") host = "dashboard.example:" + std::to_string(r.port);
    const std::string method = c.method;
    const Response res = r.Send(method, method == "POST" ? "/api/action" : "/api/state", fields,
                                method == "POST" ? kAction : "", host);
    EXPECT_EQ(res.status, c.status) << c.method << " Origin '" << c.origin << "' Host '" << host << "': " << res.body;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Origins,
    testing::Values(OriginCase{"POST", "", "", 200}, OriginCase{"POST", "own", "", 200},
                    OriginCase{"POST", "http://evil.example", "", 403},
                    OriginCase{"POST", "http://127.0.0.1:1", "", 403}, OriginCase{"POST", "null", "", 403},
                    OriginCase{"GET", "http://evil.example", "", 403}, OriginCase{"GET", "own", "", 200},
                    OriginCase{"GET", "", "localhost", 200},
                    // A name of another site that points at this machine: its own page would be
                    // same-origin with it.
                    OriginCase{"GET", "", "elsewhere", 403}, OriginCase{"POST", "", "elsewhere", 403}));

TEST(DashboardServer, ActionGoesToTheStationAsItsLineAndTheStationAnswers) {
    Running r;
    const std::vector<std::string> fields = {"X-Brenvik-Token: " + kToken};
    Response res = r.Send("POST", "/api/action", fields, kAction);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(json::parse(res.body), json::parse(R"({"ok":true,"message":"slot 3 started"})"));
    res = r.Send("POST", "/api/action", fields, R"({"action":"scan","text":"3 SN-77"})");
    EXPECT_EQ(res.status, 200);
    res = r.Send("POST", "/api/action", fields, R"({"action":"all"})");
    EXPECT_EQ(res.status, 200);
    res = r.Send("POST", "/api/action", fields, R"({"action":"reflash","slot":"9"})");
    ASSERT_EQ(res.status, 200);
    // The station's refusal is still an HTTP 200: the status says that the request was let in and
    // answered, and "ok" says what the station made of it.
    EXPECT_EQ(json::parse(res.body), json::parse(R"({"ok":false,"message":"no slot 9"})"));
    // The order is certain because each Send waits for its answer before the next one starts. A
    // reflash arrives as the bare slot, just as "next" does.
    EXPECT_EQ(r.station.Lines(), (std::vector<std::string>{"3", "3 SN-77", "all", "9"}));
}

TEST(DashboardServer, MalformedAndOversizedRequestsAreRefusedBeforeTheStation) {
    Running r;
    const std::vector<std::string> fields = {"X-Brenvik-Token: " + kToken};
    EXPECT_EQ(r.Send("POST", "/api/action", fields, "{\"action\":").status, 400);
    EXPECT_EQ(r.Send("POST", "/api/action", fields, R"({"action":"next"})").status, 400);
    // 27 characters of JSON around 5000 make 5027 bytes, over the bound; the 4000 further down
    // make 4027, which fits.
    const std::string big = R"({"action":"scan","text":")" + std::string(5000, 'x') + "\"}";
    EXPECT_EQ(r.Send("POST", "/api/action", fields, big).status, 413);
    // Just under the bound is read.
    const std::string fits = R"({"action":"scan","text":")" + std::string(4000, 'x') + "\"}";
    EXPECT_EQ(r.Send("POST", "/api/action", fields, fits).status, 200);
    // A body announced larger than the bound is refused before it is sent.
    const Response announced = Exchange(r.port, "POST /api/action HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(r.port) +
                                                    "\r\nX-Brenvik-Token: " + kToken +
                                                    "\r\nContent-Length: 1000000000\r\n\r\n{");
    // Only one byte of the announced body is ever sent, so a server that waited for the rest would
    // give no answer, and the status would be 0 instead.
    EXPECT_EQ(announced.status, 413);
    // A header past its bound.
    EXPECT_EQ(r.Send("GET", "/api/state", {"X-Filler: " + std::string(9000, 'y')}).status, 431);
    EXPECT_EQ(Exchange(r.port, "NOT HTTP AT ALL\r\n\r\n").status, 400);
    // Of all the requests above only the one that fits has reached the station, as the text of its
    // scan without the JSON around it.
    EXPECT_EQ(r.station.Lines(), (std::vector<std::string>{std::string(4000, 'x')}));
}

// Reads a socket's bytes for up to `wait` until `until` is in them.
std::string ReadUntil(int fd, const std::string& until, std::chrono::milliseconds wait = 10s) {
    // Returns whatever came, even if `until` never did, so that the caller's failure message can
    // show it. Bytes that arrive in the same read after `until` are returned too, and a later call
    // will not see them.
    std::string got;
    const auto end = std::chrono::steady_clock::now() + wait;
    char buf[65536];
    while (got.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // Waits in steps of 100 ms, so the deadline is looked at again even when nothing arrives.
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// Sends no token, so it works only with a server that listens on loopback. The stream stays open
// until the caller closes the socket.
int OpenEvents(int port) {
    const int fd = Connect(port);
    SendAll(fd, "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    return fd;
}

TEST(DashboardServer, EventsGiveTheSnapshotAtOnceAndEveryChange) {
    Running r;
    const int fd = OpenEvents(r.port);
    ASSERT_GE(fd, 0);
    // The blank line ends an event in the stream, so waiting for it as well makes sure that the
    // first event is complete.
    const std::string first = ReadUntil(fd, "\"n\":0}\n\n");
    EXPECT_NE(first.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << first;
    EXPECT_NE(first.find("Content-Type: text/event-stream"), std::string::npos) << first;
    EXPECT_NE(first.find("\r\n\r\nevent: state\ndata: {\"schema\":\"brenvik-dashboard/1\",\"n\":0}\n\n"), std::string::npos)
        << first;
    // The snapshot is set before Changed() is called; the other way round, the server could fetch
    // the old one and send that.
    r.station.Set(R"({"schema":"brenvik-dashboard/1","n":1})");
    r.server->Changed();
    const std::string next = ReadUntil(fd, "\"n\":1}\n\n");
    EXPECT_NE(next.find("event: state\ndata: {\"schema\":\"brenvik-dashboard/1\",\"n\":1}\n\n"), std::string::npos) << next;
    close(fd);
}

TEST(DashboardServer, QuietStreamsGetAKeepAliveComment) {
    dashboard::ServerSettings settings;
    settings.keepAliveInterval = 50ms;
    Running r("127.0.0.1", settings);
    const int fd = OpenEvents(r.port);
    const std::string got = ReadUntil(fd, ": keep-alive\n\n");
    // A line that starts with a colon is a comment in an event stream, which browsers ignore. The
    // two line ends before it show that it comes after a finished event and not in the middle of
    // one.
    EXPECT_NE(got.find("\n\n: keep-alive\n\n"), std::string::npos) << got;
    close(fd);
}

TEST(DashboardServer, AClientThatNeverReadsHoldsUpNeitherTheStationNorTheOthers) {
    // Only the bound on what waits for a client drops it here, not a write that times out.
    dashboard::ServerSettings settings;
    settings.writeTimeout = 600s;
    Running r("127.0.0.1", settings);
    // A client that connects and reads nothing, with as little room for what it is sent as the
    // system gives.
    const int idle = socket(AF_INET, SOCK_STREAM, 0);
    // The buffer is made small before connecting, because the window offered to the server is
    // settled from then on. Connect() cannot be used here, since it returns a socket that is
    // already connected.
    int small = 1024;
    setsockopt(idle, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(r.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(idle, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    SendAll(idle, "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(r.port) + "\r\n\r\n");
    const int reader = OpenEvents(r.port);
    ReadUntil(reader, "\"n\":0}\n\n");
    while (r.server->EventStreams() < 2) std::this_thread::sleep_for(1ms);

    // Large snapshots, changed as fast as the station can: every call returns at once. The
    // reader keeps reading meanwhile.
    std::atomic<bool> stop{false};
    // Written by the reading thread alone until it is joined; only then does the test look at it,
    // so it needs no lock.
    std::string seen;
    std::thread reading([&] {
        char buf[65536];
        while (!stop) {
            pollfd p{reader, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = recv(reader, buf, sizeof buf, 0);
            if (n <= 0) break;
            seen.append(buf, static_cast<std::size_t>(n));
            // Keeps memory bounded over a long run: past 1000000 bytes only the latest 200000
            // stay, which is ample for the short last event.
            if (seen.size() > 1000000) seen.erase(0, seen.size() - 200000);
        }
    });
    // Until the idle one has fallen behind by more than the server lets wait for it.
    const std::string filler(200000, 'f');
    // Ends as soon as one stream is dropped. If none is, 12000 rounds with a 5 ms pause each, a
    // minute or more in all, keep the test from running forever.
    for (int i = 1; r.server->EventStreams() > 1 && i <= 12000; ++i) {
        r.station.Set(R"({"schema":"brenvik-dashboard/1","filler":")" + filler + "\",\"n\":" + std::to_string(i) + "}");
        r.server->Changed();
        std::this_thread::sleep_for(5ms);
    }
    // "last" is a string where the earlier ones are numbers, so it cannot be mistaken for any of
    // them.
    r.station.Set(R"({"schema":"brenvik-dashboard/1","n":"last"})");
    r.server->Changed();
    // The reader gets the last state; the idle client has been dropped.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (r.server->EventStreams() > 1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    // One stream left does not say which of the two it is; the last state found in `seen` below
    // shows that it is the reader.
    EXPECT_EQ(r.server->EventStreams(), 1u);
    // Gives the reader time to take in the last event before it is told to stop.
    std::this_thread::sleep_for(500ms);
    stop = true;
    reading.join();
    EXPECT_NE(seen.find("\"n\":\"last\"}\n\n"), std::string::npos);
    close(idle);
    close(reader);
}

TEST(DashboardServer, ConnectionsPastTheBoundAreClosedAsTheyCome) {
    Running r;
    std::vector<int> open;
    for (int i = 0; i < 32; ++i) {
        open.push_back(Connect(r.port));
        ASSERT_GE(open.back(), 0);
    }
    while (r.server->Connections() < 32) std::this_thread::sleep_for(1ms);
    // The 33rd: closed without an answer.
    const int extra = Connect(r.port);
    SendAll(extra, Request("GET", "/api/state", r.port));
    char c;
    // 0 is an orderly close and -1 a reset, which can follow when data is sent to a socket already
    // closed at the other end. A single byte read would mean an answer.
    EXPECT_LE(recv(extra, &c, 1, 0), 0);
    close(extra);
    // One goes: there is room again.
    close(open.back());
    // Taken off the list so that the loop at the end does not close the same number twice; by then
    // it could belong to another socket.
    open.pop_back();
    while (r.server->Connections() > 31) std::this_thread::sleep_for(1ms);
    // The wait above is needed because the server notices the close in its own time; a request
    // sent sooner could still be one connection too many.
    EXPECT_EQ(r.Send("GET", "/api/state").status, 200);
    for (int fd : open) close(fd);
}

TEST(DashboardServer, PageAddressCarriesTheToken) {
    Running r;
    EXPECT_EQ(r.server->PageAddress(), "http://127.0.0.1:" + std::to_string(r.port) + "/?token=" + kToken);
}

// Builds the second server by hand, since Running would ask for a free port and expect the start
// to succeed. The port comes from the first server, which holds it until the test ends.
TEST(DashboardServer, APortInUseIsSaid) {
    Running first;
    dashboard::ServerSettings settings;
    settings.listen.port = first.port;
    settings.token = kToken;
    FakeStation station;
    dashboard::Server second(settings, station);
    std::string error;
    EXPECT_FALSE(second.Start(error));
    EXPECT_FALSE(error.empty());
}

struct ListenCase {
    const char* text;
    const char* address;  // null: refused
    int port;
};

class ListenText : public testing::TestWithParam<ListenCase> {};

TEST_P(ListenText, Parses) {
    const ListenCase& c = GetParam();
    dashboard::Listen l;
    std::string error;
    const bool ok = dashboard::ParseListen(c.text, l, error);
    if (!c.address) {
        EXPECT_FALSE(ok) << c.text;
        // The port of a refused case is not looked at, so the 0 in those rows means nothing.
        return;
    }
    ASSERT_TRUE(ok) << c.text << ": " << error;
    EXPECT_EQ(l.address, c.address);
    EXPECT_EQ(l.port, c.port);
}

// A port alone means loopback, and 0 is a valid port that leaves the choice to the system. An IPv6
// address needs its brackets, because in ::1:8080 the port cannot be told from the address. Names
// are refused except localhost, and 65535 is the highest port.
INSTANTIATE_TEST_SUITE_P(
    Texts, ListenText,
    testing::Values(ListenCase{"8080", "127.0.0.1", 8080}, ListenCase{"0", "127.0.0.1", 0},
                    ListenCase{"127.0.0.1:0", "127.0.0.1", 0}, ListenCase{"localhost:80", "127.0.0.1", 80},
                    ListenCase{"0.0.0.0:8080", "0.0.0.0", 8080}, ListenCase{"[::1]:8080", "::1", 8080},
                    ListenCase{"[::]:65535", "::", 65535}, ListenCase{"65536", nullptr, 0},
                    ListenCase{"", nullptr, 0}, ListenCase{"http", nullptr, 0}, ListenCase{"::1:8080", nullptr, 0},
                    ListenCase{"bench.local:8080", nullptr, 0}, ListenCase{"1.2.3:8080", nullptr, 0},
                    ListenCase{"127.0.0.1:", nullptr, 0}, ListenCase{"-1", nullptr, 0}));

// 32 hexadecimal digits of 4 bits each make the 128 bits; the test itself checks the length and
// that two tokens differ.
TEST(Tokens, NewOnesAre128RandomBits) {
    const std::string a = dashboard::NewToken(), b = dashboard::NewToken();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(dashboard::UsableToken(a));
    EXPECT_FALSE(dashboard::UsableToken("short"));
    // An & would end the token's value in the query of the page address, and the rest would be
    // read as another parameter.
    EXPECT_FALSE(dashboard::UsableToken("0123456789abcdef&x=1"));
    EXPECT_TRUE(dashboard::SameToken(a, a));
    // A token cut short, one with a character added and an empty one must all differ from the
    // whole, so a match on the common part is not enough.
    EXPECT_FALSE(dashboard::SameToken(a.substr(0, 31), a));
    EXPECT_FALSE(dashboard::SameToken(a + "0", a));
    EXPECT_FALSE(dashboard::SameToken("", a));
}

TEST(Tokens, LoopbackAddresses) {
    EXPECT_TRUE(dashboard::IsLoopbackAddress("127.0.0.1"));
    EXPECT_TRUE(dashboard::IsLoopbackAddress("127.5.0.9"));
    EXPECT_TRUE(dashboard::IsLoopbackAddress("::1"));
    EXPECT_TRUE(dashboard::IsLoopbackAddress("::ffff:127.0.0.1"));
    EXPECT_FALSE(dashboard::IsLoopbackAddress("0.0.0.0"));
    EXPECT_FALSE(dashboard::IsLoopbackAddress("::"));
    EXPECT_FALSE(dashboard::IsLoopbackAddress("192.0.2.1"));
    EXPECT_FALSE(dashboard::IsLoopbackAddress("localhost"));
}

}  // namespace
