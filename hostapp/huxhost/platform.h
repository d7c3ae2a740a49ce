// The few things huxhost does differently on Windows and Linux besides
// loading the driver (the client library's): sleeping, the clock, terminals.
#ifndef HUXHOST_PLATFORM_H
#define HUXHOST_PLATFORM_H

#include <cstdio>
#include <string>

namespace hh {

void SleepMs(int ms);
double NowMs(); // a monotonic clock
bool IsTerminal(FILE *file);

} // namespace hh

#endif // HUXHOST_PLATFORM_H
