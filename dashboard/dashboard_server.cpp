#include "dashboard_server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <random>
#include <set>
#include <thread>
#include <utility>  // before Asio's coroutine header, which uses std::exchange without it
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "page_files.h"

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <unistd.h>
#endif

namespace dashboard {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr const char* kSecurityPolicy =
    "default-src 'self'; connect-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
    "frame-ancestors 'none'";

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool TokenCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

// The value of `key` in a request target's query ("/events?token=abc"), undecoded: a usable
// token needs no decoding.
std::string QueryValue(std::string_view target, std::string_view key) {
    const std::size_t q = target.find('?');
    if (q == std::string_view::npos) return "";
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const std::size_t eq = pair.find('=');
        if (pair.substr(0, eq) == key) return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query = query.substr(amp + 1);
    }
    return "";
}

// A Host field's name and port ("127.0.0.1:8080", "[::1]:8080", "localhost:8080").
bool SplitHost(const std::string& host, std::string& name, std::string& port) {
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string::npos) return false;
        name = host.substr(1, close - 1);
        port = close + 1 < host.size() && host[close + 1] == ':' ? host.substr(close + 2) : "";
        return close + 1 == host.size() || host[close + 1] == ':';
    }
    const std::size_t colon = host.rfind(':');
    name = host.substr(0, colon);
    port = colon == std::string::npos ? "" : host.substr(colon + 1);
    return true;
}

bool IsLoopbackName(const std::string& name) {
    return Lower(name) == "localhost" || IsLoopbackAddress(name);
}

}  // namespace

std::string MachineName() {
#ifdef _WIN32
    char name[256] = {};
    DWORD size = sizeof name;
    if (GetComputerNameExA(ComputerNameDnsHostname, name, &size) && size > 0) return name;
    return "localhost";
#else
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return name;
    return "localhost";
#endif
}

bool IsLoopbackAddress(const std::string& address) {
    boost::system::error_code ec;
    const net::ip::address a = net::ip::make_address(address, ec);
    if (ec) return false;
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).is_loopback();
    return a.is_loopback();
}

bool ParseListen(const std::string& text, Listen& out, std::string& error) {
    std::string address = "127.0.0.1";
    std::string port = text;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find("]:");
        if (close == std::string::npos) {
            error = "an IPv6 address goes in brackets before the port: [::1]:8080";
            return false;
        }
        address = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string::npos) {
        address = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (address.find(':') != std::string::npos) {
            error = "an IPv6 address goes in brackets before the port: [::1]:8080";
            return false;
        }
    }
    if (Lower(address) == "localhost") address = "127.0.0.1";
    boost::system::error_code ec;
    const net::ip::address parsed = net::ip::make_address(address, ec);
    if (ec || address.empty()) {
        error = "not an IP address: " + address;
        return false;
    }
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }) ||
        std::stoi(port) > 65535) {
        error = "not a port number (0 to 65535): " + port;
        return false;
    }
    out.address = parsed.to_string();
    out.port = std::stoi(port);
    return true;
}

std::string NewToken() {
    unsigned char bytes[16] = {};
#ifdef _WIN32
    if (BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
        throw std::runtime_error("no random numbers from the system");
#else
    std::random_device random("/dev/urandom");
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(random());
#endif
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

bool UsableToken(const std::string& token) {
    return token.size() >= 16 && token.size() <= 256 && std::all_of(token.begin(), token.end(), TokenCharacter);
}

bool SameToken(std::string_view given, std::string_view expected) {
    // Every character of the expected token is looked at, whatever the given one holds.
    unsigned difference = given.size() == expected.size() ? 0u : 1u;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        difference |= static_cast<unsigned>(g ^ static_cast<unsigned char>(expected[i]));
    }
    return difference == 0;
}

// ---------------------------------------------------------------------------------------------

class EventStream;

struct Server::Impl {
    Impl(ServerSettings s, StationLink& link) : settings(std::move(s)), station(link) {}

    ServerSettings settings;
    StationLink& station;
    // Before the I/O context: a connection that its end destroys still counts itself out.
    std::atomic<std::size_t> connections{0};
    std::atomic<std::size_t> streams{0};
    net::io_context io{1};
    tcp::acceptor acceptor{io};
    net::steady_timer eventTimer{io};
    net::steady_timer keepAliveTimer{io};
    std::thread thread;
    bool loopback = true;
    int port = 0;
    std::atomic<bool> changePosted{false};
    bool eventDue = false;      // a change waits for the interval to pass (server's thread)
    bool timerArmed = false;
    std::chrono::steady_clock::time_point lastEvent{};
    std::set<std::shared_ptr<EventStream>> eventStreams;  // server's thread
    std::shared_ptr<const std::string> lastState;         // the last state event sent

    void Accept();
    void OnChanged();
    void SendState();
    void KeepAlive();
    void Broadcast(const std::shared_ptr<const std::string>& event);
    std::shared_ptr<const std::string> StateEvent() {
        return std::make_shared<const std::string>("event: state\ndata: " + station.SnapshotJson() + "\n\n");
    }
};

// Counts a connection for as long as it lives.
class ConnectionTicket {
public:
    explicit ConnectionTicket(std::atomic<std::size_t>& count) : count_(count) { ++count_; }
    ~ConnectionTicket() { --count_; }
    ConnectionTicket(const ConnectionTicket&) = delete;
    ConnectionTicket& operator=(const ConnectionTicket&) = delete;

private:
    std::atomic<std::size_t>& count_;
};

// An open GET /events: the state events and keep-alive comments, written one after another;
// what waits is bounded, and a client that falls behind past it is dropped.
class EventStream : public std::enable_shared_from_this<EventStream> {
public:
    EventStream(Server::Impl& server, beast::tcp_stream stream, std::unique_ptr<ConnectionTicket> ticket)
        : server_(server), stream_(std::move(stream)), ticket_(std::move(ticket)), streamTicket_(server.streams) {}

    void Begin(std::string head) {
        server_.eventStreams.insert(shared_from_this());
        Push(std::make_shared<const std::string>(std::move(head)));
        Push(server_.StateEvent());
        // The client sends nothing more; what it sends, or its close, ends the stream now
        // rather than at the next failed write.
        stream_.socket().async_read_some(net::buffer(readBuffer_),
                                         [self = shared_from_this()](beast::error_code, std::size_t) { self->Close(); });
    }

    void Push(std::shared_ptr<const std::string> event) {
        if (closed_) return;
        if (queue_.size() >= server_.settings.maxQueuedEvents) {
            Close();
            return;
        }
        queue_.push_back(std::move(event));
        if (queue_.size() == 1) WriteNext();
    }

    void Close() {
        if (closed_) return;
        closed_ = true;
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.socket().close(ignored);
        queue_.clear();
        server_.eventStreams.erase(shared_from_this());
    }

private:
    void WriteNext() {
        stream_.expires_after(server_.settings.writeTimeout);
        net::async_write(stream_, net::buffer(*queue_.front()),
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (self->closed_) return;
                             if (ec) {
                                 self->Close();
                                 return;
                             }
                             self->queue_.pop_front();
                             if (!self->queue_.empty()) self->WriteNext();
                         });
    }

    Server::Impl& server_;
    beast::tcp_stream stream_;
    std::unique_ptr<ConnectionTicket> ticket_;
    ConnectionTicket streamTicket_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    char readBuffer_[256] = {};
    bool closed_ = false;
};

// One connection's requests, one after another (keep-alive), until it closes, breaks a bound
// or turns into an event stream.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(Server::Impl& server, tcp::socket socket)
        : server_(server), stream_(std::move(socket)), ticket_(std::make_unique<ConnectionTicket>(server.connections)) {}

    void Read() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_.settings.maxHeaderBytes));
        parser_->body_limit(server_.settings.maxBodyBytes);
        stream_.expires_after(server_.settings.requestTimeout);
        http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->OnRead(ec);
        });
    }

private:
    using Request = http::request<http::string_body>;
    using Response = http::response<http::string_body>;

    void OnRead(beast::error_code ec) {
        if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted ||
            ec == net::error::connection_reset || ec == net::error::eof) {
            Close();
            return;
        }
        if (ec == http::error::body_limit) {
            Reply(Json(http::status::payload_too_large, false, "the request's body is larger than 4 KiB"), true);
            return;
        }
        if (ec == http::error::header_limit) {
            Reply(Json(http::status::request_header_fields_too_large, false, "the request's header is too large"), true);
            return;
        }
        if (ec) {
            Reply(Json(http::status::bad_request, false, "not an HTTP request"), true);
            return;
        }
        request_ = parser_->release();
        Handle();
    }

    Response Base(http::status status, const char* type) const {
        Response res{status, request_.version()};
        res.set(http::field::content_type, type);
        res.set(http::field::cache_control, "no-store");
        res.set("Content-Security-Policy", kSecurityPolicy);
        res.set("X-Content-Type-Options", "nosniff");
        res.set("Referrer-Policy", "no-referrer");
        res.set("X-Frame-Options", "DENY");
        return res;
    }

    Response Json(http::status status, bool ok, const std::string& message) const {
        Response res = Base(status, "application/json; charset=utf-8");
        res.body() = nlohmann::json{{"ok", ok}, {"message", message}}.dump(-1, ' ', false,
                                                                            nlohmann::json::error_handler_t::replace);
        return res;
    }

    // Whether the request may come in at all: a Host that is the station's on loopback, and
    // no Origin but the one of that Host.
    bool FromHere(std::string& why) const {
        const std::string host(request_[http::field::host]);
        std::string name, port;
        if (host.empty() || !SplitHost(host, name, port)) {
            why = "no Host";
            return false;
        }
        if (server_.loopback && (!IsLoopbackName(name) || port != std::to_string(server_.port))) {
            why = "the Host is not this station's";
            return false;
        }
        const auto origin = request_.find(http::field::origin);
        if (origin != request_.end() && Lower(std::string(origin->value())) != "http://" + Lower(host)) {
            why = "a request from another origin";
            return false;
        }
        return true;
    }

    void Handle() {
        const std::string target(request_.target());
        const std::string path = target.substr(0, target.find('?'));
        std::string why;
        if (!FromHere(why)) {
            Reply(Json(http::status::forbidden, false, why), true);
            return;
        }
        const std::string headerToken(request_["X-Brenvik-Token"]);
        if (path == "/api/action") {
            if (request_.method() != http::verb::post) {
                Reply(Json(http::status::method_not_allowed, false, "POST an action here"), false);
                return;
            }
            if (!SameToken(headerToken, server_.settings.token)) {
                Reply(Json(http::status::forbidden, false, "an action needs the station's token"), true);
                return;
            }
            std::string error;
            const std::optional<std::string> line = ActionLine(request_.body(), error);
            if (!line) {
                Reply(Json(http::status::bad_request, false, error), false);
                return;
            }
            server_.station.Act(*line, [self = shared_from_this()](bool ok, const std::string& message) {
                net::post(self->server_.io, [self, ok, message] {
                    self->Reply(self->Json(http::status::ok, ok, message), false);
                });
            });
            return;
        }
        if (request_.method() != http::verb::get && request_.method() != http::verb::head) {
            Reply(Json(http::status::method_not_allowed, false, "only GET here"), false);
            return;
        }
        if (path == "/api/state" || path == "/events") {
            // A look: on loopback without the token, anywhere else with it; a token given must
            // be the station's.
            const std::string queryToken = QueryValue(target, "token");
            const std::string given = headerToken.empty() ? queryToken : headerToken;
            const bool needed = !server_.loopback;
            if ((needed || !given.empty()) && !SameToken(given, server_.settings.token)) {
                Reply(Json(http::status::forbidden, false, "this needs the station's token"), true);
                return;
            }
            if (path == "/events") {
                BecomeEventStream();
                return;
            }
            Response res = Base(http::status::ok, "application/json; charset=utf-8");
            res.body() = server_.station.SnapshotJson();
            Reply(std::move(res), false);
            return;
        }
        const PageFile* file = FindPageFile(path == "/" ? std::string_view("index.html") : std::string_view(path).substr(1));
        if (!file) {
            Reply(Json(http::status::not_found, false, "no such page"), false);
            return;
        }
        Response res = Base(http::status::ok, MediaTypeOf(file->name));
        res.body().assign(reinterpret_cast<const char*>(file->data), file->size);
        Reply(std::move(res), false);
    }

    void BecomeEventStream() {
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
                           "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n";
        head += std::string("Content-Security-Policy: ") + kSecurityPolicy + "\r\n\r\n";
        stream_.expires_never();
        auto events = std::make_shared<EventStream>(server_, std::move(stream_), std::move(ticket_));
        events->Begin(std::move(head));
    }

    void Reply(Response res, bool close) {
        const bool head = request_.method() == http::verb::head;
        res.keep_alive(!close && request_.keep_alive());
        res.prepare_payload();
        if (head) res.body().clear();
        response_ = std::make_shared<Response>(std::move(res));
        stream_.expires_after(server_.settings.writeTimeout);
        http::async_write(stream_, *response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec || !self->response_->keep_alive()) {
                self->Close();
                return;
            }
            self->response_.reset();
            self->Read();
        });
    }

    void Close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.socket().close(ignored);
    }

    Server::Impl& server_;
    beast::tcp_stream stream_;
    std::unique_ptr<ConnectionTicket> ticket_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Request request_;
    std::shared_ptr<Response> response_;
};

void Server::Impl::Accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
        if (!ec) {
            if (connections.load() >= settings.maxConnections) {
                // Past the bound the connection is closed as it comes: what a client that
                // opens more would hold is never kept.
                beast::error_code ignored;
                socket.close(ignored);
            } else {
                std::make_shared<Session>(*this, std::move(socket))->Read();
            }
        }
        Accept();
    });
}

void Server::Impl::OnChanged() {
    changePosted.store(false);
    const auto now = std::chrono::steady_clock::now();
    if (now - lastEvent >= settings.eventInterval) {
        SendState();
        return;
    }
    eventDue = true;
    if (timerArmed) return;
    timerArmed = true;
    eventTimer.expires_at(lastEvent + settings.eventInterval);
    eventTimer.async_wait([this](beast::error_code ec) {
        timerArmed = false;
        if (ec || !eventDue) return;
        SendState();
    });
}

void Server::Impl::SendState() {
    eventDue = false;
    lastEvent = std::chrono::steady_clock::now();
    if (eventStreams.empty()) return;
    Broadcast(StateEvent());
}

void Server::Impl::KeepAlive() {
    keepAliveTimer.expires_after(settings.keepAliveInterval);
    keepAliveTimer.async_wait([this](beast::error_code ec) {
        if (ec) return;
        Broadcast(std::make_shared<const std::string>(": keep-alive\n\n"));
        KeepAlive();
    });
}

void Server::Impl::Broadcast(const std::shared_ptr<const std::string>& event) {
    // A copy: a stream that falls behind leaves the set while it is gone through.
    const std::vector<std::shared_ptr<EventStream>> now(eventStreams.begin(), eventStreams.end());
    for (const auto& stream : now) stream->Push(event);
}

// ---------------------------------------------------------------------------------------------

Server::Server(ServerSettings settings, StationLink& station) : impl_(std::make_unique<Impl>(std::move(settings), station)) {}

Server::~Server() { Stop(); }

bool Server::Start(std::string& error) {
    Impl& s = *impl_;
    boost::system::error_code ec;
    const net::ip::address address = net::ip::make_address(s.settings.listen.address, ec);
    if (ec) {
        error = "not an IP address: " + s.settings.listen.address;
        return false;
    }
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(s.settings.listen.port));
    s.acceptor.open(endpoint.protocol(), ec);
    if (!ec) s.acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) s.acceptor.bind(endpoint, ec);
    if (!ec) s.acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        error = ec.message();
        boost::system::error_code ignored;
        s.acceptor.close(ignored);
        return false;
    }
    s.port = s.acceptor.local_endpoint().port();
    s.loopback = IsLoopbackAddress(s.settings.listen.address);
    s.Accept();
    s.KeepAlive();
    s.thread = std::thread([&s] { s.io.run(); });
    return true;
}

void Server::Stop() {
    Impl& s = *impl_;
    if (!s.thread.joinable()) return;
    net::post(s.io, [&s] {
        boost::system::error_code ignored;
        s.acceptor.close(ignored);
        s.eventTimer.cancel();
        s.keepAliveTimer.cancel();
        const std::vector<std::shared_ptr<EventStream>> streams(s.eventStreams.begin(), s.eventStreams.end());
        for (const auto& stream : streams) stream->Close();
        s.io.stop();
    });
    s.thread.join();
}

int Server::Port() const { return impl_->port; }

std::string Server::PageAddress() const {
    const Impl& s = *impl_;
    boost::system::error_code ec;
    const net::ip::address address = net::ip::make_address(s.settings.listen.address, ec);
    std::string host;
    if (!ec && address.is_unspecified())
        host = MachineName();
    else if (!ec && address.is_v6())
        host = "[" + address.to_string() + "]";
    else
        host = s.settings.listen.address;
    return "http://" + host + ":" + std::to_string(s.port) + "/?token=" + s.settings.token;
}

void Server::Changed() {
    Impl& s = *impl_;
    if (s.changePosted.exchange(true)) return;
    net::post(s.io, [&s] { s.OnChanged(); });
}

std::size_t Server::Connections() const { return impl_->connections.load(); }
std::size_t Server::EventStreams() const { return impl_->streams.load(); }

}  // namespace dashboard
