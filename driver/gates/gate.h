// What a decoded gate address means: its marker area and how many bytes its
// elements take. The one home of the area letters and the block limit.
#ifndef HUX_GATES_GATE_H
#define HUX_GATES_GATE_H

#include <cstdint>

#include "driver/abi/huxdrvr.h"

namespace hux {

// GateAddr.area: a gate of marker bytes or of marker words.
constexpr int32_t kAreaByte = 'B';
constexpr int32_t kAreaWord = 'W';

// Bytes that a number of elements of the area take on the line.
constexpr int64_t AreaBytes(int32_t area, int64_t elements) {
    return area == kAreaWord ? elements * 2 : elements;
}

// The most elements a block of the area may have: 64 bytes (32 words), all
// that one frame carries.
constexpr int32_t BlockLimit(int32_t area) {
    return static_cast<int32_t>(HUX_MAX_BLOCK_BYTES / AreaBytes(area, 1));
}

} // namespace hux

#endif // HUX_GATES_GATE_H
