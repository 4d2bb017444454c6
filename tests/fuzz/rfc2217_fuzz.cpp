// Fuzz target for the Telnet com port decoder, fed what a hostile or broken server may send.
//
// The input's first byte says, in its low four bits, how many chunk-size bytes follow (each
// taken modulo 32; 0 is an empty Feed); the rest is the received stream, fed in chunks of
// those sizes in turn, so that commands and subnegotiations are split at every position.
// Without chunk sizes the stream goes in one Feed.
//
// After every Feed, the data bytes and com port answers handed on must be exactly those that
// Reference() finds in the stream up to the last byte fed. Reference() reads the stream from
// the Telnet rules alone, by looking ahead, with no state machine. The same stream is fed
// whole and byte by byte too: replies and negotiated state must not depend on the split.
// Every reply answers a negotiation of its own Feed, one 3-byte reply at most each, never one
// that only repeats the state already agreed (the rule that keeps two sides from looping),
// an unwanted option refused once only, and no option answered more than the limit allows.
// Last, when the replies name each option once, they are played to a second decoder as the
// peer, and its replies back: both must be quiet within a few rounds.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "rfc2217.h"

namespace {

using namespace serial::rfc2217;

// The checking code is left out of the coverage the fuzzer steers by: only the decoder's
// branches count, and the run is faster. (The replay test builds with GCC: nothing to leave out.)
#if defined(__clang__)
#define UNTRACED __attribute__((no_sanitize("coverage")))
#else
#define UNTRACED
#endif

#define CHECK(cond)                                                                       \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "rfc2217_fuzz:%d: check failed: %s\n", __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

struct ComPortAnswer {
    std::size_t end;  // offset of the byte that completes it
    std::uint8_t command;
    Bytes value;
};

struct NegotiationSeen {
    std::size_t end;
    std::uint8_t verb;
    std::uint8_t option;
};

struct ReferenceDecode {
    Bytes data;
    std::vector<std::size_t> dataEnd;  // offset of the byte that completes each data byte
    std::vector<ComPortAnswer> answers;
    std::vector<NegotiationSeen> negotiations;
    bool complete = false;  // the stream ends between commands
};

UNTRACED bool IsVerb(std::uint8_t b) {
    return b == WILL || b == WONT || b == DO || b == DONT;
}

// The stream read by the rules: a byte other than IAC is data; IAC IAC is a data byte 0xFF;
// IAC WILL/WONT/DO/DONT x negotiates option x; IAC SB starts a subnegotiation, in which IAC
// IAC is a 0xFF, IAC SE ends it, and IAC followed by anything else ends it too, that IAC then
// starting the next command; any other IAC x is a command without data. A subnegotiation
// longer than MAX_SUBNEGOTIATION bytes is cut there. What the end of the stream leaves
// unfinished yields nothing.
UNTRACED ReferenceDecode Reference(const std::uint8_t* s, std::size_t n) {
    ReferenceDecode r;
    std::size_t i = 0;
    while (i < n) {
        if (s[i] != IAC) {
            r.data.push_back(s[i]);
            r.dataEnd.push_back(i);
            ++i;
            continue;
        }
        if (i + 1 >= n) break;
        const std::uint8_t c = s[i + 1];
        if (c == IAC) {
            r.data.push_back(IAC);
            r.dataEnd.push_back(i + 1);
            i += 2;
        } else if (IsVerb(c)) {
            if (i + 2 >= n) break;
            r.negotiations.push_back({i + 2, c, s[i + 2]});
            i += 3;
        } else if (c == SB) {
            Bytes content;
            std::size_t j = i + 2;
            bool ended = false;
            while (j < n) {
                if (s[j] != IAC) {
                    content.push_back(s[j++]);
                } else if (j + 1 >= n) {
                    break;
                } else if (s[j + 1] == IAC) {
                    content.push_back(IAC);
                    j += 2;
                } else {
                    ended = true;
                    break;
                }
            }
            if (!ended) break;
            if (content.size() > MAX_SUBNEGOTIATION) content.resize(MAX_SUBNEGOTIATION);
            if (content.size() >= 2 && content[0] == OPT_COM_PORT) {
                r.answers.push_back({j + 1, content[1], Bytes(content.begin() + 2, content.end())});
            }
            i = s[j + 1] == SE ? j + 2 : j;
        } else {
            i += 2;
        }
    }
    r.complete = i == n;
    return r;
}

struct Collect : Listener {
    Bytes data;
    std::vector<std::pair<std::uint8_t, Bytes>> answers;
    UNTRACED void OnData(std::uint8_t b) override { data.push_back(b); }
    UNTRACED void OnComPort(std::uint8_t command, const Bytes& value) override {
        CHECK(value.size() <= MAX_SUBNEGOTIATION);
        answers.emplace_back(command, value);
    }
};

struct RunResult {
    Bytes data;
    std::vector<std::pair<std::uint8_t, Bytes>> answers;
    Bytes replies;
    std::array<bool, 256> local{}, remote{};
};

UNTRACED bool ServerSide(std::uint8_t verb) {
    return verb == WILL || verb == WONT;
}
UNTRACED bool Offer(std::uint8_t verb) {
    return verb == WILL || verb == DO;
}

// The replies of one Feed against the negotiations that Feed completed: 3-byte IAC <verb>
// <option> replies, each to its own negotiation, in order, from the side it was asked about.
UNTRACED void CheckReplies(const Bytes& reply, const std::vector<NegotiationSeen>& seen,
                           std::size_t from, std::size_t to) {
    CHECK(reply.size() % 3 == 0);
    CHECK(reply.size() <= 3 * (to - from));
    std::size_t next = from;
    for (std::size_t k = 0; k < reply.size(); k += 3) {
        CHECK(reply[k] == IAC);
        CHECK(IsVerb(reply[k + 1]));
        while (next < to && !(seen[next].option == reply[k + 2] &&
                              ServerSide(seen[next].verb) != ServerSide(reply[k + 1]))) {
            ++next;
        }
        CHECK(next < to);
        ++next;
    }
}

// Index of one side of an option: the server's (it says WILL/WONT, we DO/DONT) or ours.
UNTRACED std::size_t SideIndex(bool serverSide, std::uint8_t option) {
    return (serverSide ? 256 : 0) + option;
}

// What the greeting asked for and no negotiation has answered yet: the server's agreement to
// it needs no acknowledgement.
UNTRACED std::array<bool, 512> GreetingRequests() {
    std::array<bool, 512> asked{};
    const Bytes greeting = Greeting();
    for (std::size_t k = 0; k + 2 < greeting.size(); k += 3)
        asked[SideIndex(greeting[k + 1] == DO, greeting[k + 2])] = true;
    return asked;
}

// One negotiation alone in a Feed: the state it leaves and the reply it got, against the
// state before. A message that repeats the agreed state gets no reply and changes nothing.
// A request to turn an option off is followed and acknowledged. An offer to turn one on is
// accepted (on, and acknowledged unless we had asked for it) or refused (off, and the
// refusal sent).
// An option already answered as often as the limit allows, or an unwanted option already
// refused, is neither followed nor answered.
UNTRACED void CheckOneNegotiation(const NegotiationSeen& n, bool before, bool after, bool asked,
                                  int answeredBefore, const Bytes& reply) {
    const bool offer = Offer(n.verb);
    const bool wanted = n.option == OPT_BINARY || n.option == OPT_SUPPRESS_GO_AHEAD ||
                        (n.option == OPT_COM_PORT && !ServerSide(n.verb));
    if (answeredBefore >= MAX_ANSWERS_PER_OPTION || (offer && !wanted && answeredBefore > 0)) {
        CHECK(reply.empty());
        CHECK(after == before);
        return;
    }
    if (offer == before) {
        CHECK(reply.empty());
        CHECK(after == before);
        return;
    }
    CHECK(reply.size() <= 3);
    const bool positive = reply.size() == 3 && (reply[1] == WILL || reply[1] == DO);
    const bool negative = reply.size() == 3 && !positive;
    if (!offer) {
        CHECK(!after && negative);
    } else if (after) {
        CHECK(asked ? reply.empty() : positive);
    } else {
        CHECK(!asked && negative);
    }
}

// Feeds the stream in chunks of `sizes` in turn, checking after every Feed.
UNTRACED RunResult FeedInChunks(Decoder& decoder, const std::uint8_t* s, std::size_t n,
                                const std::vector<std::size_t>& sizes, const ReferenceDecode& ref) {
    Collect got;
    RunResult result;
    std::array<bool, 512> asked = GreetingRequests();
    std::array<int, 512> answered{};  // replies so far about each side of each option
    std::size_t fed = 0, next = 0, dataDone = 0, answersDone = 0, negotiationsDone = 0;
    while (fed < n) {
        const std::size_t count = std::min(sizes[next++ % sizes.size()], n - fed);
        const std::size_t end = fed + count;
        std::size_t negotiationsTo = negotiationsDone;
        while (negotiationsTo < ref.negotiations.size() &&
               ref.negotiations[negotiationsTo].end < end)
            ++negotiationsTo;
        const bool single = negotiationsTo == negotiationsDone + 1;
        bool wasAsked = false;
        bool before = false;
        int answeredBefore = 0;
        if (single) {
            const NegotiationSeen& one = ref.negotiations[negotiationsDone];
            before = ServerSide(one.verb) ? decoder.RemoteEnabled(one.option)
                                          : decoder.LocalEnabled(one.option);
            wasAsked = asked[SideIndex(ServerSide(one.verb), one.option)];
            answeredBefore = answered[SideIndex(ServerSide(one.verb), one.option)];
        }

        Bytes reply;
        decoder.Feed(s + fed, count, got, reply);
        fed = end;

        std::size_t dataTo = dataDone;
        while (dataTo < ref.data.size() && ref.dataEnd[dataTo] < fed) ++dataTo;
        CHECK(got.data.size() == dataTo);
        CHECK(std::equal(got.data.begin() + static_cast<std::ptrdiff_t>(dataDone), got.data.end(),
                         ref.data.begin() + static_cast<std::ptrdiff_t>(dataDone)));
        dataDone = dataTo;

        while (answersDone < ref.answers.size() && ref.answers[answersDone].end < fed) {
            CHECK(got.answers.size() > answersDone);
            CHECK(got.answers[answersDone].first == ref.answers[answersDone].command);
            CHECK(got.answers[answersDone].second == ref.answers[answersDone].value);
            ++answersDone;
        }
        CHECK(got.answers.size() == answersDone);

        CheckReplies(reply, ref.negotiations, negotiationsDone, negotiationsTo);
        if (single) {
            const NegotiationSeen& one = ref.negotiations[negotiationsDone];
            const bool after = ServerSide(one.verb) ? decoder.RemoteEnabled(one.option)
                                                    : decoder.LocalEnabled(one.option);
            CheckOneNegotiation(one, before, after, wasAsked, answeredBefore, reply);
        } else if (negotiationsTo == negotiationsDone) {
            CHECK(reply.empty());
        }
        for (; negotiationsDone < negotiationsTo; ++negotiationsDone) {
            const NegotiationSeen& seen = ref.negotiations[negotiationsDone];
            asked[SideIndex(ServerSide(seen.verb), seen.option)] = false;
        }
        // A reply DO/DONT speaks of the server's side, WILL/WONT of ours.
        for (std::size_t k = 0; k + 2 < reply.size(); k += 3) ++answered[SideIndex(!ServerSide(reply[k + 1]), reply[k + 2])];
        result.replies.insert(result.replies.end(), reply.begin(), reply.end());
    }
    CHECK(dataDone == ref.data.size());
    CHECK(answersDone == ref.answers.size());
    result.data = std::move(got.data);
    result.answers = std::move(got.answers);
    for (int option = 0; option < 256; ++option) {
        result.local[option] = decoder.LocalEnabled(static_cast<std::uint8_t>(option));
        result.remote[option] = decoder.RemoteEnabled(static_cast<std::uint8_t>(option));
    }
    return result;
}

// Whether a batch of replies speaks of each option of each side at most once.
UNTRACED bool OneMessagePerOption(const Bytes& replies) {
    std::array<bool, 512> named{};
    for (std::size_t k = 0; k + 2 < replies.size(); k += 3) {
        bool& seen = named[SideIndex(ServerSide(replies[k + 1]), replies[k + 2])];
        if (seen) return false;
        seen = true;
    }
    return true;
}

// Our replies go to a peer that decides as we do, its replies come back, and so on. Every
// message states the sender's new state of its option, and a message that states what the
// receiver already holds is not answered: the exchange dies down within a few rounds, and
// negotiation never turns into data on either side.
//
// That holds only while a batch names each option once. A server that flips an option back
// and forth in one burst (IAC DONT 0 IAC DO 0 IAC DONT 0 IAC DO 0) gets every change
// acknowledged, WONT 0 WILL 0 WONT 0 WILL 0; a peer with our rules, which never asked for
// those changes, takes them for requests, and the two then answer each other's
// acknowledgements for ever. Only tracking our own requests until answered (RFC 1143) avoids
// that; such batches are left out here.
UNTRACED void PlayToMirroredPeer(Decoder& us, Bytes toPeer) {
    if (!OneMessagePerOption(toPeer)) return;
    Decoder peer;
    Collect peerGot, usGot;
    for (int round = 0; round < 4; ++round) {
        if (toPeer.empty()) return;
        Bytes toUs;
        peer.Feed(toPeer.data(), toPeer.size(), peerGot, toUs);
        CHECK(peerGot.data.empty() && peerGot.answers.empty());
        if (toUs.empty()) return;
        toPeer.clear();
        us.Feed(toUs.data(), toUs.size(), usGot, toPeer);
        CHECK(usGot.data.empty() && usGot.answers.empty());
    }
    CHECK(!"the negotiation with a mirrored peer does not end");
}

}  // namespace

extern "C" UNTRACED int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t sizeBytes = std::min<std::size_t>(data[0] & 0x0F, size - 1);
    std::vector<std::size_t> sizes;
    for (std::size_t k = 0; k < sizeBytes; ++k) sizes.push_back(data[1 + k] % 32);
    const std::uint8_t* stream = data + 1 + sizeBytes;
    const std::size_t n = size - 1 - sizeBytes;
    if (std::all_of(sizes.begin(), sizes.end(), [](std::size_t c) { return c == 0; }))
        sizes.push_back(n);

    const ReferenceDecode ref = Reference(stream, n);

    Decoder chunked, whole, bytewise;
    const RunResult a = FeedInChunks(chunked, stream, n, sizes, ref);
    const RunResult b = FeedInChunks(whole, stream, n, {n}, ref);
    const RunResult c = FeedInChunks(bytewise, stream, n, {1}, ref);
    for (const RunResult* other : {&b, &c}) {
        CHECK(other->data == a.data);
        CHECK(other->answers == a.answers);
        CHECK(other->replies == a.replies);
        CHECK(other->local == a.local);
        CHECK(other->remote == a.remote);
    }
    // Cut inside a command, the stream would run on into the peer's replies.
    if (ref.complete) PlayToMirroredPeer(chunked, a.replies);
    return 0;
}
