// gate_bench's classes mode: huxgate's core against ps4sim paced at 9600
// bit/s, in this process, with a hot class (4 words every 100 ms) beside a
// cold one (128 words every 2 s):
//   - the hot data's age (now minus the time of the latest good read that
//     covered them), sampled every 5 ms: p50 and p99, against the same maps
//     in one class at the interval that keeps the line as busy;
//   - the wire efficiency with both classes due all the time: the bytes the
//     poll moves per second against what the line carries.
#include "bench/gate_bench_classes.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "hostapp/client/library.h"
#include "hostapp/huxgate/core/config.h"
#include "hostapp/huxgate/core/core.h"
#include "hostapp/huxgate/core/log.h"
#include "hostapp/huxgate/core/plan.h"
#include "hostapp/huxgate/modbus/modbus_config.h"
#include "sim/simulator.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Config(const std::string &port, int hotMs, int coldMs) {
    return "[[controller]]\nname = \"bench\"\nport = \"" + port + "\"\npoll_ms = " + std::to_string(coldMs) +
           "\n[[controller.holding]]\naddress = 0\ngate = \"MW00040\"\ncount = 4\npoll_ms = " + std::to_string(hotMs) +
           "\n[[controller.holding]]\naddress = 100\ngate = \"MW00200\"\ncount = 128\n";
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Run {
    double hotP50Ms = 0;
    double hotP99Ms = 0;
    double lineBytesPerSecond = 0;
    double capacity = 0;
    double need = 0;
};

// One run of `seconds` against a fresh paced simulator.
bool Measure(HuxMainFn driver, int hotMs, int coldMs, double seconds, Run *run) {
    ps4sim::Config simConfig;
    simConfig.pace = true;
    simConfig.baud = 9600;
    ps4sim::Simulator sim(simConfig);
    std::string error;
    if (!sim.OpenPty(&error) || !sim.Start(&error)) {
        std::fprintf(stderr, "sim: %s\n", error.c_str());
        return false;
    }
    hg::Config config;
    hg::modbus::Settings modbus;
    hg::modbus::ModbusConfig modbusConfig(&modbus);
    if (!hg::ParseConfig(Config(sim.DriverName(), hotMs, coldMs), "bench", hg::ParseGateLocally, {&modbusConfig},
                         &config, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    hg::Core core(config, driver, {sim.DriverName()});
    if (!core.Start(0, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    core.Run();
    const hg::Element hot{'W', 40, -1, 0};
    // Until every block has been read once.
    const auto warm = Clock::now() + std::chrono::seconds(5);
    while (core.Cache(0).Value(hg::Element{'W', 454, -1, 0}, hg::NowMs()).quality == hg::Quality::kNever &&
           Clock::now() < warm) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const uint64_t bytes0 = core.Stats(0).Snapshot().lineBytes;
    const auto t0 = Clock::now();
    std::vector<double> ages;
    while (Clock::now() - t0 < std::chrono::duration<double>(seconds)) {
        const int64_t now = hg::NowMs();
        const hg::ElementValue v = core.Cache(0).Value(hot, now);
        if (v.quality != hg::Quality::kNever) {
            ages.push_back(static_cast<double>(now - v.readMs));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    const hg::LineSnapshot snapshot = core.Stats(0).Snapshot();
    core.Stop(); // the driver's end comes once, after every mode: it ends it for the process
    sim.Stop();
    run->hotP50Ms = Percentile(ages, 0.5);
    run->hotP99Ms = Percentile(ages, 0.99);
    run->lineBytesPerSecond = static_cast<double>(snapshot.lineBytes - bytes0) / elapsed;
    run->capacity = snapshot.lineCapacity;
    run->need = snapshot.pollShare * snapshot.lineCapacity;
    return true;
}

} // namespace

int BenchClasses(double seconds, const char *driverPath) {
    hc::DriverLibrary library;
    std::string error;
    if (!hc::LoadDriver(driverPath, &library, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    hg::SetLogLevel(hg::Level::Warning);
    Run classes;
    if (!Measure(library.entry, 100, 2000, seconds, &classes)) {
        return 1;
    }
    // The same maps in one class, at the interval whose rounds need of the
    // line what the two classes need: one round of all five blocks, 329
    // bytes, in the time the classes take for it.
    const int oneMs = static_cast<int>(329 * 1000.0 / classes.need);
    Run one;
    if (!Measure(library.entry, oneMs, oneMs, seconds, &one)) {
        return 1;
    }
    Run busy;
    if (!Measure(library.entry, 10, 10, seconds, &busy)) {
        return 1;
    }
    std::printf("classes: hot 4 words every 100 ms beside 128 cold words every 2 s, 9600 bit/s paced: the poll "
                "needs %.0f of %.0f bytes/s\n",
                classes.need, classes.capacity);
    std::printf("classes: hot data age p50 %.0f ms, p99 %.0f ms; the same maps in one class every %d ms (as busy a "
                "line): p50 %.0f ms, p99 %.0f ms\n",
                classes.hotP50Ms, classes.hotP99Ms, oneMs, one.hotP50Ms, one.hotP99Ms);
    std::printf("classes: both classes always due: %.0f bytes/s on the line of %.0f: wire efficiency %.3f "
                "(goal >= 0.95)\n",
                busy.lineBytesPerSecond, busy.capacity, busy.lineBytesPerSecond / busy.capacity);
    return 0;
}
