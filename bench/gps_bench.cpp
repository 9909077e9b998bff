// GPS: sentences per second of the NMEA filter over the shipped receiver logs, and the share of
// a core that a data source takes while it waits on a quiet serial port and while it replays a
// 1 Hz log at the pace of its time stamps (both should stay well under 1 %: the readers block in
// the kernel or on a bounded wait, never spin).
//
// The filter's figure is the one bench/gps_anchor.sh sets beside the decoder of the gpsd project
// run on the same logs. The two source figures run for ORTELLE_GPS_BENCH_SECONDS seconds each
// (10 by default).
#include "gps/gps_data_source.h"
#include "gps/gps_filter.h"
#include "platform/serial_port.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
const fs::path kLogs = fs::path(ORTELLE_SOURCE_DIR) / "testdata" / "nmea";

// Every shipped log, concatenated, and the number of sentences ('$' at a line start) in it.
struct Corpus {
    std::string text;
    int64_t sentences = 0;
};

const Corpus& Logs()
{
    static const Corpus corpus = [] {
        Corpus c;
        std::vector<fs::path> paths;
        for (const auto& entry : fs::directory_iterator(kLogs))
            if (entry.path().extension() == ".log")
                paths.push_back(entry.path());
        std::sort(paths.begin(), paths.end());
        for (const fs::path& path : paths) {
            std::ifstream in(path, std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            c.text += '\n';
            c.text += text.str();
        }
        for (std::size_t i = 0; i < c.text.size(); ++i)
            if (c.text[i] == '$' && (i == 0 || c.text[i - 1] == '\n'))
                ++c.sentences;
        return c;
    }();
    return corpus;
}

struct Sink {
    int64_t events = 0;
    void Position(Mirelon::GPS::GPSFilter*, const Mirelon::GPS::GPSPosition&) { ++events; }
    void Used(Mirelon::GPS::GPSFilter*, int32_t) { ++events; }
};

// The filter alone, fed in 256-byte reads as a source feeds it.
void BM_FilterSentences(benchmark::State& state)
{
    const Corpus& corpus = Logs();
    Mirelon::GPS::GPSFilter filter;
    Sink sink;
    filter.OnPosition.Add(Mirelon::MakeDelegate(&sink, &Sink::Position));
    filter.OnSatellitesUsed.Add(Mirelon::MakeDelegate(&sink, &Sink::Used));
    for (auto _ : state) {
        for (std::size_t at = 0; at < corpus.text.size(); at += 256) {
            const std::size_t n = std::min<std::size_t>(256, corpus.text.size() - at);
            filter.Feed(corpus.text.data() + at, static_cast<unsigned>(n));
        }
    }
    benchmark::DoNotOptimize(sink.events);
    state.counters["sentences_per_s"] = benchmark::Counter(
        static_cast<double>(corpus.sentences) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(corpus.text.size()) * state.iterations());
}
BENCHMARK(BM_FilterSentences)->Unit(benchmark::kMillisecond);

double BenchSeconds()
{
    const char* text = std::getenv("ORTELLE_GPS_BENCH_SECONDS");
    const double seconds = text ? std::atof(text) : 10.0;
    return seconds > 0 ? seconds : 10.0;
}

// Runs `body` for the bench time and reports the process's CPU time as a share of one core.
template <class Start>
void MeasureCpuShare(benchmark::State& state, Start start)
{
    for (auto _ : state) {
        auto running = start();
        const std::clock_t cpuBefore = std::clock();
        const auto wallBefore = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(BenchSeconds()));
        const double cpu = static_cast<double>(std::clock() - cpuBefore) / CLOCKS_PER_SEC;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
        running->Stop();
        state.counters["cpu_percent_of_core"] = 100.0 * cpu / wall;
        state.SetIterationTime(wall);
    }
}

// A serial source on a pseudo-terminal that never sends a byte: reads wait in the kernel, and
// every 3 s the time-out reconnects.
void BM_QuietPortCpu(benchmark::State& state)
{
    std::string pattern = (fs::temp_directory_path() / "ortelle_gps_bench_XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const fs::path root = pattern;
    fs::create_directories(root / "dev");
    fs::create_directories(root / "sys" / "class" / "tty" / "ttyUSB0" / "device");
    platform::pseudo_terminal_t receiver;
    if (!receiver.open()) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    fs::create_symlink(receiver.slave_path(), root / "dev" / "ttyUSB0");
    platform::set_serial_sysfs_root_override((root / "sys").string());
    platform::set_serial_device_folder_override((root / "dev").string());
    MeasureCpuShare(state, [] {
        auto source = std::make_unique<Mirelon::GPS::GPSCOMDataSource>(ravel::str_t("ttyUSB0"), 4800);
        source->Start();
        return source;
    });
    platform::set_serial_sysfs_root_override("");
    platform::set_serial_device_folder_override("");
    fs::remove_all(root);
}
BENCHMARK(BM_QuietPortCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// A 1 Hz receiver log replayed at the pace of its time stamps.
void BM_ReplayOneHertzLogCpu(benchmark::State& state)
{
    const fs::path log = kLogs / "ublox-8.log";  // 72 fixes, one per second
    MeasureCpuShare(state, [&] {
        auto source = std::make_unique<Mirelon::GPS::GPSFileDataSource>(ravel::str_t(log.string().c_str()),
                                                                        Mirelon::GPS::ReplayPace::Timestamps);
        source->Start();
        return source;
    });
}
BENCHMARK(BM_ReplayOneHertzLogCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
