// Writes as the driver takes them: the elements a front was asked to write,
// merged into as few driver writes as keep every other bit as it is.
#ifndef HUXGATE_CORE_WRITES_H
#define HUXGATE_CORE_WRITES_H

#include <cstdint>
#include <string>
#include <vector>

#include "hostapp/client/gate.h"

namespace hg {

// One driver write: a block of marker bytes (area B) or words (area W) from
// `offset`, or one bit (a single write of a bit gate).
struct WriteOp {
    char area = 'B';
    uint32_t offset = 0;        // marker byte offset
    int bit = -1;               // a bit write: 0..7
    std::vector<uint8_t> bytes; // block: the data as on the line; bit: one byte, 0 or 1
    std::string Gate() const { return hc::GateText(area, offset, bit); }
    int32_t Count() const { return static_cast<int32_t>(area == 'W' ? bytes.size() / 2 : bytes.size()); }
};

// One element to write: a marker word (area W, 0..65535), byte (area B,
// 0..255) or bit (bit 0..7, value 0 or 1).
struct ElementWrite {
    char area = 'B';
    uint32_t byte = 0;
    int bit = -1;
    uint16_t value = 0;
};

// Elements in order become driver writes in the same order: consecutive
// words or bytes on consecutive marker bytes of one area become block writes
// of at most 64 bytes (values low byte first, as the controller keeps them);
// eight bits from bit 0 that make up one whole marker byte are written as
// that byte (and consecutive whole bytes as one block); any other bit is a
// bit write of its own, which the driver does as read, change, write back.
std::vector<WriteOp> MergeWrites(const std::vector<ElementWrite> &elements);

} // namespace hg

#endif // HUXGATE_CORE_WRITES_H
