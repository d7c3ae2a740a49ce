// The marker cache of one controller: the bytes its poll blocks brought, the
// time of each block's last good read, a gate's value with its quality and
// time, and a change feed that tells a front which bytes changed since it
// last looked. Written by the controller's line thread, read by the fronts.
#ifndef HUXGATE_CORE_CACHE_H
#define HUXGATE_CORE_CACHE_H

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "hostapp/huxgate/core/config.h"
#include "hostapp/huxgate/core/plan.h"
#include "hostapp/huxgate/core/writes.h"

namespace hg {

// One element of marker memory: a word (area W), a byte (area B, bit -1)
// or a bit of a byte.
struct Element {
    char area = 'B';
    uint32_t byte = 0;
    int bit = -1;
    int maxAgeMs = 0; // its range's age limit; 0: the controller's
};

enum class Quality {
    kGood,  // read within the age limit
    kStale, // read once, but longer ago than the age limit
    kNever, // never read
};
const char *QualityName(Quality q); // "good", "stale", "never"

struct ElementValue {
    uint16_t value = 0; // a word 0..65535, a byte 0..255, a bit 0 or 1
    Quality quality = Quality::kNever;
    int64_t readMs = 0;     // monotonic time of the latest good read that covered it
    int64_t readWallMs = 0; // the same as milliseconds since the epoch (UTC)
};

class MarkerCache {
  public:
    explicit MarkerCache(const ControllerConfig &config);

    const std::vector<PollBlock> &Blocks() const { return plan_.blocks; }
    const PollPlan &Plan() const { return plan_; }
    int MaxAgeMs() const { return maxAgeMs_; }

    // A block read of the poll came back good at `nowMs` (monotonic). A
    // byte that blocks of several classes cover is as fresh as the newest.
    void StoreBlock(size_t block, const uint8_t *data, int64_t nowMs);
    // The controller confirmed a write: the cache takes the values.
    void StoreWrite(const WriteOp &op);

    // The values of `n` elements read together, when every byte of them is
    // fresh at `nowMs`; false (nothing in `values`) when one is not.
    bool ReadFresh(const Element *elements, size_t n, int64_t nowMs, uint16_t *values) const;
    // One element with its quality and time, fresh or not.
    ElementValue Value(const Element &element, int64_t nowMs) const;

    // The change feed: a number that grows with every change of a byte.
    uint64_t Version() const;
    // Whether a byte of [first, last] changed after version `since`.
    bool Changed(uint32_t first, uint32_t last, uint64_t since) const;

    // Store listeners: each is called after every store (a block read or a
    // confirmed write), on the storing thread, with the cache unlocked; it
    // must only wake whoever looks at the cache. Added and removed at any
    // time; once RemoveStoreListener returns it is not called any more.
    using StoreListener = std::function<void()>;
    int AddStoreListener(StoreListener listener);
    void RemoveStoreListener(int id);

  private:
    bool FreshLocked(uint32_t byte, int64_t nowMs, int maxAgeMs) const;
    uint16_t ValueLocked(const Element &e) const;
    void SetByte(uint32_t byte, uint8_t value);

    PollPlan plan_;
    std::vector<int64_t> goodMs_;     // per marker byte: its latest good read; INT64_MIN never
    std::vector<int64_t> goodWallMs_; // per marker byte, the same on the wall clock
    std::vector<uint8_t> bytes_;      // marker bytes 0..LastByte
    std::vector<uint64_t> changed_;   // per marker byte: the version of its last change
    uint64_t version_ = 0;
    int maxAgeMs_ = 0;
    mutable std::mutex mu_;

    void NotifyStore();
    std::mutex listenersMu_;
    std::vector<std::pair<int, StoreListener>> listeners_;
    int nextListener_ = 1;
};

} // namespace hg

#endif // HUXGATE_CORE_CACHE_H
