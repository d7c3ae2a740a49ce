/*
 * Builds the poll plan and reports on it. PlanPolls groups the ranges by their effective interval
 * and coalesces each group's byte spans with PlanPollBlocks. It then stamps each block with its
 * class index, while the class lists those blocks' indexes and sums their wire bytes.
 * PrintPollPlan prints the plan and compares the classes' combined bytes per second with what the
 * line's settings carry.
 */
#include "hostapp/huxgate/core/plan.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

#include "hostapp/client/gate.h"

namespace hg {

namespace {

// A block transfer costs its request and the reply's header and check byte
// besides the data: a gap up to that long is cheaper to read than to skip.
constexpr uint32_t kTransferOverhead = 8 + 5;
constexpr uint32_t kMaxBlock = HUX_MAX_BLOCK_BYTES;

} // namespace

// Spans are sorted by first byte, and each one either extends the last block or starts new blocks.
// For example, ranges [0,9] and [20,29] first give block {0,10}. The gap from 10 to 20 is 10
// bytes, which is within 13, so that block grows to {0,30}.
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
            // Clamping from up to end also keeps the unsigned from - end below from wrapping.
            if (from < end) {
                from = end; // already read
            }
            // A span lying wholly inside bytes already read adds nothing.
            if (from > last) {
                continue;
            }
            if (from - end <= kTransferOverhead && b.bytes < kMaxBlock) {
                // Run on through the gap, as far as the block may grow.
                const uint32_t grow = std::min(last + 1, b.offset + kMaxBlock);
                // When the block would have to pass 64 bytes to reach from, grow does not exceed
                // from, and new blocks start at from instead.
                if (grow > from) {
                    b.bytes = grow - b.offset;
                    from = grow;
                }
            }
        }
        // Whatever remains is cut into blocks of at most 64 bytes: 150 bytes give blocks of 64, 64
        // and 22.
        while (from <= last) {
            const uint32_t n = std::min(last - from + 1, kMaxBlock);
            blocks.push_back({from, n});
            from += n;
        }
    }
    return blocks;
}

std::string PollClass::Name() const {
    if (intervalMs % 1000 == 0) {
        return std::to_string(intervalMs / 1000) + "s";
    }
    return std::to_string(intervalMs) + "ms";
}

PollPlan PlanPolls(const ControllerConfig &controller) {
    std::map<int, std::vector<ServedRange>> byInterval;
    for (const ServedRange &r : controller.ranges) {
        // A range without a positive interval of its own takes the controller's. The map orders
        // intervals ascending, so the classes come fastest first.
        byInterval[r.pollMs > 0 ? r.pollMs : controller.pollMs].push_back(r);
    }
    PollPlan plan;
    for (const auto &[interval, members] : byInterval) {
        PollClass c;
        c.intervalMs = interval;
        for (PollBlock b : PlanPollBlocks(members)) {
            // The class index is the number of classes already added to the plan.
            b.pollClass = static_cast<int>(plan.classes.size());
            c.blocks.push_back(plan.blocks.size());
            c.wireBytes += WireBytes(b);
            plan.blocks.push_back(b);
        }
        plan.classes.push_back(std::move(c));
    }
    return plan;
}

double BitsPerByte(const LineSettings &settings) {
    const double stop = settings.stopBits == 0 ? 1 : settings.stopBits == 1 ? 1.5 : 2;
    // Stop-bit code 0 counts as 1 bit, code 1 as 1.5, any other as 2. With 8 data bits, no parity
    // and code 0, a byte takes 10 bits, so 9600 baud carries 960 bytes/s.
    return 1 + (settings.dataBits & 0xFF) + ((settings.parity & 0xFF) != 0 ? 1 : 0) + stop;
}

double LineBytesPerSecond(const LineSettings &settings) {
    return settings.baud / BitsPerByte(settings);
}

bool PrintPollPlan(const ControllerConfig &controller) {
    const PollPlan plan = PlanPolls(controller);
    const bool several = plan.classes.size() > 1;
    for (const PollBlock &b : plan.blocks) {
        std::printf("  poll block %s, %u bytes%s\n", hc::GateText('B', b.offset).c_str(), b.bytes,
                    several ? (", every " + plan.classes[static_cast<size_t>(b.pollClass)].Name()).c_str() : "");
    }
    double need = 0;
    for (const PollClass &c : plan.classes) {
        if (!several) {
            std::printf("  poll cycle: %zu block reads, %u bytes on the line\n", c.blocks.size(), c.wireBytes);
        }
        std::printf("  poll class %s: %zu block reads, %u bytes on the line every %d ms: %.0f bytes/s\n",
                    c.Name().c_str(), c.blocks.size(), c.wireBytes, c.intervalMs, c.BytesPerSecond());
        need += c.BytesPerSecond();
    }
    const double capacity = LineBytesPerSecond(controller.settings);
    // A zero capacity gives a share of 0, so that line prints no warning and counts as fitting.
    const double share = capacity > 0 ? need / capacity : 0;
    std::printf("  line: %u baud, %g bits a byte: %.0f bytes/s; the poll needs %.0f bytes/s, %.0f %%\n",
                controller.settings.baud, BitsPerByte(controller.settings), capacity, need, share * 100);
    if (share > 0.9) {
        std::printf("  warning: %s: the poll needs %.0f %% of the line: its intervals cannot all be kept\n",
                    controller.name.c_str(), share * 100);
        return false;
    }
    return true;
}

} // namespace hg
