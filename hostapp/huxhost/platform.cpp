/*
 * Wraps terminal detection, millisecond sleeps and a monotonic millisecond clock, choosing the
 * Windows or POSIX calls at compile time.
 */
#include "hostapp/huxhost/platform.h"

#include <chrono>
#include <thread>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace hh {

#if defined(_WIN32)

bool IsTerminal(FILE *file) {
    return _isatty(_fileno(file)) != 0;
}

#else

bool IsTerminal(FILE *file) {
    return isatty(fileno(file)) != 0;
}

#endif

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

double NowMs() {
    // The steady clock's epoch is unspecified, so only differences between two readings are
    // meaningful.
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace hh
