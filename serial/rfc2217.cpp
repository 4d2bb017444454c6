#include "rfc2217.h"

#include <cstring>

namespace serial::rfc2217 {

Bytes EscapeData(const std::uint8_t* data, std::size_t count) {
    Bytes out;
    out.reserve(count + count / 8 + 2);
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(data[i]);
        if (data[i] == IAC) out.push_back(IAC);
    }
    return out;
}

Bytes Negotiation(std::uint8_t verb, std::uint8_t option) { return {IAC, verb, option}; }

Bytes ComPortCommand(std::uint8_t command, const Bytes& value) {
    Bytes out = {IAC, SB, OPT_COM_PORT, command};
    const Bytes escaped = EscapeData(value.data(), value.size());
    out.insert(out.end(), escaped.begin(), escaped.end());
    out.push_back(IAC);
    out.push_back(SE);
    return out;
}

Bytes SetBaudRate(std::uint32_t rate) {
    return ComPortCommand(CPC_SET_BAUDRATE,
                          {static_cast<std::uint8_t>(rate >> 24), static_cast<std::uint8_t>(rate >> 16),
                           static_cast<std::uint8_t>(rate >> 8), static_cast<std::uint8_t>(rate)});
}

Bytes SetDataSize(std::uint8_t bits) { return ComPortCommand(CPC_SET_DATASIZE, {bits}); }

Bytes SetParity(char parity) {
    std::uint8_t value = PARITY_NONE;
    switch (parity) {
        case 'O': value = PARITY_ODD; break;
        case 'E': value = PARITY_EVEN; break;
        case 'M': value = PARITY_MARK; break;
        case 'S': value = PARITY_SPACE; break;
        default: break;
    }
    return ComPortCommand(CPC_SET_PARITY, {value});
}

Bytes SetStopSize(std::uint32_t stopBitsCode) {
    const std::uint8_t value = stopBitsCode == 2 ? STOPSIZE_2 : stopBitsCode == 3 ? STOPSIZE_1_5 : STOPSIZE_1;
    return ComPortCommand(CPC_SET_STOPSIZE, {value});
}

Bytes SetControl(std::uint8_t control) { return ComPortCommand(CPC_SET_CONTROL, {control}); }

Bytes PurgeData(std::uint8_t which) { return ComPortCommand(CPC_PURGE_DATA, {which}); }

Bytes Greeting() {
    Bytes out;
    for (const Bytes& part : {Negotiation(WILL, OPT_COM_PORT), Negotiation(WILL, OPT_BINARY), Negotiation(DO, OPT_BINARY),
                              Negotiation(WILL, OPT_SUPPRESS_GO_AHEAD), Negotiation(DO, OPT_SUPPRESS_GO_AHEAD)}) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

std::uint32_t DecodeRate(const Bytes& value) {
    if (value.size() < 4) return 0;
    return (static_cast<std::uint32_t>(value[0]) << 24) | (static_cast<std::uint32_t>(value[1]) << 16) |
           (static_cast<std::uint32_t>(value[2]) << 8) | value[3];
}

CloseNotice CloseNoticeOf(const std::uint8_t* tail, std::size_t count) {
    const auto endsWith = [tail, count](const char* text) {
        const std::size_t n = std::strlen(text);
        return n <= count && std::memcmp(tail + (count - n), text, n) == 0;
    };
    if (endsWith(PORT_IN_USE_TEXT) || endsWith(DEVICE_IN_USE_TEXT)) return CloseNotice::PortInUse;
    if (endsWith(KICKED_OFF_TEXT)) return CloseNotice::KickedOff;
    return CloseNotice::None;
}

std::array<bool, 256> Decoder::Requested(bool local) {
    std::array<bool, 256> requested{};
    requested[OPT_BINARY] = true;
    requested[OPT_SUPPRESS_GO_AHEAD] = true;
    if (local) requested[OPT_COM_PORT] = true;
    return requested;
}

void Decoder::Negotiate(std::uint8_t verb, std::uint8_t option, Bytes& reply) {
    // WILL/WONT speak of the server's side of an option, DO/DONT of ours. Options we want are
    // accepted and others refused; an answer goes out only when the state changes and we did
    // not ask for that change ourselves (our request is the answer already). An unwanted
    // option is refused once, and an option is answered MAX_ANSWERS_PER_OPTION times at most:
    // a server that repeats or flips it for ever gets no reply storm.
    const bool serverSide = verb == WILL || verb == WONT;
    const bool offer = verb == WILL || verb == DO;
    std::array<bool, 256>& enabled = serverSide ? remote_ : local_;
    std::array<bool, 256>& requested = serverSide ? remoteRequested_ : localRequested_;
    std::array<std::uint8_t, 256>& answers = serverSide ? remoteAnswers_ : localAnswers_;
    const std::uint8_t accept = serverSide ? DO : WILL;
    const std::uint8_t refuse = serverSide ? DONT : WONT;
    if (answers[option] >= MAX_ANSWERS_PER_OPTION) return;
    auto answer = [&reply, &answers, option](std::uint8_t v) {
        const Bytes r = Negotiation(v, option);
        reply.insert(reply.end(), r.begin(), r.end());
        ++answers[option];
    };
    if (offer) {
        if (enabled[option]) return;
        if (!Requested(!serverSide)[option]) {
            if (answers[option] == 0) answer(refuse);
            return;
        }
        enabled[option] = true;
        if (!requested[option]) answer(accept);
        requested[option] = false;
    } else {
        requested[option] = false;
        if (!enabled[option]) return;
        enabled[option] = false;
        answer(refuse);
    }
}

void Decoder::EndSubnegotiation(Listener& listener) {
    if (sub_.size() >= 2 && sub_[0] == OPT_COM_PORT) {
        listener.OnComPort(sub_[1], Bytes(sub_.begin() + 2, sub_.end()));
    }
    sub_.clear();
}

void Decoder::Feed(const std::uint8_t* data, std::size_t count, Listener& listener, Bytes& reply) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t b = data[i];
        switch (state_) {
            case State::Data:
                if (b == IAC) {
                    state_ = State::Iac;
                } else {
                    listener.OnData(b);
                }
                break;
            case State::Iac:
                if (b == IAC) {
                    listener.OnData(IAC);  // a doubled 0xFF is one data byte
                    state_ = State::Data;
                } else if (b == WILL || b == WONT || b == DO || b == DONT) {
                    verb_ = b;
                    state_ = State::Verb;
                } else if (b == SB) {
                    sub_.clear();
                    state_ = State::Sub;
                } else {
                    state_ = State::Data;  // NOP, GA, BRK, ...: nothing to do
                }
                break;
            case State::Verb:
                Negotiate(verb_, b, reply);
                state_ = State::Data;
                break;
            case State::Sub:
                if (b == IAC) {
                    state_ = State::SubIac;
                } else if (sub_.size() < MAX_SUBNEGOTIATION) {
                    sub_.push_back(b);
                }
                break;
            case State::SubIac:
                if (b == IAC) {
                    if (sub_.size() < MAX_SUBNEGOTIATION) sub_.push_back(IAC);
                    state_ = State::Sub;
                } else {
                    // IAC SE ends it. Any other IAC <command> ends it too (a peer that left out
                    // IAC SE), and is then read as the command it is: none of its bytes is data.
                    EndSubnegotiation(listener);
                    state_ = State::Data;
                    if (b != SE) {
                        state_ = State::Iac;
                        --i;  // this byte again, as the one after IAC
                    }
                }
                break;
        }
    }
}

}  // namespace serial::rfc2217
