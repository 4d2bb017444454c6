// What one line of the log file costs the thread that logs it: a block's log line, from one
// thread and from four at once (boards side by side), rotations at the usual cap included.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "bench_dir.h"
#include "activity_log.h"

namespace {

BenchDir& Dir() {
    static BenchDir dir("activity_log_bench");
    return dir;
}

activity_log::ActivityLog& SharedLog() {
    static activity_log::ActivityLog log(activity_log::LogOptions{Dir().path + "/brenvik/brenvik.log"});
    return log;
}

void BM_AppendBlockLine(benchmark::State& state) {
    activity_log::ActivityLog& log = SharedLog();
    const std::string port = "/dev/ttyUSB" + std::to_string(state.thread_index());
    int block = 0;
    for (auto _ : state) log.Append(port, "IAP_ONUPDATE:" + std::to_string(++block));
    if (log.Off()) state.SkipWithError("the log went off");
}
BENCHMARK(BM_AppendBlockLine)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
