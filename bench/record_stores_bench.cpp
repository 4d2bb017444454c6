// What keeping one upgrade's record in a local store costs the board's thread at the end of
// its upgrade: one record into the SQLite file and into the JSON Lines file, from one thread and from
// many at once (a station's boards ending together), each writer with a connection of its own
// (a process each) or one shared store (the boards of one station).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_dir.h"
#include "jsonl_records.h"
#include "record.h"
#include "sqlite_records.h"

namespace {

BenchDir& Dir() {
    static BenchDir dir("records_bench");
    return dir;
}

// A record as a station writes one: every text field filled, Chinese in the reason.
records::Record Typical(int thread, int n) {
    records::Record r;
    r.id = records::NewRecordId();
    r.startedUtc = std::chrono::system_clock::now() - std::chrono::seconds(8);
    r.endedUtc = std::chrono::system_clock::now();
    r.machine = "line-3-station";
    r.frontEnd = "station";
    r.frontEndVersion = "1.0.0";
    r.port = "/dev/ttyUSB" + std::to_string(thread);
    r.usbId = "0403:6001";
    r.manufacturer = "FTDI";
    r.product = "FT232R USB UART";
    r.serialNumber = "A50285B" + std::to_string(thread);
    r.byId = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    r.usbPath = "1-2.4:1.0";
    r.slotLabel = std::to_string(thread);
    r.boardSerial = "SN-" + std::to_string(n);
    r.imageName = "fc-v2.bin";
    r.imageSize = 262144;
    r.imageBlocks = 512;
    r.imageSha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    r.outcome = "flashed";
    r.reason = "升级成功!";
    r.blocksSent = 512;
    return r;
}

records::SqliteRecords& SharedSqlite() {
    static records::SqliteRecords store(records::SqliteOptions{Dir().path + "/shared.sqlite3"});
    return store;
}

records::JsonlRecords& SharedJsonl() {
    static records::JsonlRecords store(Dir().path + "/shared.jsonl");
    return store;
}

// One store shared by the threads (a station's boards).
void BM_SqliteSharedStore(benchmark::State& state) {
    auto& store = SharedSqlite();
    int n = 0;
    for (auto _ : state)
        if (!store.Write(Typical(state.thread_index(), ++n))) state.SkipWithError("a write failed");
}
BENCHMARK(BM_SqliteSharedStore)->Threads(1)->Threads(8)->Threads(128)->UseRealTime();

// A connection for each thread on the same file (as many processes).
void BM_SqliteStoreEach(benchmark::State& state) {
    records::SqliteRecords store(records::SqliteOptions{Dir().path + "/each.sqlite3"});
    int n = 0;
    for (auto _ : state)
        if (!store.Write(Typical(state.thread_index(), ++n))) state.SkipWithError("a write failed");
}
BENCHMARK(BM_SqliteStoreEach)->Threads(1)->Threads(8)->Threads(128)->UseRealTime();

void BM_JsonlSharedStore(benchmark::State& state) {
    auto& store = SharedJsonl();
    int n = 0;
    for (auto _ : state)
        if (!store.Write(Typical(state.thread_index(), ++n))) state.SkipWithError("a write failed");
}
BENCHMARK(BM_JsonlSharedStore)->Threads(1)->Threads(8)->Threads(128)->UseRealTime();

}  // namespace
