// Micro benchmarks of the link: encoding a full data block, parsing a stream of replies.
#include <benchmark/benchmark.h>

#include <vector>

#include "iap_frame.h"
#include "rx_ring.h"

namespace {

// Measures both directions of the link in memory, with no port behind them. Encoded frames go to a
// sink that only adds up their sizes, while prebuilt replies pass through the ring to the parser,
// whose handler counts them. Both inputs are built before the timed loops, so their cost stays
// out.
struct NullSink : iap::ByteSink {
    std::size_t total = 0;
    void SendBytes(const std::uint8_t*, std::size_t count) override { total += count; }
};

void EncodeFullBlock(benchmark::State& state, std::uint8_t fill) {
    NullSink sink;
    iap::FrameEncoder enc(sink);
    std::uint8_t* p = enc.frameBuf.data() + iap::PAYLOAD_OFFSET;
    p[0] = iap::IAP_CMD_DATA;
    p[1] = 0x2C;
    p[2] = 0x01;
    // A fill of 0 selects a mix, not zeros: i * 13 cut to a byte, so i = 20 stores 4 (260 - 256).
    for (int i = 0; i < iap::BLOCK_SIZE; ++i) p[3 + i] = fill ? fill : static_cast<std::uint8_t>(i * 13);
    for (auto _ : state) {
        benchmark::DoNotOptimize(enc.SendFrame(iap::MAX_DATA_PAYLOAD));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * iap::BLOCK_SIZE);
}
BENCHMARK_CAPTURE(EncodeFullBlock, mixed_data, 0);
BENCHMARK_CAPTURE(EncodeFullBlock, every_byte_escaped, 0x7D);

struct CountingHandler : iap::ReplyHandler {
    std::size_t frames = 0;
    void OnDeviceReply(const std::uint8_t*) override { ++frames; }
};

// A stream of block requests, as a boot loader sends during an upgrade, fed 64 bytes per run.
void ParseReplyStream(benchmark::State& state) {
    std::vector<std::uint8_t> stream;
    for (int n = 1; n <= 1000; ++n) {
        // Low byte first: n = 300 gives 0x2C, 0x01.
        std::uint8_t f[9] = {0, 0, 0, 0, iap::IAP_RSP_DATA_REQUEST, static_cast<std::uint8_t>(n),
                             static_cast<std::uint8_t>(n >> 8)};
        iap::CompleteFrame(f, 3);
        stream.insert(stream.end(), f, f + 9);
    }
    iap::RxRing ring;
    iap::FrameParser parser;
    CountingHandler handler;
    for (auto _ : state) {
        // 64 is no multiple of the 9-byte frame, so frames straddle runs: the first holds seven
        // whole frames and one byte of the eighth. Ring and parser therefore outlive the loop.
        for (std::size_t i = 0; i < stream.size(); i += 64) {
            for (std::size_t j = i; j < stream.size() && j < i + 64; ++j) ring.PushRxByte(stream[j]);
            parser.ParseRxFrames(ring, handler);
        }
    }
    benchmark::DoNotOptimize(handler.frames);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    // The count already spans all iterations; kIsRate divides it by time.
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(handler.frames),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(ParseReplyStream);

}  // namespace
