// Connection management: the lifecycle operations on a connection's
// context, opening a port, and the helpers they share.
#ifndef HUX_LINK_LINK_H
#define HUX_LINK_LINK_H

#include <cstddef>
#include <cstdint>

#include "driver/abi/huxdrvr.h"

namespace hux {

// Line-control flags of a cold start's open: DTR and RTS on.
constexpr uint16_t kColdStartFlags = HUX_FLAGS_DTR_RTS;

// What a lifecycle operation came to. The numbers are the ones its log
// lines print for each outcome.
enum class LinkResult {
    kDone = 0,
    kNoDevice = 1,   // the device a cold start names cannot be opened
    kPortFailed = 2, // the port cannot be closed, reopened, or opened after a change
};

// The lifecycle operations; each logs its outcome.

// Takes the context as new, opens the port of start (unless disabled or a
// null device) and runs discovery. kNoDevice when the port cannot be opened;
// a failed discovery is logged and leaves the marker area unknown.
LinkResult ColdStart(ComContext *context, const StartParams *start);
// Drains the port's waiting input. Always kDone.
LinkResult WarmStart(ComContext *context);
// Closes the port, if one is open. kPortFailed when it cannot be closed.
LinkResult CloseCom(ComContext *context);
// Closes the port as the driver ends (the caller marks it ended). CloseCom's result.
LinkResult EndHux(ComContext *context);
// Opens the port of portParams again. kPortFailed when it cannot be opened.
LinkResult ReOpenCom(ComContext *context);
// Takes a new timeout, device and line settings and opens that device.
// kPortFailed when it cannot be opened.
LinkResult ChangeHuxParams(ComContext *context, const ChangeParams *change);

// Opens the device of params through the serial module and logs the outcome.
// Returns the handle as ComContext.port holds it, or 0 when the device cannot
// be opened (also when its name has no terminator within its 12 bytes).
uint32_t OpenCom(const PortParams *params);

// Whether a 12-byte name field holds exactly "NULLDEV" or "NUL".
bool IsNullDevice(const char *name);

// Whether a 12-byte name field holds its terminator.
bool NameTerminated(const char *name);

// Copies a name field up to and including its terminator, never more than
// its 12 bytes.
void CopyName(char *to, const char *from);

// Writes the compiler's build date ("Jul  3 1997", the day padded with a
// space) as month, day of the month and year ("Jul 3 1997") into out.
void FormatBuildDate(const char *compilerDate, char *out, size_t size);

} // namespace hux

#endif // HUX_LINK_LINK_H
