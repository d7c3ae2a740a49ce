// gate_soak: the huxgate program under four Modbus TCP clients that write
// and read, against a simulated controller in this process that misbehaves
// on a pseudo-terminal; every value read and the controller's memory at the
// end checked against what was written.
//
//   gate_soak --reads 100000 --seed 7
//
// Each client owns 8 holding registers (one marker word each, 32 in one poll
// block) and writes them only; it reads its own and everyone's. A value read
// that is neither the register's last write confirmed before the read was
// sent nor a later one begun before the answer came is wrong (an overwritten
// write's value too). A write huxgate confirmed that the
// memory does not hold at the end, with no later write to explain it, is
// lost; so is one the controller never took (its frames are watched on the
// line). A write answered 0B at its deadline with nothing of it on the line
// was dropped unperformed: if it reaches the memory later it is a stray
// write. Exit status 0 only when there are none of the three; 2 when the run
// could not be set up.
#include <CLI/CLI.hpp>
#include <modbus/modbus.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/simulator.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClients = 4;
constexpr int kOwned = 8; // registers per client
constexpr int kRegisters = kClients * kOwned;
constexpr uint16_t kMarkerBase = 0x1000; // the simulated controller's marker area starts here
constexpr int kBlockBytes = kRegisters * 2;
// The block read on the line: request 8 bytes, reply 5 + data.
constexpr int kBlockWireBytes = 8 + kBlockBytes + 5;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Options {
    long long reads = 100000;
    uint64_t seed = 1;
    double rate = 0.1;
    int timeout = 8; // 10 ms units: the random delay of 200 ms is 2.5 times it
    // Short enough that writes queued behind slow ones run out of time.
    int writeTimeoutMs = 300;
    double writeShare = 0.2;
    int pollMs = 20;
    int maxAgeMs = 10000;
    std::string huxgate = GATE_SOAK_HUXGATE;
    std::string driver = GATE_SOAK_DRIVER;
    bool progress = false;
    bool verbose = false;
    bool keepLog = false;
    std::string trace; // the controller's trace, with times, to this file
};

// The value of the n-th write of a register (n = 0: the value it starts
// with). Distinct for n < 65536 and unlike the neighbours' values, so that a
// value read names the write it came from.
uint16_t ValueOf(int reg, uint32_t n) {
    return static_cast<uint16_t>(n * 40503u + static_cast<uint32_t>(reg) * 15471u + 0x5A5Au);
}

// ------------------------------------------------------------------ model

enum class State { Pending, Ok, Unknown, NotStarted };

struct WriteRecord {
    uint16_t value = 0;
    int64_t sentNs = 0;
    int64_t answeredNs = INT64_MAX;
    State state = State::Pending;
    uint64_t id = 0; // the Modbus write it belongs to
};

enum class Verdict { Good, Stale, Stray, Wrong };

// What was written, per register, in order (a register has one writer, which
// waits for each answer).
struct Model {
    std::mutex mu;
    std::vector<std::vector<WriteRecord>> writes = std::vector<std::vector<WriteRecord>>(kRegisters);
    std::set<uint64_t> strays; // writes dropped before they started that reached the memory
    // Wrong values read: the register and the write last confirmed before the read (-1: none).
    std::vector<std::pair<int, long>> wrongReads;

    // Index of the last write of `reg` confirmed before `beforeNs`; -1: none.
    long LastConfirmed(int reg, int64_t beforeNs) const {
        const auto &h = writes[static_cast<size_t>(reg)];
        for (long i = static_cast<long>(h.size()) - 1; i >= 0; --i) {
            const WriteRecord &w = h[static_cast<size_t>(i)];
            if (w.state == State::Ok && w.answeredNs < beforeNs) {
                return i;
            }
        }
        return -1;
    }

    // A value read: sent at `sentNs`, answered at `answeredNs`. Good when it
    // is the last write confirmed before the read was sent (or the starting
    // value) or one of the writes after it that began before the answer.
    // A value of a write answered as dropped before it started: a stray
    // write, whose id goes into `strays`.
    Verdict Check(int reg, uint16_t v, int64_t sentNs, int64_t answeredNs) {
        const auto &h = writes[static_cast<size_t>(reg)];
        const long base = LastConfirmed(reg, sentNs);
        if (v == (base < 0 ? ValueOf(reg, 0) : h[static_cast<size_t>(base)].value)) {
            return Verdict::Good;
        }
        for (size_t i = static_cast<size_t>(base + 1); i < h.size() && h[i].sentNs < answeredNs; ++i) {
            if (h[i].value == v) {
                if (h[i].state == State::NotStarted) {
                    strays.insert(h[i].id);
                    return Verdict::Stray;
                }
                return Verdict::Good;
            }
        }
        if (base >= 0 && v == ValueOf(reg, 0)) {
            return Verdict::Stale;
        }
        for (long i = 0; i < base; ++i) {
            if (h[static_cast<size_t>(i)].value == v) {
                return Verdict::Stale;
            }
        }
        return Verdict::Wrong;
    }
};

// ------------------------------------------------------------------ the line

// What the controller saw: the write requests (the start of every write
// attempt) and the values its memory took.
struct LineLog {
    struct Permit {
        int64_t ns;
        uint16_t first, last;
    };
    std::mutex mu;
    std::vector<Permit> permits;
    // Per register: every value the memory took.
    std::vector<std::set<uint16_t>> landed = std::vector<std::set<uint16_t>>(kRegisters);
    std::map<std::string, uint64_t> faults; // by kind
    uint64_t readRequests = 0, writeRequests = 0, dataFrames = 0;
    int64_t lastReadNs = 0, longestReadGapNs = 0; // between block reads on the line

    void Take(const ps4sim::TraceEvent &e) {
        std::lock_guard<std::mutex> lock(mu);
        if (!e.toController) {
            if (e.verdict.rfind("fault ", 0) == 0) {
                const std::string kind = e.verdict.substr(6, e.verdict.find_first_of("=,", 6) - 6);
                ++faults[kind];
            }
            return;
        }
        if (e.kind == "read") {
            ++readRequests;
            const int64_t now = NowNs();
            if (lastReadNs != 0) {
                longestReadGapNs = std::max(longestReadGapNs, now - lastReadNs);
            }
            lastReadNs = now;
        } else if (e.kind == "write") {
            ++writeRequests;
            permits.push_back({NowNs(), e.start, e.end});
        } else if (e.kind == "data") {
            ++dataFrames;
            if (e.verdict == "written" && e.hasRange) {
                for (uint32_t a = e.start; a + 1 <= e.end; ++a) {
                    if (a < kMarkerBase || (a - kMarkerBase) % 2 != 0 || a - kMarkerBase >= kBlockBytes) {
                        continue;
                    }
                    const size_t at = a - e.start;
                    const int reg = static_cast<int>((a - kMarkerBase) / 2);
                    landed[static_cast<size_t>(reg)].insert(
                        static_cast<uint16_t>(e.data[at] | e.data[at + 1] << 8));
                }
            }
        }
    }

    // A write request for a range that overlaps [first, last] reached the
    // controller between the two times.
    bool PermitBetween(uint16_t first, uint16_t last, int64_t fromNs, int64_t toNs) {
        std::lock_guard<std::mutex> lock(mu);
        for (auto it = permits.rbegin(); it != permits.rend() && it->ns >= fromNs; ++it) {
            if (it->ns <= toNs && it->first <= last && it->last >= first) {
                return true;
            }
        }
        return false;
    }

    bool Landed(int reg, uint16_t value) {
        std::lock_guard<std::mutex> lock(mu);
        return landed[static_cast<size_t>(reg)].count(value) != 0;
    }
};

uint16_t FirstByte(int reg) {
    return static_cast<uint16_t>(kMarkerBase + 2 * reg);
}

// ------------------------------------------------------------------ the run

struct Counts {
    std::atomic<long long> reads{0}; // read requests issued
    std::atomic<uint64_t> valuesChecked{0};
    std::atomic<uint64_t> readsStale{0};  // answered 0B: the cache was too old
    std::atomic<uint64_t> readsFailed{0}; // any other failure
    std::atomic<uint64_t> wrongValues{0};
    std::atomic<uint64_t> staleValues{0}; // of the wrong values: one an earlier write explains
    std::atomic<uint64_t> strayValuesRead{0};
    std::atomic<uint64_t> writes{0}, writesOk{0}, writesUnknown{0}, writesDropped{0}, writesBusy{0};
    std::atomic<uint64_t> writesOther{0};
    std::atomic<uint64_t> writes0B{0}, writes0BAtDeadlineStarted{0};
    std::atomic<int64_t> droppedMinMs{INT64_MAX}, droppedMaxMs{0};
    std::atomic<int64_t> longestWriteMs{0};
};

std::mutex gReportMu;
int gFindings = 0;

void Finding(const Options &opt, const std::string &text) {
    std::lock_guard<std::mutex> lock(gReportMu);
    if (opt.verbose || gFindings < 10) {
        std::fprintf(stderr, "gate_soak: %s\n", text.c_str());
    }
    ++gFindings;
}

void AtomicMin(std::atomic<int64_t> &a, int64_t v) {
    int64_t cur = a.load();
    while (v < cur && !a.compare_exchange_weak(cur, v)) {
    }
}
void AtomicMax(std::atomic<int64_t> &a, int64_t v) {
    int64_t cur = a.load();
    while (v > cur && !a.compare_exchange_weak(cur, v)) {
    }
}

class Client {
  public:
    Client(int index, int port, const Options &opt, Model &model, LineLog &line, Counts &counts)
        : index_(index), port_(port), opt_(opt), model_(model), line_(line), counts_(counts),
          rng_(opt.seed * 7919 + static_cast<uint64_t>(index)) {
        next_.assign(kOwned, 1);
    }

    void Run(const std::atomic<bool> &stop) {
        Connect();
        while (!stop) {
            std::uniform_real_distribution<double> coin(0, 1);
            if (coin(rng_) < opt_.writeShare) {
                int first = 0, count = 0;
                Write(&first, &count);
                if (!Read(first, count)) {
                    break;
                }
            } else {
                std::uniform_int_distribution<int> n(1, kOwned);
                const int count = n(rng_);
                std::uniform_int_distribution<int> at(0, kRegisters - count);
                if (!Read(at(rng_), count)) {
                    break;
                }
            }
        }
        if (ctx_ != nullptr) {
            modbus_close(ctx_);
            modbus_free(ctx_);
        }
    }

  private:
    void Connect() {
        if (ctx_ != nullptr) {
            modbus_close(ctx_);
            modbus_free(ctx_);
        }
        ctx_ = modbus_new_tcp("127.0.0.1", port_);
        modbus_set_slave(ctx_, 1);
        // Longer than any write can take: its deadline, then six attempts.
        modbus_set_response_timeout(ctx_, 20, 0);
        for (int i = 0; i < 100 && modbus_connect(ctx_) != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // Writes 1 to 4 of its registers (function 6 or 16); `first` and `count`
    // get the registers written.
    void Write(int *first, int *count) {
        std::uniform_int_distribution<int> n(1, 4);
        *count = n(rng_);
        std::uniform_int_distribution<int> at(0, kOwned - *count);
        const int own = at(rng_);
        *first = index_ * kOwned + own;
        const bool single = *count == 1 && (rng_() & 1) != 0;
        uint16_t values[4];
        const uint64_t id = ++counts_.writes;
        const int64_t sent = NowNs();
        {
            std::lock_guard<std::mutex> lock(model_.mu);
            for (int i = 0; i < *count; ++i) {
                values[i] = ValueOf(*first + i, next_[static_cast<size_t>(own + i)]++);
                WriteRecord w;
                w.value = values[i];
                w.sentNs = sent;
                w.id = id;
                model_.writes[static_cast<size_t>(*first + i)].push_back(w);
            }
        }
        const int r = single ? modbus_write_register(ctx_, *first, values[0])
                             : modbus_write_registers(ctx_, *first, *count, values);
        const int err = errno;
        const int64_t answered = NowNs();
        const int64_t ms = (answered - sent) / 1000000;
        AtomicMax(counts_.longestWriteMs, ms);
        State state = State::Unknown;
        if (r == (single ? 1 : *count)) {
            state = State::Ok;
            ++counts_.writesOk;
        } else if (err == EMBXSBUSY) {
            state = State::NotStarted;
            ++counts_.writesBusy;
        } else if (err == EMBXGTAR) {
            ++counts_.writes0B;
            // Answered at its deadline, and nothing of it reached the line
            // meanwhile: huxgate dropped it before it started.
            const bool atDeadline = ms >= opt_.writeTimeoutMs - 2 && ms <= opt_.writeTimeoutMs + 250;
            const bool started = line_.PermitBetween(
                FirstByte(*first), static_cast<uint16_t>(FirstByte(*first + *count - 1) + 1), sent, answered);
            if (atDeadline && !started) {
                state = State::NotStarted;
                ++counts_.writesDropped;
                AtomicMin(counts_.droppedMinMs, ms);
                AtomicMax(counts_.droppedMaxMs, ms);
            } else {
                counts_.writes0BAtDeadlineStarted += atDeadline ? 1 : 0;
                ++counts_.writesUnknown;
            }
        } else {
            // Refused by the controller (04) after an attempt that may have
            // written it, or no answer at all: either way unknown.
            ++counts_.writesUnknown;
            if (err != EMBXSFAIL) {
                ++counts_.writesOther;
                Finding(opt_, "client " + std::to_string(index_) + ": write of " + std::to_string(*count) +
                                  " registers from " + std::to_string(*first) + " failed after " +
                                  std::to_string(ms) + " ms: " + modbus_strerror(err));
                Connect(); // an answer may still come: not on this connection
            }
        }
        std::lock_guard<std::mutex> lock(model_.mu);
        for (int i = 0; i < *count; ++i) {
            WriteRecord &w = model_.writes[static_cast<size_t>(*first + i)].back();
            w.answeredNs = answered;
            w.state = state;
        }
    }

    // False when the run is over.
    bool Read(int first, int count) {
        if (counts_.reads.fetch_add(1) >= opt_.reads) {
            return false;
        }
        uint16_t values[kOwned];
        const int64_t sent = NowNs();
        const int r = modbus_read_registers(ctx_, first, count, values);
        const int err = errno;
        const int64_t answered = NowNs();
        if (r != count) {
            if (err == EMBXGTAR) {
                ++counts_.readsStale;
            } else {
                ++counts_.readsFailed;
                Finding(opt_, "client " + std::to_string(index_) + ": read of " + std::to_string(count) +
                                  " registers from " + std::to_string(first) +
                                  " failed: " + modbus_strerror(err));
                Connect();
            }
            return true;
        }
        std::lock_guard<std::mutex> lock(model_.mu);
        for (int i = 0; i < count; ++i) {
            const int reg = first + i;
            ++counts_.valuesChecked;
            switch (model_.Check(reg, values[i], sent, answered)) {
            case Verdict::Good:
                break;
            case Verdict::Stray:
                ++counts_.strayValuesRead;
                break;
            case Verdict::Stale:
                ++counts_.staleValues;
                [[fallthrough]];
            case Verdict::Wrong: {
                ++counts_.wrongValues;
                const long base = model_.LastConfirmed(reg, sent);
                model_.wrongReads.emplace_back(reg, base);
                const auto &h = model_.writes[static_cast<size_t>(reg)];
                Finding(opt_, "client " + std::to_string(index_) + ": register " + std::to_string(reg) +
                                  " read " + std::to_string(values[i]) + "; last confirmed write " +
                                  (base < 0 ? "none (starting value " + std::to_string(ValueOf(reg, 0)) + ")"
                                            : std::to_string(h[static_cast<size_t>(base)].value)) +
                                  ", " + std::to_string(h.size()) + " writes so far");
                break;
            }
            }
        }
        return true;
    }

    int index_;
    int port_;
    const Options &opt_;
    Model &model_;
    LineLog &line_;
    Counts &counts_;
    std::mt19937_64 rng_;
    std::vector<uint32_t> next_; // per own register: the number of its next write
    modbus_t *ctx_ = nullptr;
};

// ------------------------------------------------------------------ huxgate

pid_t SpawnGate(const Options &opt, const std::string &config, const std::string &logPath) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        execl(opt.huxgate.c_str(), opt.huxgate.c_str(), "--config", config.c_str(), "--driver",
              opt.driver.c_str(), "--listen", "127.0.0.1:0", "--log-level", "info",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

std::string ReadText(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The port from huxgate's start line "serving 1 controller on 127.0.0.1:PORT";
// 0 when it does not come within 10 s or huxgate ends.
int WaitForPort(pid_t pid, const std::string &logPath) {
    const std::string key = "serving 1 controller on 127.0.0.1:";
    for (int i = 0; i < 200; ++i) {
        const std::string text = ReadText(logPath);
        const auto at = text.find(key);
        if (at != std::string::npos) {
            return std::atoi(text.c_str() + at + key.size());
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

// All 32 registers read back whole: the cache is filled.
bool WaitServing(int port) {
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_set_slave(ctx, 1);
    bool ok = false;
    if (modbus_connect(ctx) == 0) {
        uint16_t values[kRegisters];
        for (int i = 0; i < 200 && !ok; ++i) {
            ok = modbus_read_registers(ctx, 0, kRegisters, values) == kRegisters;
            if (!ok) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    }
    modbus_close(ctx);
    modbus_free(ctx);
    return ok;
}

// "NAME: N confirmation reads after missed answers" at huxgate's stop.
uint64_t ConfirmationReads(const std::string &log) {
    const std::string key = "soak: ";
    const std::string tail = " confirmation reads after missed answers";
    const auto end = log.find(tail);
    if (end == std::string::npos) {
        return 0;
    }
    const auto start = log.rfind(key, end);
    return start == std::string::npos ? 0 : std::strtoull(log.c_str() + start + key.size(), nullptr, 10);
}

// Counted in writes (a write of several registers once), but wrongAtEnd in registers.
struct EndCheck {
    uint64_t lostWrites = 0;
    uint64_t neverWritten = 0; // of them: confirmed, yet the controller never took the value
    uint64_t strayWrites = 0;
    uint64_t wrongAtEnd = 0;
    uint64_t wrongAfterNeverTaken = 0; // wrong values read after a confirmed write the controller never took
};

EndCheck CheckEnd(const Options &opt, ps4sim::Simulator &sim, Model &model, LineLog &line) {
    EndCheck end;
    const ps4sim::Bytes memory = sim.Peek(kMarkerBase, kBlockBytes);
    std::set<uint64_t> &strayIds = model.strays;
    const std::set<uint64_t> seenInReads = strayIds;
    std::set<uint64_t> lostIds, neverIds;
    for (int reg = 0; reg < kRegisters; ++reg) {
        const auto &h = model.writes[static_cast<size_t>(reg)];
        const uint16_t m = static_cast<uint16_t>(memory[static_cast<size_t>(2 * reg)] |
                                                 memory[static_cast<size_t>(2 * reg + 1)] << 8);
        for (const WriteRecord &w : h) {
            if (w.state == State::NotStarted && line.Landed(reg, w.value)) {
                strayIds.insert(w.id);
            }
            if (w.state == State::Ok && !line.Landed(reg, w.value)) {
                neverIds.insert(w.id);
                Finding(opt, "register " + std::to_string(reg) + ": write of " + std::to_string(w.value) +
                                 " confirmed, but the controller never took it");
            }
        }
        const long base = model.LastConfirmed(reg, INT64_MAX);
        bool explained = m == (base < 0 ? ValueOf(reg, 0) : h[static_cast<size_t>(base)].value);
        for (size_t i = static_cast<size_t>(base + 1); i < h.size() && !explained; ++i) {
            explained = h[i].value == m;
            if (explained && h[i].state == State::NotStarted) {
                strayIds.insert(h[i].id);
            }
        }
        if (!explained) {
            if (base >= 0) {
                lostIds.insert(h[static_cast<size_t>(base)].id);
            } else {
                ++end.wrongAtEnd;
            }
            Finding(opt, "register " + std::to_string(reg) + " holds " + std::to_string(m) + " at the end; " +
                             (base < 0 ? "no write was confirmed"
                                       : "last confirmed write " +
                                             std::to_string(h[static_cast<size_t>(base)].value)));
        }
    }
    end.strayWrites = strayIds.size();
    for (uint64_t id : strayIds) {
        Finding(opt, "write " + std::to_string(id) +
                         " was answered 0B at its deadline, and reached the memory" +
                         (seenInReads.count(id) != 0 ? " (a read returned its value)" : ""));
    }
    for (const auto &[reg, base] : model.wrongReads) {
        const auto &h = model.writes[static_cast<size_t>(reg)];
        if (base >= 0 && !line.Landed(reg, h[static_cast<size_t>(base)].value)) {
            ++end.wrongAfterNeverTaken;
        }
    }
    end.neverWritten = neverIds.size();
    lostIds.insert(neverIds.begin(), neverIds.end());
    end.lostWrites = lostIds.size();
    return end;
}

std::string FaultsText(const std::map<std::string, uint64_t> &faults) {
    std::string s;
    for (const auto &[kind, n] : faults) {
        s += (s.empty() ? "" : ", ") + kind + " " + std::to_string(n);
    }
    return s;
}

int Run(const Options &opt) {
    const auto t0 = Clock::now();
    ps4sim::Simulator sim;
    std::string error;
    if (!sim.OpenPty(&error)) {
        std::fprintf(stderr, "gate_soak: %s\n", error.c_str());
        return 2;
    }
    for (int reg = 0; reg < kRegisters; ++reg) {
        const uint16_t v = ValueOf(reg, 0);
        sim.Poke(FirstByte(reg), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
    }
    LineLog line;
    sim.SetTraceSink([&line](const ps4sim::TraceEvent &e) { line.Take(e); });
    FILE *trace = nullptr;
    if (!opt.trace.empty()) {
        trace = std::fopen(opt.trace.c_str(), "w");
        if (trace == nullptr) {
            std::fprintf(stderr, "gate_soak: cannot write %s\n", opt.trace.c_str());
            return 2;
        }
        sim.TraceTo(trace, true);
    }
    if (!sim.Start(&error)) {
        std::fprintf(stderr, "gate_soak: %s\n", error.c_str());
        return 2;
    }
    const std::string base = "/tmp/gate_soak_" + std::to_string(getpid());
    const std::string config = base + ".toml", logPath = base + ".log";
    std::ofstream(config) << "[modbus]\nmax_clients = 16\n"
                          << "[[controller]]\nname = \"soak\"\nport = \"" << sim.DriverName()
                          << "\"\ntimeout = " << opt.timeout << "\npoll_ms = " << opt.pollMs
                          << "\nmax_age_ms = " << opt.maxAgeMs
                          << "\nwrite_timeout_ms = " << opt.writeTimeoutMs
                          << "\n[[controller.holding]]\naddress = 0\ngate = \"MW00000\"\ncount = "
                          << kRegisters << "\n";
    const pid_t gate = SpawnGate(opt, config, logPath);
    const int port = WaitForPort(gate, logPath);
    if (port == 0 || !WaitServing(port)) {
        std::fprintf(stderr, "gate_soak: huxgate did not come up; its log:\n%s", ReadText(logPath).c_str());
        kill(gate, SIGKILL);
        waitpid(gate, nullptr, 0);
        return 2;
    }
    // Every kind of fault, the delay (200 ms) included.
    using ps4sim::FaultKind;
    sim.SetRandomFaults(opt.rate, opt.seed,
                        {FaultKind::Drop, FaultKind::Short, FaultKind::Corrupt, FaultKind::Lrc,
                         FaultKind::Count, FaultKind::Nack, FaultKind::Noise, FaultKind::Delay});

    Model model;
    Counts counts;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<Client>(i, port, opt, model, line, counts));
        threads.emplace_back([&stop, c = clients.back().get()] { c->Run(stop); });
    }
    // A watchdog: a minute without a read ends the run.
    long long last = -1;
    auto lastMove = Clock::now();
    long long nextReport = opt.reads / 20;
    bool stalled = false;
    while (counts.reads < opt.reads) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const long long now = counts.reads;
        if (now != last) {
            last = now;
            lastMove = Clock::now();
        } else if (Clock::now() - lastMove > std::chrono::seconds(60)) {
            std::fprintf(stderr, "gate_soak: no read for 60 s; ending the run\n");
            stalled = true;
            break;
        }
        if (opt.progress && now >= nextReport) {
            std::fprintf(stderr, "gate_soak: %lld reads, %llu writes, %.0f s\n", now,
                         static_cast<unsigned long long>(counts.writes.load()),
                         std::chrono::duration<double>(Clock::now() - t0).count());
            nextReport += opt.reads / 20;
        }
    }
    stop = true;
    if (stalled) {
        kill(gate, SIGKILL); // the clients' requests end with the connections
    }
    for (auto &t : threads) {
        t.join();
    }
    kill(gate, SIGTERM);
    int status = 0;
    waitpid(gate, &status, 0);
    sim.Stop();
    if (trace != nullptr) {
        sim.TraceTo(nullptr, false);
        std::fclose(trace);
    }
    const int gateExit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const std::string log = ReadText(logPath);
    const EndCheck end = CheckEnd(opt, sim, model, line);
    const uint64_t confirmations = ConfirmationReads(log);
    const double wireMs = kBlockWireBytes * 10.0 * 1000.0 / 9600.0;
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const uint64_t wrong = counts.wrongValues + end.wrongAtEnd;

    if (opt.verbose) {
        std::lock_guard<std::mutex> lock(line.mu);
        std::printf(
            "gate_soak: line: %llu block reads (at most %.0f ms apart), %llu write requests, %llu data "
            "frames; faults: %s\n",
            static_cast<unsigned long long>(line.readRequests),
            static_cast<double>(line.longestReadGapNs) / 1e6,
            static_cast<unsigned long long>(line.writeRequests),
            static_cast<unsigned long long>(line.dataFrames), FaultsText(line.faults).c_str());
        std::printf(
            "gate_soak: writes answered 0B: %llu; dropped at the deadline %llu (answered after %lld to %lld "
            "ms); at the deadline while on the line %llu; longest write %lld ms; other write failures %llu\n",
            static_cast<unsigned long long>(counts.writes0B.load()),
            static_cast<unsigned long long>(counts.writesDropped.load()),
            counts.writesDropped == 0 ? 0LL : static_cast<long long>(counts.droppedMinMs.load()),
            static_cast<long long>(counts.droppedMaxMs.load()),
            static_cast<unsigned long long>(counts.writes0BAtDeadlineStarted.load()),
            static_cast<long long>(counts.longestWriteMs.load()),
            static_cast<unsigned long long>(counts.writesOther.load()));
        std::printf(
            "gate_soak: wrong values %llu (read %llu: %llu of them an earlier write's value, %llu after "
            "a confirmed write the controller never took; in memory at the end %llu); lost writes %llu "
            "(confirmed, never taken by the controller: %llu); stray values read %llu\n",
            static_cast<unsigned long long>(wrong),
            static_cast<unsigned long long>(counts.wrongValues.load()),
            static_cast<unsigned long long>(counts.staleValues.load()),
            static_cast<unsigned long long>(end.wrongAfterNeverTaken),
            static_cast<unsigned long long>(end.wrongAtEnd), static_cast<unsigned long long>(end.lostWrites),
            static_cast<unsigned long long>(end.neverWritten),
            static_cast<unsigned long long>(counts.strayValuesRead.load()));
    }
    std::printf(
        "gate_soak: seed %llu, %lld reads (%llu values checked, %llu answered 0B, %llu failed), %llu writes "
        "(%llu ok, %llu unknown, %llu dropped at the deadline, %llu busy), %llu faults at rate %.2f: "
        "wrong values %llu, lost writes %llu, stray writes %llu; %llu confirmation reads after missed "
        "answers = %.1f s of line at 9600 bit/s (%d bytes each); %.0f s, huxgate exit %d\n",
        static_cast<unsigned long long>(opt.seed), std::min(counts.reads.load(), opt.reads),
        static_cast<unsigned long long>(counts.valuesChecked.load()),
        static_cast<unsigned long long>(counts.readsStale.load()),
        static_cast<unsigned long long>(counts.readsFailed.load()),
        static_cast<unsigned long long>(counts.writes.load()),
        static_cast<unsigned long long>(counts.writesOk.load()),
        static_cast<unsigned long long>(counts.writesUnknown.load()),
        static_cast<unsigned long long>(counts.writesDropped.load()),
        static_cast<unsigned long long>(counts.writesBusy.load()),
        static_cast<unsigned long long>(sim.GetStats().faults), opt.rate,
        static_cast<unsigned long long>(wrong), static_cast<unsigned long long>(end.lostWrites),
        static_cast<unsigned long long>(end.strayWrites), static_cast<unsigned long long>(confirmations),
        static_cast<double>(confirmations) * wireMs / 1000.0, kBlockWireBytes, seconds, gateExit);
    const bool clean = wrong == 0 && end.lostWrites == 0 && end.strayWrites == 0 && !stalled && gateExit == 0;
    std::remove(config.c_str());
    if (clean && !opt.keepLog) {
        std::remove(logPath.c_str());
    } else {
        std::fprintf(stderr, "gate_soak: huxgate's log: %s\n", logPath.c_str());
    }
    return clean ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    Options opt;
    CLI::App app{"gate_soak: huxgate under four writing and reading clients, against a simulated controller "
                 "with random faults; every value checked"};
    app.add_option("--reads", opt.reads, "read requests in all (default 100000)")
        ->check(CLI::Range(1LL, LLONG_MAX));
    app.add_option("--seed", opt.seed, "seed of the clients' choices and of the faults (default 1)");
    app.add_option("--rate", opt.rate, "probability of a fault per answer of the controller (default 0.1)")
        ->check(CLI::Range(0.0, 1.0));
    app.add_option(
           "--timeout", opt.timeout,
           "the driver's read timeout in 10 ms units (default 8; a delay fault holds an answer 200 ms)")
        ->check(CLI::Range(1, 6000));
    app.add_option("--write-timeout", opt.writeTimeoutMs, "huxgate's write_timeout_ms (default 300)")
        ->check(CLI::Range(10, 600000));
    app.add_option("--write-share", opt.writeShare,
                   "share of a client's turns that write (and read back), the rest read (default 0.2)")
        ->check(CLI::Range(0.0, 1.0));
    app.add_option("--poll-ms", opt.pollMs, "huxgate's poll_ms (default 20)")->check(CLI::Range(10, 3600000));
    app.add_option("--max-age-ms", opt.maxAgeMs,
                   "huxgate's max_age_ms (default 10000, so that reads are answered from the cache)")
        ->check(CLI::Range(1, 86400000));
    app.add_option("--huxgate", opt.huxgate, "the huxgate program (default: the one built)");
    app.add_option("--driver", opt.driver, "the driver library (default: the one built)");
    app.add_flag("--progress", opt.progress, "a line on stderr every 5% of the reads");
    app.add_flag("--verbose", opt.verbose, "the line's counts, the faults by kind and every finding");
    app.add_flag("--keep-log", opt.keepLog, "keep huxgate's log (kept anyway when something was found)");
    app.add_option("--trace", opt.trace,
                   "write every frame the controller got and sent, with times, to FILE");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    signal(SIGPIPE, SIG_IGN);
    return Run(opt);
}
