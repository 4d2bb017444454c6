// What a window's record costs the window's thread at the end of an upgrade: the queue's Write
// (a copy of the record under a lock), with the SQLite file behind it free, and with the file
// locked by another writer, where the queue's thread waits for the busy timeout and the
// window's does not. The write of the store itself, for comparison.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "bench_dir.h"
#include "record_queue.h"
#include "sqlite_records.h"

namespace {

// A record as a window writes it: every text of a USB port and an image filled in.
records::Record WindowRecord() {
    records::Record r;
    r.startedUtc = std::chrono::system_clock::now();
    r.endedUtc = r.startedUtc + std::chrono::seconds(12);
    r.machine = "bench-7";
    r.frontEnd = "window";
    r.frontEndVersion = "1.0.0.2";
    r.port = "/dev/ttyUSB0";
    r.usbId = "0403:6001";
    r.manufacturer = "FTDI";
    r.product = "FT232R USB UART";
    r.serialNumber = "A50285BI";
    r.byId = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    r.imageName = "flight.selk";
    r.imageSize = 65536;
    r.imageBlocks = 128;
    r.imageSha256 = std::string(64, 'a');
    r.outcome = "flashed";
    r.blocksSent = 128;
    return r;
}

void BM_QueueWrite(benchmark::State& state) {
    BenchDir dir("window_records_bench");
    const bool locked = state.range(0) != 0;
    const std::string path = dir.path + "/records.sqlite3";
    { records::SqliteRecords(records::SqliteOptions{path}).Write([] { auto r = WindowRecord(); r.id = "first"; return r; }()); }
    sqlite3* holder = nullptr;
    if (locked) {
        sqlite3_open(path.c_str(), &holder);
        sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
    }
    {
        window_model::RecordQueue queue(std::make_unique<records::SqliteRecords>(records::SqliteOptions{path}));
        records::Record record = WindowRecord();
        // The id is made when the upgrade starts (BM_NewRecordId), not here.
        std::size_t n = 0;
        for (auto _ : state) {
            record.id = "id-" + std::to_string(++n);
            benchmark::DoNotOptimize(queue.Write(record));
        }
        // After the loop, untimed: the lock goes and the queue writes what it holds.
        if (holder) {
            sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_close(holder);
        }
        queue.Drain();
    }
}
// 0: the file free; 1: locked by another writer for the whole run.
BENCHMARK(BM_QueueWrite)->Arg(0)->Arg(1)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_NewRecordId(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(records::NewRecordId());
}
BENCHMARK(BM_NewRecordId)->Unit(benchmark::kMicrosecond);

void BM_StoreWrite(benchmark::State& state) {
    BenchDir dir("window_records_bench");
    records::SqliteRecords store(records::SqliteOptions{dir.path + "/records.sqlite3"});
    records::Record record = WindowRecord();
    for (auto _ : state) {
        record.id = records::NewRecordId();
        benchmark::DoNotOptimize(store.Write(record));
    }
}
BENCHMARK(BM_StoreWrite)->Unit(benchmark::kMicrosecond);

}  // namespace
