/*
 * Keeps a line's figures in one LineSnapshot guarded by a mutex: each recording method locks it,
 * updates its part and returns. Snapshot copies the figures under the same lock and adds a
 * bytes-per-second estimate from a ring of per-second buckets. The steady clock drives that rate,
 * while the wall clock stamps state changes and errors for display. FrontCounters is a separate
 * mutex-guarded map of named counters.
 */
#include "hostapp/huxgate/core/stats.h"

#include <chrono>

#include "driver/abi/huxdrvr.h"

namespace hg {

namespace {

int64_t SteadySecond() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

int64_t WallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

const char *TxKindName(TxKind kind) {
    switch (kind) {
    case TxKind::kOpen:
        return "open";
    case TxKind::kBlockRead:
        return "block_read";
    case TxKind::kBlockWrite:
        return "block_write";
    case TxKind::kBitWrite:
        return "bit_write";
    case TxKind::kCount:
        break;
    }
    return "?";
}

const char *TxResultName(TxResult result) {
    switch (result) {
    case TxResult::kOk:
        return "ok";
    case TxResult::kRefused:
        return "refused";
    case TxResult::kFailed:
        return "failed";
    case TxResult::kCount:
        break;
    }
    return "?";
}

const char *LineStateName(LineState state) {
    switch (state) {
    case LineState::kStarting:
        return "starting";
    case LineState::kOnline:
        return "online";
    case LineState::kLost:
        return "lost";
    }
    return "?";
}

LineStats::LineStats() {
    s_.sinceWallMs = WallMs();
}

// Takes no lock itself; its only caller here, Transaction, already holds mu_. A slot is chosen by
// steady second modulo 10 and is zeroed when it last held another second. For example, seconds
// 1234 and 1244 share slot 4, and the later one resets it.
void LineStats::AddBytes(uint64_t bytes) {
    const int64_t second = SteadySecond();
    const int slot = static_cast<int>(second % kWindowS);
    if (bucketSecond_[slot] != second) {
        bucketSecond_[slot] = second;
        buckets_[slot] = 0;
    }
    buckets_[slot] += bytes;
    s_.lineBytes += bytes;
}

void LineStats::Transaction(TxKind kind, int32_t result, Wire wire, uint64_t retries) {
    // HUX_OK maps to ok, HUX_REFUSED to refused, and every other result to failed.
    const TxResult r = result == HUX_OK ? TxResult::kOk : result == HUX_REFUSED ? TxResult::kRefused : TxResult::kFailed;
    std::lock_guard<std::mutex> lock(mu_);
    ++s_.transactions[static_cast<int>(kind)][static_cast<int>(r)];
    // A refusal never reaches the line.
    if (r != TxResult::kRefused) {
        // Each logged retry sends the frames again. With out 8, in 15 and 2 retries, this adds 24
        // bytes out and 45 bytes in.
        s_.lineBytesOut += static_cast<uint64_t>(wire.out) * (1 + retries);
        s_.lineBytesIn += static_cast<uint64_t>(wire.in) * (1 + retries);
        AddBytes(static_cast<uint64_t>(wire.out + wire.in) * (1 + retries));
    }
}

void LineStats::Duration(TxKind kind, double seconds) {
    int bucket = 0;
    // The bucket is the first one whose bound is not below seconds. For example, 0.03 s passes
    // 0.005, 0.01 and 0.025 and stops at 0.05 (bucket 3), while anything over 10 s lands in the
    // last bucket.
    while (bucket < kDurationBuckets - 1 && seconds > kDurationBounds[bucket]) {
        ++bucket;
    }
    std::lock_guard<std::mutex> lock(mu_);
    DurationHistogram &h = s_.durations[static_cast<int>(kind)];
    ++h.buckets[bucket];
    ++h.count;
    h.sumSeconds += seconds;
}

void LineStats::DriverLine(bool error, const std::string &text) {
    // A retry is recognised only by the substring "retry". Such a line becomes lastError even when
    // it is not an error, but it raises errors only when error is set.
    const bool retry = text.find("retry") != std::string::npos;
    std::lock_guard<std::mutex> lock(mu_);
    if (retry) {
        ++s_.retries;
    }
    if (error || retry) {
        s_.errors += error ? 1 : 0;
        s_.lastError = text;
        s_.lastErrorWallMs = WallMs();
    }
}

void LineStats::Confirmation() {
    std::lock_guard<std::mutex> lock(mu_);
    ++s_.confirmations;
}

void LineStats::State(LineState state) {
    std::lock_guard<std::mutex> lock(mu_);
    // A repeated state changes nothing, so sinceWallMs keeps the time the state began. linesBack
    // counts only a move from lost to online, not one from starting to online.
    if (s_.state == state) {
        return;
    }
    if (state == LineState::kLost) {
        ++s_.linesLost;
    } else if (state == LineState::kOnline && s_.state == LineState::kLost) {
        ++s_.linesBack;
    }
    s_.state = state;
    s_.sinceWallMs = WallMs();
}

void LineStats::Cycle(int64_t ms) {
    std::lock_guard<std::mutex> lock(mu_);
    s_.pollCycleMs = ms;
    ++s_.cycles;
}

void LineStats::Area(uint16_t start, uint16_t end) {
    std::lock_guard<std::mutex> lock(mu_);
    s_.markerStart = start;
    s_.markerEnd = end;
}

void LineStats::Classes(const PollPlan &plan, double lineCapacity) {
    std::lock_guard<std::mutex> lock(mu_);
    // Replacing the classes also discards their round times and age histograms.
    s_.classes.clear();
    double need = 0;
    for (const PollClass &c : plan.classes) {
        ClassSnapshot k;
        k.name = c.Name();
        k.intervalMs = c.intervalMs;
        k.blocks = c.blocks.size();
        k.bytesPerSecond = c.BytesPerSecond();
        need += k.bytesPerSecond;
        s_.classes.push_back(k);
    }
    s_.lineCapacity = lineCapacity;
    s_.pollShare = lineCapacity > 0 ? need / lineCapacity : 0;
}

void LineStats::ClassRound(size_t cls, int64_t ms) {
    std::lock_guard<std::mutex> lock(mu_);
    // A class index outside the current classes is ignored.
    if (cls < s_.classes.size()) {
        s_.classes[cls].roundMs = ms;
    }
}

void LineStats::ClassAge(size_t cls, double seconds) {
    std::lock_guard<std::mutex> lock(mu_);
    if (cls >= s_.classes.size()) {
        return;
    }
    ClassSnapshot &k = s_.classes[cls];
    int bucket = 0;
    while (bucket < kAgeBuckets - 1 && seconds > kAgeBounds[bucket]) {
        ++bucket;
    }
    ++k.ageBuckets[bucket];
    ++k.ageCount;
    k.ageSumSeconds += seconds;
}

void LineStats::Overloaded() {
    std::lock_guard<std::mutex> lock(mu_);
    s_.overloaded = true;
}

LineSnapshot LineStats::Snapshot() const {
    std::lock_guard<std::mutex> lock(mu_);
    LineSnapshot out = s_;
    // The whole seconds of the window before the current one.
    const int64_t now = SteadySecond();
    uint64_t bytes = 0;
    for (int i = 0; i < kWindowS; ++i) {
        // Only the nine completed seconds before the current one count, and their sum is divided
        // by 9. For example, 900 bytes in each of them gives 900 bytes/s.
        if (bucketSecond_[i] < now && bucketSecond_[i] >= now - kWindowS + 1) {
            bytes += buckets_[i];
        }
    }
    out.lineBytesPerSecond = static_cast<double>(bytes) / (kWindowS - 1);
    return out;
}

void FrontCounters::Add(const std::string &name, int64_t delta) {
    std::lock_guard<std::mutex> lock(mu_);
    // An unseen name starts at 0; Snapshot returns the names in sorted order.
    values_[name] += delta;
}

void FrontCounters::Set(const std::string &name, int64_t value) {
    std::lock_guard<std::mutex> lock(mu_);
    values_[name] = value;
}

std::vector<std::pair<std::string, int64_t>> FrontCounters::Snapshot() const {
    std::lock_guard<std::mutex> lock(mu_);
    return {values_.begin(), values_.end()};
}

} // namespace hg
