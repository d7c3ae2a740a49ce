// The serial module on platform handles: the operations of serial.h for a
// HANDLE, and how a port value and a handle stand for each other. For the
// module itself and for tests that drive it below the port values.
#ifndef HUX_SERIAL_DEVICE_H
#define HUX_SERIAL_DEVICE_H

#include <cstdint>

#include "driver/serial/serial.h"
#include "driver/serial/winapi.h"

namespace hux {

// The contracts of serial.h; SerialOpen stores INVALID_HANDLE_VALUE in
// *handle whenever it does not return SERIAL_OK.
int32_t SerialOpen(const char *name, const LineSettings *settings, uint16_t flags, HANDLE *handle);
int32_t SerialClose(HANDLE handle);
int32_t SerialSetReadTimeout(HANDLE handle, int32_t units);
int32_t SerialPurge(HANDLE handle);
int32_t SerialWrite(HANDLE handle, const uint8_t *bytes, int32_t count, int32_t *written);
int32_t SerialRead(HANDLE handle, uint8_t *buffer, int32_t count, int32_t *received);

// ComContext.port holds a handle as a 32-bit value; 0 means no port.
inline uint32_t PortFromHandle(HANDLE handle) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
}
inline HANDLE HandleFromPort(uint32_t port) {
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(port));
}

} // namespace hux

#endif // HUX_SERIAL_DEVICE_H
