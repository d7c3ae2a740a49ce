// Why a port could not be opened, in a user's words. The driver only says
// that it could not; after it refused, the host may look at the device
// itself (the driver's own log lines stay as they are).
#ifndef HUXCLIENT_PORT_H
#define HUXCLIENT_PORT_H

#include <string>

namespace hc {

// The device a driver port name stands for: "ttyUSB0" is /dev/ttyUSB0,
// "COM1" /dev/ttyS0, a path itself; on Windows the name as it is.
std::string DevicePath(const std::string &port);
// "no such device /dev/ttyUSB0", "permission denied on /dev/ttyS0 (the user
// is not in the dialout group)", "/dev/ttyUSB0 is busy (another program has
// it open)"; empty when nothing is found wrong with it.
std::string PortProblem(const std::string &port);

} // namespace hc

#endif // HUXCLIENT_PORT_H
