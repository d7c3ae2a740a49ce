// SUCOM-B protocol engine: marker area discovery and the read and write
// transactions, as the host's operations reach them. Results are the host's
// codes (0 done, 1 refused, 2 failed); each of the four transfers adds one
// line of its own, "HUXDR> <name>() , ret val is %d" (BlockRead without the
// blank), to a result that is not 0.
#ifndef HUX_SUCOM_ENGINE_H
#define HUX_SUCOM_ENGINE_H

#include <cstdint>

#include "driver/host/huxdrvr.h"

namespace hux {

// Asks the controller where its marker area lies and stores the bounds in
// markerStart and markerEnd. The port must be open. 0 stored; 2 an exchange
// failed (markerStart may already hold the new value, markerEnd does not).
int32_t ReadAddressOffset(ComContext *context);

// Reads the gate's value (a byte, a word or one bit of either) into the
// single-value word. 0 delivered; 1 no port or range outside the marker
// area; 2 discovery failed or six attempts failed.
int32_t SingleRead(ComContext *context, GateTransfer *transfer);

// Reads count elements of the gate into the value buffer from offset 0.
// 0 delivered; 1 no port, a count outside 1 to 64 bytes, or a range outside
// the marker area; 2 discovery failed or six attempts failed.
int32_t BlockRead(ComContext *context, GateTransfer *transfer);

// Writes the single-value word to the gate; a bit by reading its byte or
// word and writing it back with the one bit changed. 0 written and
// confirmed; 1 no port or range outside the marker area; 2 discovery
// failed, the read half of a bit write failed, or six attempts failed.
int32_t SingleWrite(ComContext *context, GateTransfer *transfer);

// Writes count elements from the value buffer to the gate. 0 written and
// confirmed; 1 no port, a count outside 1 to 64 bytes, or a range outside
// the marker area; 2 discovery failed or six attempts failed.
int32_t BlockWrite(ComContext *context, GateTransfer *transfer);

} // namespace hux

#endif // HUX_SUCOM_ENGINE_H
