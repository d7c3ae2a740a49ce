// What the three parts of the termios layer share: the state of an open
// handle, and the terminal attributes calls.
//
//   linux_handles.cpp  handles and the state each one owns: open, close, timeouts
//   linux_line.cpp     device names, rates and line settings: the control block
//   linux_io.cpp       reading, writing and the input count, with their deadlines
//
// Only the kernel's own termios2 interface is used (no <termios.h>, whose
// struct termios clashes with it); it carries any rate the kernel accepts.
#ifndef HUX_SERIAL_LINUX_PORT_H
#define HUX_SERIAL_LINUX_PORT_H

#include <asm/termbits.h>

#include "driver/serial/winapi.h"

namespace huxlinux {

// What the layer keeps for one open handle, from CreateFileA to CloseHandle.
// Like a Windows serial handle's, the timeouts belong to the handle: nothing
// another program does to the terminal reaches them, and a new handle starts
// with none (all zero).
struct PortState {
    COMMTIMEOUTS timeouts;
    bool terminal; // the descriptor is a terminal: it has line settings and timeouts
};

// The descriptor and state behind a handle; false (errno EBADF) for a handle
// that is not open. The state is the caller's until the handle is closed;
// one handle is used by one thread at a time, different handles by any.
bool Port(HANDLE handle, int *fd, PortState **state);

bool GetTermios(int fd, termios2 *tio);
bool SetTermios(int fd, const termios2 *tio);

// Raw mode as a Windows serial device always is. With line, also the modem's
// carrier ignored and the receiver on. Returns true when anything changed.
bool MakeRaw(termios2 *tio, bool line);

// Puts a terminal back into raw mode if anyone changed it (on a
// pseudo-terminal the other end's settings calls act on this end). Returns
// true when it had to.
bool RestoreRaw(int fd);

} // namespace huxlinux

#endif // HUX_SERIAL_LINUX_PORT_H
