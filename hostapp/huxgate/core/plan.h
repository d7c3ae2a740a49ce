// The poll plan: the marker bytes a controller's ranges cover, read as
// blocks of at most 64 bytes, in classes by how often they are read.
#ifndef HUXGATE_CORE_PLAN_H
#define HUXGATE_CORE_PLAN_H

#include <cstdint>
#include <string>
#include <vector>

#include "hostapp/huxgate/core/config.h"

namespace hg {

// One marker range read in one block transfer.
struct PollBlock {
    uint32_t offset = 0; // marker byte offset
    uint32_t bytes = 0;  // 1..64
    int pollClass = 0;   // its class in the plan
};

// Adjacent and nearby covered bytes share a block when reading the gap costs
// less than a transfer of its own.
std::vector<PollBlock> PlanPollBlocks(const std::vector<ServedRange> &ranges);
// Bytes a block read costs on the line: the request and the reply.
inline uint32_t WireBytes(const PollBlock &b) {
    return 8 + b.bytes + 5;
}

// The ranges read at one interval.
struct PollClass {
    int intervalMs = 0;
    std::vector<size_t> blocks; // indexes into PollPlan::blocks
    uint32_t wireBytes = 0;     // of one round of its blocks
    double BytesPerSecond() const { return wireBytes * 1000.0 / intervalMs; }
    std::string Name() const; // "100ms", "2s", "1500ms"
};

// The classes, fastest first, each coalesced on its own: a block never
// mixes classes (reading a slow class's bytes at a fast class's rate costs
// their bytes at the faster rate, more than the 13 bytes of a transfer it
// could save), so a byte that ranges of two classes cover is read by both.
struct PollPlan {
    std::vector<PollBlock> blocks;
    std::vector<PollClass> classes;
};
PollPlan PlanPolls(const ControllerConfig &controller);

// Bytes per second a line carries: its baud rate over the bits of one byte
// (a start bit, the data bits, a parity bit unless none, the stop bits).
double LineBytesPerSecond(const LineSettings &settings);
double BitsPerByte(const LineSettings &settings);

// The plan of one controller for --check: its blocks, what each class needs
// and what the line carries, and a warning when the classes need more than
// 90 % of it. True when it fits.
bool PrintPollPlan(const ControllerConfig &controller);

} // namespace hg

#endif // HUXGATE_CORE_PLAN_H
