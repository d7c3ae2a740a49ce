// Serial port module: open and configure a device, close it, set its read
// timeout, drain its input, write and read bytes. Logs nothing, keeps no
// state; the caller holds the port and the device holds its configuration.
//
// The driver's layers name an open device by its port value, the 32-bit
// number ComContext.port keeps (0: no port); only this module knows what
// platform handle stands behind it (device.h).
#ifndef HUX_SERIAL_SERIAL_H
#define HUX_SERIAL_SERIAL_H

#include <cstdint>

#include "driver/abi/huxdrvr.h"

namespace hux {

// What an operation of the module came to. Each operation produces only the
// outcomes its contract below names.
enum SerialResult : int32_t {
    SERIAL_OK = 0,
    SERIAL_OPEN_FAILED = 1,  // the device cannot be opened, or its timeouts cannot be set
    SERIAL_SHORT_WRITE = 2,  // fewer bytes were written than asked for
    SERIAL_GET_STATE = 4,    // the device's control block cannot be read
    SERIAL_SET_STATE = 5,    // the device's control block cannot be set
    SERIAL_IO_FAILED = 7,    // a close, write or read failed, or a read returned no bytes
    SERIAL_DRAIN_FAILED = 8, // the last read of a drain failed
};

// Opens the device name (a NUL-terminated text such as COM1) for exclusive,
// synchronous use and stores its port in *port. flags 0 leaves the line as
// the device has it (but a device whose reads would wait without bound gets
// a total read timeout of one second); any other flags word configures rate,
// data bits, parity and stop bits from settings, the DTR, RTS and
// output-flow groups from flags, a total read timeout of one second and no
// write timeout. SERIAL_OK with *port open; SERIAL_OPEN_FAILED,
// SERIAL_GET_STATE or SERIAL_SET_STATE with nothing left open and *port 0.
int32_t SerialOpen(const char *name, const LineSettings *settings, uint16_t flags, uint32_t *port);

// Closes the port. SERIAL_OK, or SERIAL_IO_FAILED when the platform refuses
// (the port is then still the caller's).
int32_t SerialClose(uint32_t port);

// Sets the total read timeout to units x 10 ms and returns the previous one
// in 10 ms units (rounded down), or 0 when the timeouts cannot be read or
// written. units of 0 or below would let a read wait without bound: the
// timeout in force stays, and the current one is returned.
int32_t SerialSetReadTimeout(uint32_t port, int32_t units);

// Discards the input waiting on the port. With nothing waiting this is one
// status query; otherwise it reads with a 50 ms timeout until a read comes
// back less than full (at most 64 KiB), then sets the previous timeout
// again. SERIAL_OK, or SERIAL_DRAIN_FAILED when the last read failed.
int32_t SerialPurge(uint32_t port);

// Writes count bytes in one platform write, with no time limit. SERIAL_OK
// when all were written; SERIAL_SHORT_WRITE when fewer were (*written tells
// how many); SERIAL_IO_FAILED when the write failed or count is negative
// (*written untouched). written may be null.
int32_t SerialWrite(uint32_t port, const uint8_t *bytes, int32_t count, int32_t *written);

// Reads count bytes into buffer, each platform read waiting at most the
// total read timeout in force, so a reply that comes in pieces is put
// together. SERIAL_OK when all came; SERIAL_IO_FAILED when a read failed or
// returned nothing. *received (may be null) always tells how many arrived.
int32_t SerialRead(uint32_t port, uint8_t *buffer, int32_t count, int32_t *received);

} // namespace hux

#endif // HUX_SERIAL_SERIAL_H
