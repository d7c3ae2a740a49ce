#include "hostapp/huxgate/core/plan.h"

#include <algorithm>
#include <utility>

namespace hg {

namespace {

// A block transfer costs its request and the reply's header and check byte
// besides the data: a gap up to that long is cheaper to read than to skip.
constexpr uint32_t kTransferOverhead = 8 + 5;
constexpr uint32_t kMaxBlock = HUX_MAX_BLOCK_BYTES;

} // namespace

std::vector<PollBlock> PlanPollBlocks(const std::vector<ServedRange> &ranges) {
    std::vector<std::pair<uint32_t, uint32_t>> spans; // [first, last]
    for (const ServedRange &r : ranges) {
        spans.emplace_back(r.FirstByte(), r.LastByte());
    }
    std::sort(spans.begin(), spans.end());
    std::vector<PollBlock> blocks;
    for (const auto &[first, last] : spans) {
        uint32_t from = first;
        if (!blocks.empty()) {
            PollBlock &b = blocks.back();
            const uint32_t end = b.offset + b.bytes; // one past
            if (from < end) {
                from = end; // already read
            }
            if (from > last) {
                continue;
            }
            if (from - end <= kTransferOverhead && b.bytes < kMaxBlock) {
                // Run on through the gap, as far as the block may grow.
                const uint32_t grow = std::min(last + 1, b.offset + kMaxBlock);
                if (grow > from) {
                    b.bytes = grow - b.offset;
                    from = grow;
                }
            }
        }
        while (from <= last) {
            const uint32_t n = std::min(last - from + 1, kMaxBlock);
            blocks.push_back({from, n});
            from += n;
        }
    }
    return blocks;
}

} // namespace hg
