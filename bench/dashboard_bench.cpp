// What the station's dashboard costs the station: a block's progress noted on a board's thread
// (with the server told of the change), and the snapshot made for an event: 36 slots flashing
// and the last 20 records.
#include <benchmark/benchmark.h>

#include "dashboard_server.h"
#include "station_snapshot.h"

namespace {

struct Station : dashboard::StationLink {
    dashboard::StationSnapshot snapshot{dashboard::StationInfo{"bench-1", "1.0.0", "watch", {}, true}};
    std::string SnapshotJson() override { return snapshot.Json(); }
    void Act(const std::string&, Reply reply) override { reply(true, ""); }
};

void Fill(Station& s, station::Slots& slots) {
    for (int i = 0; i < 36; ++i) {
        const std::string port = "/dev/ttyUSB" + std::to_string(i);
        slots.Arrive(port, station::SlotKind::Local, port);
    }
    s.snapshot.Update(slots);
    std::vector<records::Record> all(200);
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i].id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
        all[i].port = "/dev/ttyUSB0";
        all[i].outcome = "flashed";
        all[i].imageSha256 = std::string(64, 'a');
        all[i].startedUtc = all[i].endedUtc = std::chrono::system_clock::now();
    }
    s.snapshot.SetRecords(all);
}

void BM_ProgressWithTheServerTold(benchmark::State& state) {
    Station s;
    station::Slots slots;
    Fill(s, slots);
    dashboard::ServerSettings settings;
    settings.token = dashboard::NewToken();
    dashboard::Server server(settings, s);
    std::string error;
    if (!server.Start(error)) state.SkipWithError(error.c_str());
    s.snapshot.OnChange([&server] { server.Changed(); });
    int block = 0;
    for (auto _ : state) {
        block = block % 400 + 1;
        s.snapshot.Progress("/dev/ttyUSB17", block, 400, block);
    }
}
BENCHMARK(BM_ProgressWithTheServerTold);

void BM_SnapshotJson(benchmark::State& state) {
    Station s;
    station::Slots slots;
    Fill(s, slots);
    for (int i = 0; i < 36; ++i) s.snapshot.Progress("/dev/ttyUSB" + std::to_string(i), 17, 40, 17);
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string json = s.snapshot.Json();
        bytes = json.size();
        benchmark::DoNotOptimize(json.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotJson);

}  // namespace
