// SUCOM-B protocol engine: marker area discovery and the read and write
// transactions, as the host's operations reach them. Each of the four
// transfers adds one line of its own to a result other than kDone, quoting
// the code the host receives for it: "HUXDR> <name>() , ret val is %d"
// (BlockRead without the blank).
#ifndef HUX_SUCOM_ENGINE_H
#define HUX_SUCOM_ENGINE_H

#include <cstdint>

#include "driver/abi/huxdrvr.h"

namespace hux {

// What a discovery or a transfer came to. The numbers are the ones the
// transfers' log lines print for each outcome.
enum class EngineResult {
    kDone = 0,    // stored, delivered, or written and confirmed
    kRefused = 1, // a request no attempt could change; none was made
    kFailed = 2,  // the exchanges did not get through (discovery, six attempts, a bit write's read half)
};

// Asks the controller where its marker area lies and stores the bounds in
// markerStart and markerEnd. The port must be open. kDone stored; kFailed
// an exchange failed (markerStart may already hold the new value, markerEnd
// does not).
EngineResult ReadAddressOffset(ComContext *context);

// Reads the gate's value (a byte, a word or one bit of either) into the
// single-value word. kDone delivered; kRefused no port or range outside the
// marker area; kFailed discovery failed or six attempts failed.
EngineResult SingleRead(ComContext *context, GateTransfer *transfer);

// Reads count elements of the gate into the value buffer from offset 0.
// kDone delivered; kRefused no port, a count outside 1 to 64 bytes, or a
// range outside the marker area; kFailed discovery failed or six attempts
// failed.
EngineResult BlockRead(ComContext *context, GateTransfer *transfer);

// Writes the single-value word to the gate; a bit by reading its byte or
// word and writing it back with the one bit changed. kDone written and
// confirmed; kRefused no port or range outside the marker area; kFailed
// discovery failed, the read half of a bit write failed, or six attempts
// failed.
EngineResult SingleWrite(ComContext *context, GateTransfer *transfer);

// Writes count elements from the value buffer to the gate. kDone written
// and confirmed; kRefused no port, a count outside 1 to 64 bytes, or a range
// outside the marker area; kFailed discovery failed or six attempts failed.
EngineResult BlockWrite(ComContext *context, GateTransfer *transfer);

} // namespace hux

#endif // HUX_SUCOM_ENGINE_H
