// The Telnet Com Port Control protocol (RFC 2217 over RFC 854 Telnet): what a serial port
// reached through a TCP connection says and hears. Pure byte work, no I/O: the network port
// feeds the received bytes in and sends what comes out.
//
// - Data bytes travel as they are, except 0xFF (IAC), which is doubled both ways. The frames
//   of the link end in 0xFF, so this matters on every frame.
// - Options are negotiated with IAC WILL/WONT/DO/DONT <option>. We want BINARY both ways,
//   SUPPRESS-GO-AHEAD both ways and COM-PORT-OPTION from our side; anything else is refused.
//   Only a change of an option's state is answered, so two sides never loop; an option we do
//   not want is refused once, and an option whose state a peer keeps changing is answered
//   MAX_ANSWERS_PER_OPTION times at most, so a server that floods negotiation gets no storm of
//   replies.
// - Line settings go as subnegotiations: IAC SB COM-PORT-OPTION <command> <value> IAC SE; the
//   server answers with the command + 100 and the value it set.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace serial::rfc2217 {

using Bytes = std::vector<std::uint8_t>;

// Telnet commands.
inline constexpr std::uint8_t IAC = 255;
inline constexpr std::uint8_t DONT = 254;
inline constexpr std::uint8_t DO = 253;
inline constexpr std::uint8_t WONT = 252;
inline constexpr std::uint8_t WILL = 251;
inline constexpr std::uint8_t SB = 250;
inline constexpr std::uint8_t SE = 240;

// Options.
inline constexpr std::uint8_t OPT_BINARY = 0;
inline constexpr std::uint8_t OPT_SUPPRESS_GO_AHEAD = 3;
inline constexpr std::uint8_t OPT_COM_PORT = 44;

// Com port commands from the client; the server's answers add SERVER_OFFSET.
inline constexpr std::uint8_t CPC_SET_BAUDRATE = 1;
inline constexpr std::uint8_t CPC_SET_DATASIZE = 2;
inline constexpr std::uint8_t CPC_SET_PARITY = 3;
inline constexpr std::uint8_t CPC_SET_STOPSIZE = 4;
inline constexpr std::uint8_t CPC_SET_CONTROL = 5;
inline constexpr std::uint8_t CPC_PURGE_DATA = 12;
inline constexpr std::uint8_t SERVER_OFFSET = 100;

// Values.
inline constexpr std::uint8_t PARITY_NONE = 1, PARITY_ODD = 2, PARITY_EVEN = 3, PARITY_MARK = 4, PARITY_SPACE = 5;
inline constexpr std::uint8_t STOPSIZE_1 = 1, STOPSIZE_2 = 2, STOPSIZE_1_5 = 3;
inline constexpr std::uint8_t CONTROL_RTS_ON = 11;
inline constexpr std::uint8_t PURGE_RECEIVE = 1, PURGE_TRANSMIT = 2, PURGE_BOTH = 3;

// `count` data bytes as they go on the connection: every 0xFF doubled.
Bytes EscapeData(const std::uint8_t* data, std::size_t count);
// IAC <verb> <option>.
Bytes Negotiation(std::uint8_t verb, std::uint8_t option);
// IAC SB COM-PORT-OPTION <command> <value, IAC doubled> IAC SE.
Bytes ComPortCommand(std::uint8_t command, const Bytes& value);
Bytes SetBaudRate(std::uint32_t rate);  // value: 4 bytes, network order
Bytes SetDataSize(std::uint8_t bits);
Bytes SetParity(char parity);            // 'N' 'O' 'E' 'M' 'S'
Bytes SetStopSize(std::uint32_t stopBitsCode);  // 1 one, 2 two, 3 one and a half
Bytes SetControl(std::uint8_t control);
Bytes PurgeData(std::uint8_t which);
// What a client says first: WILL COM-PORT-OPTION, DO/WILL BINARY, DO/WILL SUPPRESS-GO-AHEAD.
Bytes Greeting();

// What the decoder found besides data.
class Listener {
public:
    virtual ~Listener() = default;
    virtual void OnData(std::uint8_t byte) = 0;
    // A com port answer: the server's command code (command + 100) and its value.
    virtual void OnComPort(std::uint8_t command, const Bytes& value) = 0;
};

// Cuts the received stream into data and Telnet commands, and answers the negotiation. The
// stream may be split anywhere, inside a command or a subnegotiation included.
class Decoder {
public:
    // Handles `count` received bytes. Data and com port answers go to `listener`; replies to
    // the server's negotiation are appended to `reply`, to be sent.
    void Feed(const std::uint8_t* data, std::size_t count, Listener& listener, Bytes& reply);

    // Whether an option is on, as negotiated so far: ours (we WILL) or the server's (it WILLs).
    bool LocalEnabled(std::uint8_t option) const { return local_[option]; }
    bool RemoteEnabled(std::uint8_t option) const { return remote_[option]; }

private:
    enum class State { Data, Iac, Verb, Sub, SubIac };
    void Negotiate(std::uint8_t verb, std::uint8_t option, Bytes& reply);
    void EndSubnegotiation(Listener& listener);

    State state_ = State::Data;
    std::uint8_t verb_ = 0;
    Bytes sub_;
    // The options we asked for (Greeting) start as requested: the server's agreement to them
    // needs no answer.
    std::array<bool, 256> local_{};
    std::array<bool, 256> remote_{};
    std::array<bool, 256> localRequested_ = Requested(true);
    std::array<bool, 256> remoteRequested_ = Requested(false);
    // Replies sent so far about each option, ours and the server's.
    std::array<std::uint8_t, 256> localAnswers_{};
    std::array<std::uint8_t, 256> remoteAnswers_{};

    static std::array<bool, 256> Requested(bool local);
};

// The most replies sent about one option of one side in a connection: enough to turn an
// option off and on again twice; later changes of it are neither followed nor answered.
inline constexpr std::uint8_t MAX_ANSWERS_PER_OPTION = 4;

// The largest subnegotiation kept; longer ones are cut (and their end still found).
inline constexpr std::size_t MAX_SUBNEGOTIATION = 64;

// Text of a rate as the server answered it: 4 bytes, network order.
std::uint32_t DecodeRate(const Bytes& value);

// What ser2net says as data, after the negotiation, right before it closes a connection for a
// reason of its own: its exact words. Stopped or restarted it says nothing, and ser2net 4.3
// says nothing either to the client whose port it hands to a newer one (kickolduser): that
// connection just ends, as when the server stops.
enum class CloseNotice {
    None,
    PortInUse,  // another client holds the port (kickolduser off): said to the new client
    KickedOff,  // the server gave the port to a newer client (words ser2net holds for that)
};
inline constexpr const char* PORT_IN_USE_TEXT = "Port already in use\r\n";
// A client of another of the server's ports holds the same device.
inline constexpr const char* DEVICE_IN_USE_TEXT = "Port's device already in use\r\n";
inline constexpr const char* KICKED_OFF_TEXT = "kicked off, new user is coming\r\n";
// The last data bytes to keep for CloseNoticeOf: more than the longest of the texts.
inline constexpr std::size_t CLOSE_NOTICE_TAIL = 64;
// The notice that the last data bytes before the close, `tail` (oldest first), end with. Only
// the end counts: the same words followed by anything are data like any other.
CloseNotice CloseNoticeOf(const std::uint8_t* tail, std::size_t count);

}  // namespace serial::rfc2217
