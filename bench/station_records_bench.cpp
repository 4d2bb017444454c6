// What the record of an upgrade costs the board's thread that writes it at the upgrade's end:
// the flasher's whole step (the end's fields filled in, the record written to the run's SQLite
// file), from one board, and from 8 and 128 boards of one station that end at the same time.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_dir.h"
#include "upgrade_records.h"

namespace {

BenchDir& Dir() {
    static BenchDir dir("records_bench");
    return dir;
}

// One sink for the whole program, as one for a run's every board.
cli::RunRecords& SharedRecords() {
    static cli::RunRecords sink;
    static const bool opened = [] {
        std::string error;
        records::StoreSettings settings;
        settings.localPath = Dir().path;
        settings.localPath.append("/records.sqlite3");
        return sink.Open(settings, error);
    }();
    (void)opened;
    return sink;
}

void BM_RecordAnUpgrade(benchmark::State& state) {
    cli::RunRecords& sink = SharedRecords();
    const std::vector<std::uint8_t> image(1000 * 512, 0x5A);
    records::Record start = cli::RunRecord(cli::FRONT_END_STATION, "/srv/images/fc-2.1.7.selk", image, 1000);
    std::string port = "/dev/ttyUSB";
    port.append(std::to_string(state.thread_index()));
    cli::DescribeRecordPort(start, port);
    start.slotLabel = std::string("1");
    start.boardSerial = std::string("FC-0000042");
    cli::BoardResult result;
    result.outcome = std::string("flashed");
    result.blocks = 1000;
    bool ok = true;
    double worst = 0;  // the longest one write took, in ms: the end of an upgrade held that long
    for (auto _ : state) {
        const auto began = std::chrono::steady_clock::now();
        records::Record record = start;
        record.id = records::NewRecordId();
        record.startedUtc = std::chrono::system_clock::now();
        cli::SetOutcome(record, result);
        record.endedUtc = std::chrono::system_clock::now();
        ok = sink.Write(record) && ok;
        worst = std::max(worst, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
    }
    if (!ok) state.SkipWithError("a record was not kept");
    state.SetItemsProcessed(state.iterations());
    // Each thread's worst, the mean over the threads.
    state.counters["longest_ms"] = benchmark::Counter(worst, benchmark::Counter::kAvgThreads);
}
// Every thread writes without pause: a worst case far past any station's (a board writes once
// an upgrade, seconds apart).
BENCHMARK(BM_RecordAnUpgrade)->Threads(1)->Threads(8)->Threads(128)->UseRealTime();
// A station of 8 or 128 boards that all end at the same moment: each board's thread writes its
// one record; longest_ms is the mean over the boards of how long each one's write took.
BENCHMARK(BM_RecordAnUpgrade)->Name("BM_StationEndsAtOnce")->Threads(8)->Threads(128)->Iterations(1)->Repetitions(30)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace
