// hux_bench: what the driver costs on the line, measured side by side with
// the least any program could spend there.
//
//   line   HuxMain (the product library) over a pseudo-terminal against the
//          simulated controller, and the floor: the same request bytes
//          written and the same reply bytes read with plain blocking calls
//          on the same kind of pseudo-terminal, against a responder that
//          answers at once. Rates, median and 99th-percentile latencies,
//          and the driver's figures as ratios to the floor's.
//   core   The driver alone: HuxMain over an in-memory controller. CPU time,
//          instructions (callgrind) and heap allocations per transaction.
//   paced  HuxMain against the simulator pacing its line at 9600 and
//          115200 bit/s: the time the bytes need on the wire over the
//          measured transaction time.
//
// Figures go to stdout as tables and, with --json FILE, to a JSON file.
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "bench/alloc_count.h"
#include "bench/driver_runs.h"
#include "bench/mem_device.h"
#include "bench/pty_line.h"
#include "bench/scenarios.h"
#include "bench/stats.h"
#include "driver/serial/winapi.h"
#include "hostapp/client/library.h"
#if HUX_BENCH_HAVE_SIM
#include "bench/sim_process.h"
#endif

namespace {

using namespace bench;

struct Options {
    int iterations = 500;        // line: transactions per round and side
    int rounds = 10;             // line: floor and driver take turns
    int coreIterations = 200000; // core: transactions timed in process
    int callgrindIterations = 2000;
    int paced9600 = 15;    // paced: transactions per scenario at 9600 bit/s
    int paced115200 = 150; // and at 115200 bit/s
    bool callgrind = true;
    int realtime = 0; // SCHED_FIFO priority for the bench and its children; 0: normal
    std::set<std::string> parts = {"line", "core", "paced"};
    std::set<std::string> scenarios; // empty: all
    std::string side = "both";       // line: driver, floor or both
    std::string json;
    std::string driverPath = HUX_BENCH_DRIVER_PATH;
};

void Usage() {
    std::printf("usage: hux_bench [options]\n"
                "  --parts LIST          line,core,paced (default: all)\n"
                "  --scenario LIST       byte_read,word_write,bit_write,block_read_64,block_write_64\n"
                "  --iterations N        line: transactions per round and side (default 500)\n"
                "  --rounds N            line: rounds of floor and driver in turn (default 10)\n"
                "  --side S              line: driver, floor or both (default both)\n"
                "  --core-iterations N   core: timed transactions (default 200000)\n"
                "  --callgrind-iterations N  core: transactions under callgrind (default 2000)\n"
                "  --no-callgrind        core: skip instruction counts\n"
                "  --paced N9600,N115200 paced: transactions per scenario (default 15,150)\n"
                "  --realtime PRIO       run under SCHED_FIFO at PRIO (1-99), children too, to keep\n"
                "                        other work on the machine from deciding the figures\n"
                "  --smoke               a few of everything, no callgrind (for the test suite)\n"
                "  --json FILE           write the figures as JSON\n"
                "  --driver PATH         the driver library (default: the one built with this)\n");
}

std::set<std::string> SplitSet(const std::string &text) {
    std::set<std::string> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (!item.empty()) {
            out.insert(item);
        }
    }
    return out;
}

// --paced N9600,N115200 (one number: both).
void SetPaced(const std::string &text, Options *o) {
    const size_t comma = text.find(',');
    auto number = [&text](const std::string &part) {
        char *end = nullptr;
        const long n = std::strtol(part.c_str(), &end, 10);
        if (part.empty() || *end != '\0' || n < 0 || n > 1000000) {
            throw CLI::ValidationError("--paced", "transactions per scenario, N9600,N115200: not " + text);
        }
        return static_cast<int>(n);
    };
    o->paced9600 = number(text.substr(0, comma));
    o->paced115200 = comma == std::string::npos ? o->paced9600 : number(text.substr(comma + 1));
}

// A few of everything, no callgrind.
void SetSmoke(Options *o) {
    o->iterations = 20;
    o->rounds = 1;
    o->coreIterations = 200;
    o->callgrind = false;
    o->paced9600 = 0;
    o->paced115200 = 2;
}

[[maybe_unused]] double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

bool Selected(const Options &o, const Scenario &s) {
    return o.scenarios.empty() || o.scenarios.count(s.name) > 0;
}

// ---------------------------------------------------------------- JSON

// Objects keep their members in the order they are added.
using Json = nlohmann::ordered_json;

// A figure to six significant digits, as an integer when it is whole.
Json Figure(double v) {
    if (!std::isfinite(v)) {
        return nullptr;
    }
    char b[32];
    std::snprintf(b, sizeof b, "%.6g", v);
    const double rounded = std::strtod(b, nullptr);
    if (rounded == std::floor(rounded) && std::fabs(rounded) < 1e15) {
        return static_cast<int64_t>(rounded);
    }
    return rounded;
}

[[maybe_unused]] Json SummaryJson(const Summary &s) {
    return {{"transactions", s.transactions},
            {"per_second", Figure(s.perSecond)},
            {"median_us", Figure(s.medianUs)},
            {"p99_us", Figure(s.p99Us)},
            {"mean_us", Figure(s.meanUs)},
            {"max_us", Figure(s.maxUs)},
            {"cpu_us_per_tx", Figure(s.cpuUsPerTx)},
            {"allocs_per_tx", Figure(s.allocsPerTx)},
            {"peer_cpu_us_per_tx", Figure(s.peerCpuUsPerTx)},
            {"failures", s.failures}};
}

// ---------------------------------------------------------------- targets

struct Target {
    std::string what;
    double value;
    std::string bound; // ">= 0.90"
    bool met;
};

std::vector<Target> g_targets;

void Check(const std::string &what, double value, const char *op, double limit) {
    const bool met = std::strcmp(op, ">=") == 0 ? value >= limit : value <= limit;
    char bound[32];
    std::snprintf(bound, sizeof bound, "%s %.2f", op, limit);
    g_targets.push_back({what, value, bound, met});
}

bool g_functionalFailure = false;

void Fail(const std::string &what) {
    std::fprintf(stderr, "hux_bench: %s\n", what.c_str());
    g_functionalFailure = true;
}

// ---------------------------------------------------------------- line

#if HUX_BENCH_HAVE_SIM

// The product library for the line parts; loaded once and kept.
HuxMainFn LoadLineDriver(const std::string &path) {
    hc::DriverLibrary library;
    std::string error;
    if (!hc::LoadDriver(path, &library, &error)) {
        Fail(error);
        return nullptr;
    }
    return library.entry;
}

// What the line part runs on: the driver against ps4sim, the floor against
// its responder and, to tell the driver's share of the difference from the
// simulator's, the driver against the floor's own responder.
struct LineRig {
    bool wantDriver = false;
    bool wantFloor = false;
    bool split = false; // both sides: the driver against the responder too
    SimProcess sim;
    DriverSession session;
    PtyPair floorPty;
    pid_t responder = -1;
    PtyPair splitPty;
    pid_t splitResponder = -1;
    DriverSession splitSession;
};

void StopRig(LineRig &rig) {
    CloseSession(&rig.session);
    StopSim(&rig.sim);
    if (rig.wantFloor) {
        ClosePty(&rig.floorPty);
        StopChild(rig.responder);
    }
    if (rig.split) {
        CloseSession(&rig.splitSession);
        ClosePty(&rig.splitPty);
        StopChild(rig.splitResponder);
    }
}

// The driver against the floor's responder; a failure here only leaves the
// diagnosis out.
void StartSplitSide(LineRig &rig, HuxMainFn driver) {
    std::string error;
    if (!OpenPty(&rig.splitPty, &error) || (rig.splitResponder = StartFloorResponder(&rig.splitPty)) < 0) {
        Fail("line: responder: " + error);
        return;
    }
    std::string name = rig.splitPty.slaveName;
    if (name.size() > 11 && name.rfind("/dev/", 0) == 0) {
        name = name.substr(5);
    }
    if (!OpenSession(&rig.splitSession, driver, name.c_str(), 100, &error)) {
        Fail("line: driver against the responder: " + error);
    }
    // The driver holds the line now; the responder sees it as long as the
    // driver has it open.
    close(rig.splitPty.slave);
    rig.splitPty.slave = -1;
}

// false (reported) when the sides asked for cannot run.
bool StartRig(LineRig &rig, const Options &o, HuxMainFn driver) {
    rig.wantDriver = o.side != "floor";
    rig.wantFloor = o.side != "driver";
    std::string error;
    if (rig.wantDriver && (!StartSim(&rig.sim, 0, &error) ||
                           !OpenSession(&rig.session, driver, rig.sim.driverName.c_str(), 100, &error))) {
        Fail("line: " + error);
        StopSim(&rig.sim);
        return false;
    }
    if (rig.wantFloor &&
        (!OpenPty(&rig.floorPty, &error) || (rig.responder = StartFloorResponder(&rig.floorPty)) < 0)) {
        Fail("line: floor: " + error);
        CloseSession(&rig.session);
        StopSim(&rig.sim);
        return false;
    }
    rig.split = rig.wantDriver && rig.wantFloor;
    if (rig.split) {
        StartSplitSide(rig, driver);
    }
    return true;
}

void PrintLineHeader(const Options &o) {
    std::printf("\nLine: HuxMain over a pseudo-terminal against ps4sim, and the floor on the same kind of\n"
                "pseudo-terminal (plain blocking write/read against a responder that answers at once).\n"
                "%d rounds x %d transactions per side, taking turns. Latencies in microseconds. Rate ratio:\n"
                "the driver's rate over the floor's within a round, median over the rounds.\n\n",
                o.rounds, o.iterations);
    std::printf("%-16s %9s %9s %6s | %7s %7s %6s | %7s %7s %6s | %7s %7s | %5s\n", "scenario", "drv tx/s",
                "floor", "rate", "drv med", "floor", "x", "drv p99", "floor", "x", "drv p99", "floor",
                "alloc");
    std::printf("%-16s %9s %9s %6s | %7s %7s %6s | %7s %7s %6s | %7s %7s | %5s\n", "", "", "", "ratio", "",
                "", "", "", "", "", "/med", "/med", "/tx");
}

// Every round of one scenario, each side in turn.
struct LineRuns {
    Run drv;
    Run flr;
    Run drvRsp;
    // Rates of each round: floor and driver ran back to back, so their
    // ratio within a round is little moved by other work on the machine.
    std::vector<double> roundRatios;
    std::vector<double> roundSplitRatios;
    uint64_t logLines = 0;
};

// One timed driver round (after an untimed warm-up) against `peer`, added
// to `into`; its rate over the floor's of the same round to `ratios`.
void DriverRound(DriverSession *session, pid_t peer, int iterations, double floorRate, Run *into,
                 std::vector<double> *ratios) {
    RunDriver(session, std::min(100, iterations), 0, false);
    const int64_t peerBefore = ProcessCpuNs(peer);
    Run run = RunDriver(session, iterations, 0);
    run.peerCpuNs = ProcessCpuNs(peer) - peerBefore;
    if (floorRate > 0 && run.wallNs > 0) {
        ratios->push_back(static_cast<double>(run.transactions) * 1e9 / run.wallNs / floorRate);
    }
    into->Add(run);
}

LineRuns MeasureLine(LineRig &rig, const Options &o, const std::vector<Exchange> &exchanges, bool splitOk) {
    LineRuns runs;
    double floorRoundRate = 0;
    const uint64_t logBefore = LogLines();
    for (int r = 0; r < o.rounds; ++r) {
        if (rig.wantFloor) {
            // Untimed warm-up, then the measured run.
            RunFloor(rig.floorPty.slave, exchanges, std::min(100, o.iterations));
            const int64_t peer = ProcessCpuNs(rig.responder);
            Run run = RunFloor(rig.floorPty.slave, exchanges, o.iterations);
            run.peerCpuNs = ProcessCpuNs(rig.responder) - peer;
            floorRoundRate = run.wallNs > 0 ? static_cast<double>(run.transactions) * 1e9 / run.wallNs : 0;
            runs.flr.Add(run);
        }
        if (rig.wantDriver) {
            DriverRound(&rig.session, rig.sim.pid, o.iterations, floorRoundRate, &runs.drv,
                        &runs.roundRatios);
        }
        if (splitOk) {
            DriverRound(&rig.splitSession, rig.splitResponder, o.iterations, floorRoundRate, &runs.drvRsp,
                        &runs.roundSplitRatios);
        }
    }
    runs.logLines = LogLines() - logBefore;
    return runs;
}

// A scenario's CPU and latency figures for the tables after the main one.
struct CpuLine {
    const char *name;
    double driver, sim, floor, responder, splitDriver, splitResponder;
    double floorMedian, splitMedian, driverMedian;
    double floorRate, splitRate, driverRate;
};

// The scenario's row of the main table, its JSON, its targets.
// What the report derives from a scenario's runs.
struct LineFigures {
    Summary d;  // the driver against ps4sim
    Summary f;  // the floor
    Summary dr; // the driver against the floor's responder
    double pooledRate, rate, med, p99, spread, floorSpread;
};

LineFigures FiguresOf(const LineRuns &runs) {
    LineFigures x{Summarize(runs.drv), Summarize(runs.flr), Summarize(runs.drvRsp), 0, 0, 0, 0, 0, 0};
    x.pooledRate = x.f.perSecond > 0 ? x.d.perSecond / x.f.perSecond : 0;
    x.rate = runs.roundRatios.empty() ? x.pooledRate : Median(runs.roundRatios);
    x.med = x.f.medianUs > 0 ? x.d.medianUs / x.f.medianUs : 0;
    x.p99 = x.f.p99Us > 0 ? x.d.p99Us / x.f.p99Us : 0;
    x.spread = x.d.medianUs > 0 ? x.d.p99Us / x.d.medianUs : 0;
    x.floorSpread = x.f.medianUs > 0 ? x.f.p99Us / x.f.medianUs : 0;
    return x;
}

Json LineJson(const LineRig &rig, const Scenario &s, const LineRuns &runs, const LineFigures &x,
              bool splitOk) {
    Json item = {{"scenario", s.name}, {"label", s.label}, {"wire_bytes", WireBytes(s)}};
    if (rig.wantDriver) {
        item["driver"] = SummaryJson(x.d);
        item["driver_log_lines"] = runs.logLines;
        item["driver_p99_over_median"] = Figure(x.spread);
    }
    if (rig.wantFloor) {
        item["floor"] = SummaryJson(x.f);
        item["floor_p99_over_median"] = Figure(x.floorSpread);
    }
    if (splitOk) {
        item["driver_with_responder"] = SummaryJson(x.dr);
    }
    if (rig.wantDriver && rig.wantFloor) {
        item["rate_ratio"] = Figure(x.rate);
        item["rate_ratio_pooled"] = Figure(x.pooledRate);
        if (!runs.roundSplitRatios.empty()) {
            item["rate_ratio_driver_with_responder"] = Figure(Median(runs.roundSplitRatios));
        }
        item["median_ratio"] = Figure(x.med);
        item["p99_ratio"] = Figure(x.p99);
    }
    return item;
}

void LineTargets(const LineRig &rig, const Scenario &s, const LineFigures &x, uint64_t logLines) {
    if (rig.wantDriver && rig.wantFloor) {
        const std::string name = s.name;
        if (name == "byte_read" || name == "block_read_64" || name == "block_write_64") {
            Check("line " + name + ": rate / floor rate", x.rate, ">=", 0.90);
        }
    }
    if (rig.wantDriver) {
        Check(std::string("line ") + s.name + ": p99 / median", x.spread, "<=", 2.0);
        Check(std::string("line ") + s.name + ": heap allocations per transaction", x.d.allocsPerTx, "<=", 0);
        if (logLines > 0) {
            std::printf("  (the driver logged %llu lines: retries or failures)\n",
                        static_cast<unsigned long long>(logLines));
        }
    }
}

// The scenario's row of the main table, its JSON, its targets.
CpuLine ReportLine(const LineRig &rig, const Scenario &s, const LineRuns &runs, bool splitOk, Json &line) {
    const LineFigures x = FiguresOf(runs);
    const Summary &d = x.d;
    const Summary &f = x.f;
    if (d.failures > 0 || f.failures > 0) {
        Fail(std::string("line: ") + s.name + ": " + std::to_string(d.failures) + " driver and " +
             std::to_string(f.failures) + " floor transactions failed");
    }
    std::printf("%-16s %9.0f %9.0f %6.3f | %7.1f %7.1f %6.3f | %7.1f %7.1f %6.3f | %7.2f %7.2f | %5.2f\n",
                s.name, d.perSecond, f.perSecond, x.rate, d.medianUs, f.medianUs, x.med, d.p99Us, f.p99Us,
                x.p99, x.spread, x.floorSpread, d.allocsPerTx);
    line.push_back(LineJson(rig, s, runs, x, splitOk));
    LineTargets(rig, s, x, runs.logLines);
    const double splitRate = runs.roundSplitRatios.empty() ? 0 : Median(runs.roundSplitRatios);
    return {s.name,
            d.cpuUsPerTx,
            d.peerCpuUsPerTx,
            f.cpuUsPerTx,
            f.peerCpuUsPerTx,
            x.dr.cpuUsPerTx,
            x.dr.peerCpuUsPerTx,
            f.medianUs,
            x.dr.medianUs,
            d.medianUs,
            1.0,
            splitRate,
            x.rate};
}

void PrintCpuTables(const std::vector<CpuLine> &cpuLines, bool split) {
    std::printf("\nCPU per transaction (us): the host's side / the other end of the line.\n");
    std::printf("%-16s %17s %17s %17s\n", "scenario", "floor/responder", "driver/responder", "driver/ps4sim");
    for (const CpuLine &c : cpuLines) {
        std::printf("%-16s %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f\n", c.name, c.floor, c.responder,
                    c.splitDriver, c.splitResponder, c.driver, c.sim);
    }
    if (!split) {
        return;
    }
    std::printf(
        "\nWhere the time goes: median latency (us) of the floor, of the driver against the floor's own\n"
        "responder and of the driver against ps4sim; then the two driver rates as fractions of the\n"
        "floor's (median over the rounds).\n");
    std::printf("%-16s %8s %8s %8s | %8s %8s\n", "scenario", "floor", "drv/rsp", "drv/sim", "drv/rsp",
                "drv/sim");
    for (const CpuLine &c : cpuLines) {
        std::printf("%-16s %8.1f %8.1f %8.1f | %8.3f %8.3f\n", c.name, c.floorMedian, c.splitMedian,
                    c.driverMedian, c.floorRate > 0 ? c.splitRate / c.floorRate : 0,
                    c.floorRate > 0 ? c.driverRate / c.floorRate : 0);
    }
}

void LinePart(const Options &o, HuxMainFn driver, Json &j) {
    LineRig rig;
    if (!StartRig(rig, o, driver)) {
        return;
    }
    PrintLineHeader(o);
    std::vector<CpuLine> cpuLines;
    Json &line = j["line"] = Json::array();
    for (const Scenario &s : Scenarios()) {
        if (!Selected(o, s)) {
            continue;
        }
        std::string error;
        if (rig.wantDriver && !PrepareGate(&rig.session, s, &error)) {
            Fail("line: " + error);
            continue;
        }
        const bool splitOk = rig.split && rig.splitSession.client.Context().port != 0 &&
                             PrepareGate(&rig.splitSession, s, &error);
        const LineRuns runs = MeasureLine(rig, o, ExchangesOf(s), splitOk);
        cpuLines.push_back(ReportLine(rig, s, runs, splitOk, line));
    }
    PrintCpuTables(cpuLines, rig.split);
    StopRig(rig);
}

// How late this machine wakes a thread that sleeps to a deadline (without
// timer slack), as the paced simulator does for every byte: median and 90th
// percentile in microseconds over n sleeps of one byte time at 115200 bit/s.
std::pair<double, double> WakeLateness(int n) {
    const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::vector<int64_t> late;
    late.reserve(static_cast<size_t>(n));
    const int64_t byteNs = 10 * 1000000000LL / 115200;
    const int64_t start = NowNs();
    for (int i = 1; i <= n; ++i) {
        const int64_t deadline = start + i * byteNs;
        const int64_t now = NowNs();
        if (deadline > now) {
            timespec ts{0, static_cast<long>(deadline - now)};
            ppoll(nullptr, 0, &ts, nullptr);
        }
        late.push_back(NowNs() - deadline);
    }
    prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack > 0 ? slack : 50000), 0UL, 0UL, 0UL);
    std::sort(late.begin(), late.end());
    return {static_cast<double>(late[late.size() / 2]) / 1000.0,
            static_cast<double>(late[late.size() * 9 / 10]) / 1000.0};
}

// Every scenario at one rate against a simulator pacing its line.
void PacedRate(const Options &o, HuxMainFn driver, uint32_t baud, int n, Json &paced) {
    SimProcess sim;
    DriverSession session;
    std::string error;
    if (!StartSim(&sim, baud, &error) ||
        !OpenSession(&session, driver, sim.driverName.c_str(), 100, &error)) {
        Fail("paced: " + error);
        StopSim(&sim);
        return;
    }
    for (const Scenario &s : Scenarios()) {
        if (!Selected(o, s)) {
            continue;
        }
        if (!PrepareGate(&session, s, &error)) {
            Fail("paced: " + error);
            continue;
        }
        const Run run = RunDriver(&session, n, 2);
        const Summary m = Summarize(run);
        if (m.failures > 0) {
            Fail(std::string("paced: ") + s.name + ": " + std::to_string(m.failures) +
                 " transactions failed");
        }
        const int bytes = WireBytes(s);
        const double wireMs = bytes * 10.0 * 1000.0 / baud;
        const double meanMs = m.meanUs / 1000.0;
        const double ratio = meanMs > 0 ? wireMs / meanMs : 0;
        std::printf("%-8u %-16s %6d %10.3f %10.3f %10.3f %10.3f %7.4f\n", baud, s.name, bytes, wireMs, meanMs,
                    m.medianUs / 1000.0, m.p99Us / 1000.0, ratio);
        paced.push_back({{"baud", baud},
                         {"scenario", s.name},
                         {"wire_bytes", bytes},
                         {"wire_ms", Figure(wireMs)},
                         {"driver", SummaryJson(m)},
                         {"wire_over_measured", Figure(ratio)},
                         {"wire_over_median", Figure(m.medianUs > 0 ? wireMs * 1000.0 / m.medianUs : 0)}});
        Check("paced " + std::to_string(baud) + " " + s.name + ": wire / measured", ratio, ">=", 0.97);
    }
    CloseSession(&session);
    StopSim(&sim);
}

void PacedPart(const Options &o, HuxMainFn driver, Json &j) {
    const auto [lateMedian, lateP90] = WakeLateness(o.paced115200 > 2 ? 1000 : 20);
    std::printf("\nPaced line: HuxMain against ps4sim pacing its line (10 bits a byte, both directions).\n"
                "Wire time = bytes on the line x 10 / rate; ratio = wire time / measured mean time.\n"
                "This machine wakes a sleeper %.1f us late (median), %.1f us (90th percentile).\n\n",
                lateMedian, lateP90);
    j["wake_late_median_us"] = Figure(lateMedian);
    j["wake_late_p90_us"] = Figure(lateP90);
    std::printf("%-8s %-16s %6s %10s %10s %10s %10s %7s\n", "bit/s", "scenario", "bytes", "wire ms",
                "mean ms", "median ms", "p99 ms", "ratio");
    Json &paced = j["paced"] = Json::array();
    const std::pair<uint32_t, int> rates[] = {{9600, o.paced9600}, {115200, o.paced115200}};
    for (const auto &[baud, n] : rates) {
        if (n > 0) {
            PacedRate(o, driver, baud, n, paced);
        }
    }
}

#endif // HUX_BENCH_HAVE_SIM

// ---------------------------------------------------------------- core

// The core part runs the driver linked into this program: HuxMain over the
// in-memory device, through a client session as the line parts.

// The same calls to the in-memory device that the driver makes for one
// transaction, without the driver: what the device itself costs.
__attribute__((noinline)) void DeviceExchanges(HANDLE device, const std::vector<Exchange> &exchanges) {
    uint8_t reply[128];
    for (const Exchange &e : exchanges) {
        DWORD done = 0;
        WriteFile(device, e.request.data(), static_cast<DWORD>(e.request.size()), &done, nullptr);
        ReadFile(device, reply, static_cast<DWORD>(e.replyBytes), &done, nullptr);
    }
}

HANDLE DeviceOf(const DriverSession &session) {
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(session.client.Context().port));
}

} // namespace

// The loops callgrind counts (--toggle-collect names them).
extern "C" __attribute__((noinline, visibility("default"))) void hux_bench_driver_loop(DriverSession *session,
                                                                                       int n) {
    for (int i = 0; i < n; ++i) {
        Transaction(session, i);
    }
}

extern "C" __attribute__((noinline, visibility("default"))) void
hux_bench_device_loop(HANDLE device, const std::vector<Exchange> *exchanges, int n) {
    for (int i = 0; i < n; ++i) {
        DeviceExchanges(device, *exchanges);
    }
}

namespace {

// Runs under callgrind: one loop of one scenario.
int CallgrindChild(const std::string &what, const std::string &name, int n) {
    const Scenario *s = FindScenario(name.c_str());
    DriverSession session;
    std::string error;
    if (s == nullptr || !OpenSession(&session, HuxMain, kMemDeviceName, 100, &error) ||
        !PrepareGate(&session, *s, &error)) {
        std::fprintf(stderr, "callgrind child: %s\n", error.c_str());
        return 1;
    }
    const std::vector<Exchange> exchanges = ExchangesOf(*s);
    hux_bench_driver_loop(&session, 10); // warm
    if (what == "driver") {
        hux_bench_driver_loop(&session, n);
    } else {
        hux_bench_device_loop(DeviceOf(session), &exchanges, n);
    }
    return 0;
}

// Instructions of one loop under callgrind; -1 when valgrind is missing.
double CallgrindCount(const std::string &self, const std::string &what, const char *scenario, int n) {
    char out[] = "/tmp/hux_bench_cg.XXXXXX";
    const int fd = mkstemp(out);
    if (fd < 0) {
        return -1;
    }
    close(fd);
    const std::string toggle = what == "driver" ? "hux_bench_driver_loop" : "hux_bench_device_loop";
    const std::string command = "valgrind --tool=callgrind --callgrind-out-file=" + std::string(out) +
                                " --toggle-collect=" + toggle + " '" + self + "' --callgrind-child " + what +
                                " " + scenario + " " + std::to_string(n) + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    double total = -1;
    if (status == 0) {
        std::ifstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0) {
                total = std::strtod(line.c_str() + line.find(':') + 1, nullptr);
                break;
            }
        }
    }
    std::remove(out);
    return total < 0 ? -1 : total / n;
}

bool HaveValgrind() {
    return std::system("valgrind --version >/dev/null 2>&1") == 0;
}

// One scenario of the core part: its row and its JSON.
void CoreScenario(const Options &o, const std::string &self, bool callgrind, DriverSession *session,
                  const Scenario &s, Json &core) {
    const uint64_t framesBefore = MemDeviceFrames();
    const uint64_t bytesBefore = MemDeviceBytes();
    const Run run = RunDriver(session, o.coreIterations, 1000, false);
    const uint64_t frames = MemDeviceFrames() - framesBefore;
    // The floor and the wire times stand for the driver's exchanges only
    // if the driver moves exactly the bytes they assume.
    const uint64_t bytes = MemDeviceBytes() - bytesBefore;
    const uint64_t expected = static_cast<uint64_t>(WireBytes(s)) * (1000 + o.coreIterations);
    if (bytes != expected) {
        Fail(std::string("core: ") + s.name + ": the driver moved " + std::to_string(bytes) +
             " bytes, the floor assumes " + std::to_string(expected));
    }
    const Summary m = Summarize(run);
    if (m.failures > 0) {
        Fail(std::string("core: ") + s.name + ": " + std::to_string(m.failures) + " transactions failed");
    }
    const double wallNs = static_cast<double>(run.wallNs) / o.coreIterations;
    const double cpuNs = static_cast<double>(run.cpuNs) / o.coreIterations;
    double total = -1;
    double device = -1;
    if (callgrind) {
        total = CallgrindCount(self, "driver", s.name, o.callgrindIterations);
        device = CallgrindCount(self, "device", s.name, o.callgrindIterations);
    }
    const double own = total >= 0 && device >= 0 ? total - device : -1;
    std::printf("%-16s %10.1f %10.1f %12.0f %12.0f %12.0f %9.2f\n", s.name, wallNs, cpuNs, total, device, own,
                m.allocsPerTx);
    Json item = {{"scenario", s.name},
                 {"transactions", m.transactions},
                 {"frames_per_tx", Figure(static_cast<double>(frames) / (1000.0 + o.coreIterations))},
                 {"wall_ns_per_tx", Figure(wallNs)},
                 {"cpu_ns_per_tx", Figure(cpuNs)},
                 {"allocs_per_tx", Figure(m.allocsPerTx)}};
    if (callgrind) {
        item["instructions_per_tx"] = Figure(total);
        item["device_instructions_per_tx"] = Figure(device);
        item["driver_instructions_per_tx"] = Figure(own);
    }
    core.push_back(item);
    Check(std::string("core ") + s.name + ": heap allocations per transaction", m.allocsPerTx, "<=", 0);
}

void CorePart(const Options &o, const std::string &self, Json &j) {
    DriverSession session;
    std::string error;
    if (!OpenSession(&session, HuxMain, kMemDeviceName, 100, &error)) {
        Fail("core: " + error);
        return;
    }
    const bool callgrind = o.callgrind && HaveValgrind();
    std::printf("\nCore: HuxMain over an in-memory controller (no system calls): the driver's own cost.\n"
                "%d timed transactions per scenario; instructions from callgrind over %d (%s).\n"
                "'device' is the in-memory controller alone doing the same exchanges; 'driver' is the\n"
                "difference.\n\n",
                o.coreIterations, o.callgrindIterations, callgrind ? "valgrind" : "skipped");
    std::printf("%-16s %10s %10s %12s %12s %12s %9s\n", "scenario", "ns/tx", "cpu ns/tx", "instr/tx",
                "device", "driver", "alloc/tx");
    Json &core = j["core"] = Json::array();
    for (const Scenario &s : Scenarios()) {
        if (!Selected(o, s)) {
            continue;
        }
        if (!PrepareGate(&session, s, &error)) {
            Fail("core: " + error);
            continue;
        }
        CoreScenario(o, self, callgrind, &session, s, core);
    }
    CloseSession(&session);
}

// ---------------------------------------------------------------- conditions

std::string ReadFirstLine(const char *path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// When and where the figures were taken.
Json Conditions(const Options &o, const char *key) {
    utsname u{};
    uname(&u);
    char when[64];
    const time_t now = time(nullptr);
    strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", gmtime(&now));
    const std::string load = ReadFirstLine("/proc/loadavg");
    std::printf("%s: %s, %u CPUs, load average %s\n", key, when, std::thread::hardware_concurrency(),
                load.c_str());
    return {{"time", when},
            {"kernel", std::string(u.sysname) + " " + u.release + " " + u.machine},
            {"cpus", std::thread::hardware_concurrency()},
            {"loadavg", load},
            {"driver", o.driverPath},
            {"sched_fifo_priority", o.realtime}};
}

// The command line into `o`; an exit code when the bench has nothing more to
// do (help shown, a usage error, or the callgrind child's loop run).
// Options take effect where they stand: --smoke, then --iterations 50,
// runs 50 transactions; the other way round, the smoke's 20.
void AddOptions(CLI::App &app, Options &o, bool *help, std::vector<std::string> *child) {
    auto value = [&app](const std::string &name, auto &into) {
        app.add_option(name, into)->trigger_on_parse();
    };
    auto text = [&app](const std::string &name, std::function<void(const std::string &)> set) {
        app.add_option_function<std::string>(name, std::move(set))->trigger_on_parse();
    };
    app.add_flag("-h,--help", *help);
    text("--parts", [&o](const std::string &v) { o.parts = SplitSet(v); });
    text("--scenario", [&o](const std::string &v) { o.scenarios = SplitSet(v); });
    value("--iterations", o.iterations);
    value("--rounds", o.rounds);
    value("--side", o.side);
    value("--core-iterations", o.coreIterations);
    value("--callgrind-iterations", o.callgrindIterations);
    app.add_flag_callback("--no-callgrind", [&o] { o.callgrind = false; })->trigger_on_parse();
    text("--paced", [&o](const std::string &v) { SetPaced(v, &o); });
    app.add_flag_callback("--smoke", [&o] { SetSmoke(&o); })->trigger_on_parse();
    value("--realtime", o.realtime);
    value("--json", o.json);
    value("--driver", o.driverPath);
    // The loop callgrind counts, run by the bench itself: WHAT SCENARIO N.
    app.add_option("--callgrind-child", *child)->expected(3)->group("");
}

// The command line into `o`; an exit code when the bench has nothing more to
// do (help shown, a usage error, or the callgrind child's loop run).
std::optional<int> ParseCommandLine(int argc, char **argv, Options &o) {
    CLI::App app("hux_bench");
    app.set_help_flag();
    app.allow_extras();
    bool help = false;
    std::vector<std::string> child;
    AddOptions(app, o, &help, &child);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ArgumentMismatch &e) {
        // "--iterations: 1 required INT missing"
        const std::string what = e.what();
        std::fprintf(stderr, "hux_bench: %s needs a value\n", what.substr(0, what.find(':')).c_str());
        return 2;
    } catch (const CLI::ParseError &e) {
        std::fprintf(stderr, "hux_bench: %s\n", e.what());
        return 2;
    }
    if (help) {
        Usage();
        return 0;
    }
    if (!app.remaining().empty()) {
        std::fprintf(stderr, "hux_bench: unknown option %s\n", app.remaining().front().c_str());
        Usage();
        return 2;
    }
    if (child.size() == 3) {
        return CallgrindChild(child[0], child[1], std::atoi(child[2].c_str()));
    }
    o.iterations = std::max(1, o.iterations);
    o.rounds = std::max(1, o.rounds);
    o.coreIterations = std::max(1, o.coreIterations);
    o.callgrindIterations = std::max(1, o.callgrindIterations);
    for (const std::string &name : o.scenarios) {
        if (FindScenario(name.c_str()) == nullptr) {
            std::fprintf(stderr, "hux_bench: unknown scenario %s\n", name.c_str());
            return 2;
        }
    }
    return std::nullopt;
}

// The allocation figures mean something only if malloc is counted.
void CheckAllocationCount() {
    const uint64_t before = ThreadAllocations();
    void *volatile block = std::malloc(24);
    std::free(block);
    if (ThreadAllocations() == before) {
        Fail("heap allocations are not being counted");
    }
}

std::string SelfPath(const char *argv0) {
    char self[4096] = {};
    const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    return len > 0 ? std::string(self, static_cast<size_t>(len)) : std::string(argv0);
}

void RunParts(const Options &o, const std::string &self, Json &j) {
    if (o.parts.count("core") > 0) {
        CorePart(o, self, j);
    }
#if HUX_BENCH_HAVE_SIM
    const bool onLine = o.parts.count("line") > 0 || o.parts.count("paced") > 0;
    HuxMainFn driver = onLine ? LoadLineDriver(o.driverPath) : nullptr;
    if (driver != nullptr && o.parts.count("line") > 0) {
        LinePart(o, driver, j);
    }
    if (driver != nullptr && o.parts.count("paced") > 0) {
        PacedPart(o, driver, j);
    }
#else
    if (o.parts.count("line") > 0 || o.parts.count("paced") > 0) {
        std::printf("\n(line and paced parts need the simulator, which this build does not have)\n");
    }
#endif
}

Json ReportTargets() {
    std::printf("\nTargets:\n");
    Json targets = Json::array();
    for (const Target &t : g_targets) {
        std::printf("  %-6s %-58s %8.3f  (%s)\n", t.met ? "met" : "MISSED", t.what.c_str(), t.value,
                    t.bound.c_str());
        targets.push_back({{"what", t.what}, {"value", Figure(t.value)}, {"bound", t.bound}, {"met", t.met}});
    }
    return targets;
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    if (const std::optional<int> done = ParseCommandLine(argc, argv, o)) {
        return *done;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    CheckAllocationCount();
    const std::string self = SelfPath(argv[0]);
    if (o.realtime > 0) {
        sched_param param{};
        param.sched_priority = o.realtime;
        if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
            std::fprintf(stderr, "hux_bench: SCHED_FIFO %d: %s\n", o.realtime, std::strerror(errno));
            return 2;
        }
    }
    Json j = {{"start", Conditions(o, "start")}};
    RunParts(o, self, j);
    j["targets"] = ReportTargets();
    j["end"] = Conditions(o, "end");
    j["all_transactions_ok"] = !g_functionalFailure;
    if (!o.json.empty()) {
        std::ofstream out(o.json);
        out << j.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
        if (!out) {
            std::fprintf(stderr, "hux_bench: cannot write %s\n", o.json.c_str());
            return 1;
        }
    }
    return g_functionalFailure ? 1 : 0;
}
