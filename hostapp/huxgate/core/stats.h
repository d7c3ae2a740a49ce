// What a controller's line has been doing, for whoever shows it: the
// transactions by kind and result, the retries and errors the driver logged,
// lines lost and back, the last error with its time, the poll cycle's
// length, the bytes on the line per second and the marker area. Beside it a
// neutral place where fronts count their own events by name.
#ifndef HUXGATE_CORE_STATS_H
#define HUXGATE_CORE_STATS_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hostapp/huxgate/core/plan.h"


namespace hg {

enum class TxKind { kOpen, kBlockRead, kBlockWrite, kBitWrite, kCount };
enum class TxResult { kOk, kRefused, kFailed, kCount };
const char *TxKindName(TxKind kind);       // "open", "block_read", "block_write", "bit_write"
const char *TxResultName(TxResult result); // "ok", "refused", "failed"

// Transaction durations as a histogram: counts per bucket, the last one
// above the highest bound (seconds: a short read at a high rate up to a
// block write retried at a low one).
inline constexpr double kDurationBounds[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
inline constexpr int kDurationBuckets = static_cast<int>(sizeof kDurationBounds / sizeof kDurationBounds[0]) + 1;
struct DurationHistogram {
    uint64_t buckets[kDurationBuckets] = {}; // not cumulative
    uint64_t count = 0;
    double sumSeconds = 0;
};

// How old a class's data were each time its blocks were read again, in
// seconds: a histogram, counts per bucket (not cumulative), the last one
// above the highest bound.
inline constexpr double kAgeBounds[] = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
inline constexpr int kAgeBuckets = static_cast<int>(sizeof kAgeBounds / sizeof kAgeBounds[0]) + 1;
struct ClassSnapshot {
    std::string name;       // its interval: "100ms", "2s"
    int intervalMs = 0;
    size_t blocks = 0;
    double bytesPerSecond = 0; // what it needs of the line
    int64_t roundMs = -1;      // the last round of its blocks; -1 none yet
    uint64_t ageBuckets[kAgeBuckets] = {};
    uint64_t ageCount = 0;
    double ageSumSeconds = 0;
};

enum class LineState { kStarting, kOnline, kLost };
const char *LineStateName(LineState state); // "starting", "online", "lost"

struct LineSnapshot {
    uint64_t transactions[static_cast<int>(TxKind::kCount)][static_cast<int>(TxResult::kCount)] = {};
    uint64_t retries = 0;       // the driver's retry lines
    uint64_t errors = 0;        // the driver's error lines
    uint64_t confirmations = 0; // reads made again after a missed answer
    uint64_t linesLost = 0;
    uint64_t linesBack = 0;
    uint64_t cycles = 0;
    LineState state = LineState::kStarting;
    int64_t sinceWallMs = 0; // when the state began, ms since the epoch
    std::string lastError;
    int64_t lastErrorWallMs = 0;
    int64_t pollCycleMs = -1;      // the last whole cycle; -1 none yet
    double lineBytesPerSecond = 0; // over the last seconds, estimated from frame sizes and retries
    uint64_t lineBytes = 0;        // since the start, both directions
    uint64_t lineBytesOut = 0;     // of them sent by the host
    uint64_t lineBytesIn = 0;      // of them sent by the controller
    uint16_t markerStart = 0;
    uint16_t markerEnd = 0; // 0: not known
    DurationHistogram durations[static_cast<int>(TxKind::kCount)]; // by kind, every result
    std::vector<ClassSnapshot> classes; // fastest first
    double lineCapacity = 0;            // bytes per second the line carries at its settings
    double pollShare = 0;               // what the classes need of it, 0..
    bool overloaded = false;            // a class was read well less often than asked
};

class LineStats {
  public:
    LineStats();
    // Bytes a transaction's frames take on the line once: sent by the host
    // (requests, write data) and by the controller (answers).
    struct Wire {
        uint32_t out = 0;
        uint32_t in = 0;
    };
    // One transaction: its kind, the driver's result, its frames' bytes, and
    // the retries it logged (each sends them again).
    void Transaction(TxKind kind, int32_t result, Wire wire, uint64_t retries);
    // How long one transaction took, the driver's attempts included.
    void Duration(TxKind kind, double seconds);
    void DriverLine(bool error, const std::string &text);
    void Confirmation();
    void State(LineState state);
    void Cycle(int64_t ms);
    void Area(uint16_t start, uint16_t end);
    // The poll's classes and what the line carries.
    void Classes(const PollPlan &plan, double lineCapacity);
    void ClassRound(size_t cls, int64_t ms);
    void ClassAge(size_t cls, double seconds);
    void Overloaded();
    LineSnapshot Snapshot() const;

  private:
    static constexpr int kWindowS = 10;
    void AddBytes(uint64_t bytes);

    mutable std::mutex mu_;
    LineSnapshot s_;
    // Bytes on the line per second of the last kWindowS seconds.
    uint64_t buckets_[kWindowS] = {};
    int64_t bucketSecond_[kWindowS] = {};
};

// Counters a front keeps of its own events (requests by kind and result,
// clients, queue depths), by name; the core shows them without knowing them.
class FrontCounters {
  public:
    void Add(const std::string &name, int64_t delta = 1);
    void Set(const std::string &name, int64_t value);
    std::vector<std::pair<std::string, int64_t>> Snapshot() const;

  private:
    mutable std::mutex mu_;
    std::map<std::string, int64_t> values_;
};

int64_t WallMs(); // milliseconds since the epoch

} // namespace hg

#endif // HUXGATE_CORE_STATS_H
