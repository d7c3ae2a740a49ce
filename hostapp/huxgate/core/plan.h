// The poll plan: the marker bytes a controller's ranges cover, read as
// blocks of at most 64 bytes.
#ifndef HUXGATE_CORE_PLAN_H
#define HUXGATE_CORE_PLAN_H

#include <cstdint>
#include <vector>

#include "hostapp/huxgate/core/config.h"

namespace hg {

// One marker range read in one block transfer.
struct PollBlock {
    uint32_t offset = 0; // marker byte offset
    uint32_t bytes = 0;  // 1..64
};

// Adjacent and nearby covered bytes share a block when reading the gap costs
// less than a transfer of its own.
std::vector<PollBlock> PlanPollBlocks(const std::vector<ServedRange> &ranges);
// Bytes a block read costs on the line: the request and the reply.
inline uint32_t WireBytes(const PollBlock &b) {
    return 8 + b.bytes + 5;
}

} // namespace hg

#endif // HUXGATE_CORE_PLAN_H
