// Gate address parser: MBnnnnn, MWnnnnn, MBnnnnn.b, MWnnnnn.b.
#ifndef HUX_GATES_PARSE_H
#define HUX_GATES_PARSE_H

#include <cstdint>

#include "driver/abi/huxdrvr.h"

namespace hux {

// What the parser made of a gate.
enum class ParseResult {
    kAccepted, // decoded into gateAddr (and, for a single or block gate, fit for it)
    kRejected, // an address text, gate type or block size not accepted (logged)
};

// Decodes def->address into def->gateAddr.
ParseResult Parse(GateDef *def);

// A gate of single values: the address decodes and the gate type fits it
// (a byte or word for an analog type, a bit for the digital one).
ParseResult SingleParse(GateDef *def);

// A block gate: the address decodes to a byte or word, not a bit, and the
// block size keeps to 64 bytes.
ParseResult BlockParse(GateDef *def);

} // namespace hux

#endif // HUX_GATES_PARSE_H
