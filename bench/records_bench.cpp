// What a record costs: the upgrade's thread writing it (to the SQLite file alone, and through
// the sink that also feeds a line's database), and on the sender's side, a new connection with
// its schema check and one record (what a process that ends spends), and a transaction of 1
// and of 100 records. Against a PostgreSQL server of the benchmark's own on 127.0.0.1
// (tests/records/pg_server.h).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "forwarding_records.h"
#include "pg_server.h"
#include "postgres_records.h"
#include "sqlite_records.h"

namespace {

struct Fixture {
    Fixture() {
        std::string pattern = (std::filesystem::temp_directory_path() / "records_bench_XXXXXX").string();
        if (::mkdtemp(pattern.data())) dir = pattern;
        server.Start();
        std::string error;
        records::CheckPostgresAddress(server.Address(), address, error);
    }
    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    testing_pg::Server server;
    std::string dir;
    records::PostgresAddress address;
};

Fixture& Shared() {
    static Fixture fixture;
    return fixture;
}

records::Record ARecord() {
    records::Record r;
    r.id = records::NewRecordId();
    r.startedUtc = std::chrono::system_clock::now();
    r.endedUtc = r.startedUtc + std::chrono::seconds(40);
    r.machine = "line-3-station";
    r.frontEnd = "station";
    r.frontEndVersion = "1.0.0.2";
    r.port = "/dev/ttyUSB7";
    r.byId = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    r.slotLabel = "槽 7";
    r.imageName = "固件 v2.bin";
    r.imageSize = 500000;
    r.imageBlocks = 977;
    r.imageSha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    r.outcome = "succeeded";
    r.reason = "升级成功";
    r.blocksSent = 977;
    return r;
}

void BM_WriteToTheFileOnly(benchmark::State& state) {
    static records::SqliteRecords sink({Shared().dir + "/local-only.sqlite3"});
    for (auto _ : state) benchmark::DoNotOptimize(sink.Write(ARecord()));
}
BENCHMARK(BM_WriteToTheFileOnly)->Threads(1)->Threads(8)->UseRealTime();

void BM_WriteThroughTheForwardingSink(benchmark::State& state) {
    static records::ForwardingRecords sink(
        records::ForwardingOptions{{Shared().dir + "/forwarded.sqlite3"}, Shared().address});
    for (auto _ : state) benchmark::DoNotOptimize(sink.Write(ARecord()));
}
BENCHMARK(BM_WriteThroughTheForwardingSink)->Threads(1)->Threads(8)->UseRealTime();

void BM_ConnectCheckSchemaAndSendOne(benchmark::State& state) {
    for (auto _ : state) {
        records::PostgresRecords db(Shared().address);
        std::string error;
        if (!db.Insert({ARecord()}, error)) state.SkipWithError(error.c_str());
    }
}
BENCHMARK(BM_ConnectCheckSchemaAndSendOne)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SendATransaction(benchmark::State& state) {
    records::PostgresRecords db(Shared().address);
    std::string error;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<records::Record> batch;
        for (int i = 0; i < state.range(0); ++i) batch.push_back(ARecord());
        state.ResumeTiming();
        if (!db.Insert(batch, error)) state.SkipWithError(error.c_str());
    }
}
BENCHMARK(BM_SendATransaction)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
