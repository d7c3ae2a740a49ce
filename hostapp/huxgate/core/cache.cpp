/*
 * Keeps one controller's marker bytes and, for each byte, the monotonic and wall time of its last
 * good read and the version at which its value last changed. StoreBlock and StoreWrite update
 * these under mu_ and raise version_ once per store. After releasing mu_ they call the store
 * listeners, which run under their own lock. Readers take mu_ for each query, so ReadFresh sees
 * all its elements in one state. Freshness compares a byte's read time with the element's age
 * limit, or with the controller's.
 */
#include "hostapp/huxgate/core/cache.h"

#include <algorithm>
#include <chrono>
#include <climits>

namespace hg {

const char *QualityName(Quality q) {
    switch (q) {
    case Quality::kGood:
        return "good";
    case Quality::kStale:
        return "stale";
    case Quality::kNever:
        return "never";
    }
    return "?";
}

MarkerCache::MarkerCache(const ControllerConfig &config) : plan_(PlanPolls(config)) {
    // The cache is sized to the last byte any range covers, and no ranges give an empty cache. A
    // zero age limit falls back to three poll intervals, so pollMs 500 gives 1500.
    const size_t size = config.ranges.empty() ? 0 : config.LastByte() + 1;
    bytes_.assign(size, 0);
    goodMs_.assign(size, INT64_MIN);
    goodWallMs_.assign(size, 0);
    changed_.assign(size, 0);
    maxAgeMs_ = config.maxAgeMs > 0 ? config.maxAgeMs : 3 * config.pollMs;
}

void MarkerCache::SetByte(uint32_t byte, uint8_t value) {
    // Only a real change is recorded, stamped version_ + 1, the version the store will end at.
    // With version_ 5 a changed byte gets 6, so Changed(..., 5) is true and Changed(..., 6) is
    // false.
    if (bytes_[byte] != value) {
        bytes_[byte] = value;
        changed_[byte] = version_ + 1;
    }
}

void MarkerCache::StoreBlock(size_t block, const uint8_t *data, int64_t nowMs) {
    const PollBlock &b = plan_.blocks[block];
    // The wall time is taken once, before the lock, and is shared by every byte of the block.
    const int64_t wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (uint32_t k = 0; k < b.bytes; ++k) {
            SetByte(b.offset + k, data[k]);
            goodMs_[b.offset + k] = nowMs;
            goodWallMs_[b.offset + k] = wall;
        }
        ++version_;
    }
    // Listeners run after mu_ is released, so they may query the cache.
    NotifyStore();
}

void MarkerCache::StoreWrite(const WriteOp &op) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // A bit write sets or clears only bit op.bit of its byte. goodMs_ is not touched, so a
        // written byte keeps its read time and quality.
        if (op.bit >= 0) {
            const uint8_t mask = static_cast<uint8_t>(1u << op.bit);
            const uint8_t old = bytes_[op.offset];
            SetByte(op.offset, static_cast<uint8_t>(op.bytes[0] ? old | mask : old & ~mask));
        } else {
            for (size_t k = 0; k < op.bytes.size(); ++k) {
                SetByte(static_cast<uint32_t>(op.offset + k), op.bytes[k]);
            }
        }
        ++version_;
    }
    NotifyStore();
}

int MarkerCache::AddStoreListener(StoreListener listener) {
    std::lock_guard<std::mutex> lock(listenersMu_);
    listeners_.emplace_back(nextListener_, std::move(listener));
    // Ids start at 1 and only grow, so a removed id is not handed out again.
    return nextListener_++;
}

void MarkerCache::RemoveStoreListener(int id) {
    std::lock_guard<std::mutex> lock(listenersMu_);
    listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(),
                                    [id](const std::pair<int, StoreListener> &l) { return l.first == id; }),
                     listeners_.end());
}

// The listeners run with listenersMu_ held, so that a listener removed is
// never called after its removal returned.
void MarkerCache::NotifyStore() {
    std::lock_guard<std::mutex> lock(listenersMu_);
    for (const auto &[id, listener] : listeners_) {
        listener();
    }
}

bool MarkerCache::FreshLocked(uint32_t byte, int64_t nowMs, int maxAgeMs) const {
    if (byte >= goodMs_.size() || goodMs_[byte] == INT64_MIN) {
        return false;
    }
    // The limit itself still counts as fresh: a byte read at 1000 and asked at 2500 with a limit
    // of 1500 is fresh, and at 2501 it is not.
    return nowMs - goodMs_[byte] <= (maxAgeMs > 0 ? maxAgeMs : maxAgeMs_);
}

uint16_t MarkerCache::ValueLocked(const Element &e) const {
    if (e.bit >= 0) {
        return (bytes_[e.byte] >> e.bit) & 1;
    }
    if (e.area == 'W') {
        // Words are little-endian: bytes 0x34 then 0x12 give 0x1234.
        return static_cast<uint16_t>(bytes_[e.byte] | bytes_[e.byte + 1] << 8);
    }
    return bytes_[e.byte];
}

bool MarkerCache::ReadFresh(const Element *elements, size_t n, int64_t nowMs, uint16_t *values) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < n; ++i) {
        const Element &e = elements[i];
        const uint32_t last = e.bit < 0 && e.area == 'W' ? e.byte + 1 : e.byte;
        // A word needs both its bytes fresh, and one element that is not fresh fails the whole
        // read.
        if (!FreshLocked(e.byte, nowMs, e.maxAgeMs) || !FreshLocked(last, nowMs, e.maxAgeMs)) {
            return false;
        }
        values[i] = ValueLocked(e);
    }
    return true;
}

ElementValue MarkerCache::Value(const Element &e, int64_t nowMs) const {
    ElementValue v;
    const uint32_t last = e.bit < 0 && e.area == 'W' ? e.byte + 1 : e.byte;
    std::lock_guard<std::mutex> lock(mu_);
    // An element beyond the cache, or with a byte never read, keeps the default: value 0 and
    // kNever.
    if (last >= goodMs_.size() || goodMs_[e.byte] == INT64_MIN || goodMs_[last] == INT64_MIN) {
        return v;
    }
    // A word whose bytes were read apart is as old as the older of them.
    const uint32_t older = goodMs_[e.byte] <= goodMs_[last] ? e.byte : last;
    v.value = ValueLocked(e);
    v.readMs = goodMs_[older];
    v.readWallMs = goodWallMs_[older];
    v.quality = nowMs - v.readMs <= (e.maxAgeMs > 0 ? e.maxAgeMs : maxAgeMs_) ? Quality::kGood : Quality::kStale;
    return v;
}

uint64_t MarkerCache::Version() const {
    std::lock_guard<std::mutex> lock(mu_);
    return version_;
}

bool MarkerCache::Changed(uint32_t first, uint32_t last, uint64_t since) const {
    std::lock_guard<std::mutex> lock(mu_);
    // The loop stops at the cache's end, so any part of a range beyond it reports no change.
    for (uint32_t b = first; b <= last && b < changed_.size(); ++b) {
        if (changed_[b] > since) {
            return true;
        }
    }
    return false;
}

} // namespace hg
