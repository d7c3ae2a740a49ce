// Gate address parser: MBnnnnn, MWnnnnn, MBnnnnn.b, MWnnnnn.b.
#ifndef HUX_GATES_PARSE_H
#define HUX_GATES_PARSE_H

#include <cstdint>

#include "driver/host/huxdrvr.h"

namespace hux {

// Decodes def->address into def->gateAddr: 0 decoded, 1 refused (logged).
int32_t Parse(GateDef *def);

// A gate of single values: the address decodes and the gate type fits it
// (a byte or word for an analog type, a bit for the digital one). 0 or 1.
int32_t SingleParse(GateDef *def);

// A block gate: the address decodes to a byte or word, not a bit, and the
// block size keeps to 64 bytes. 0 or 1.
int32_t BlockParse(GateDef *def);

} // namespace hux

#endif // HUX_GATES_PARSE_H
