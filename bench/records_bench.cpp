// What the record of an upgrade costs the board's thread that writes it at the upgrade's end:
// the flasher's whole step (the end's fields filled in, the record written to the run's SQLite
// file), from one board, and from 8 and 128 boards of one station that end at the same time.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "upgrade_records.h"

namespace {

struct BenchDir {
    BenchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "records_bench_XXXXXX").string();
        if (::mkdtemp(pattern.data())) path = pattern;
    }
    ~BenchDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

BenchDir& Dir() {
    static BenchDir dir;
    return dir;
}

// One sink for the whole program, as one for a run's every board.
cli::RunRecords& SharedRecords() {
    static cli::RunRecords sink;
    static const bool opened = [] {
        std::string error;
        return sink.Open(records::StoreSettings{Dir().path + "/records.sqlite3", ""}, error);
    }();
    (void)opened;
    return sink;
}

void BM_RecordAnUpgrade(benchmark::State& state) {
    cli::RunRecords& sink = SharedRecords();
    const std::vector<std::uint8_t> image(1000 * 512, 0x5A);
    records::Record start = cli::RunRecord(cli::FRONT_END_STATION, "/srv/images/fc-2.1.7.selk", image, 1000);
    cli::DescribeRecordPort(start, "/dev/ttyUSB" + std::to_string(state.thread_index()));
    start.slotLabel = "1";
    start.boardSerial = "FC-0000042";
    cli::BoardResult result;
    result.outcome = "flashed";
    result.blocks = 1000;
    bool ok = true;
    for (auto _ : state) {
        records::Record record = start;
        record.id = records::NewRecordId();
        record.startedUtc = std::chrono::system_clock::now();
        cli::SetOutcome(record, result);
        record.endedUtc = std::chrono::system_clock::now();
        ok = sink.Write(record) && ok;
    }
    if (!ok) state.SkipWithError("a record was not kept");
}
BENCHMARK(BM_RecordAnUpgrade)->Threads(1)->Threads(8)->Threads(128)->UseRealTime();

}  // namespace
