// libhux_client_loop.so: the C++ side of python/bench/binding_reads.py,
// loaded into the same Python process with ctypes, so that both sides run
// under the same process on the same line. Single reads through the client
// library as a C++ host makes them.
//
// It links a copy of the client library of its own, whose session takes
// the driver's log lines for the process once loaded: the bench reads
// without log lines, a script that loads it loses the binding's.
#include <chrono>
#include <string>

#include "hostapp/client/session.h"

// `count` single reads of `gate` on `port` (cold start, 20 reads to warm up,
// then the timed reads, then CloseCom). The seconds the timed reads took;
// below 0 when something failed: -1 the driver, -2 the gate, -3 the port, -4
// a read.
extern "C" __attribute__((visibility("default"))) double hux_client_reads(const char *port, const char *gate,
                                                                           long count) {
    static hc::Session session;
    std::string error;
    if (session.Entry() == nullptr && !session.Load(hc::ModuleDriverPath(), &error)) {
        return -1;
    }
    hc::Gate g{gate, {}};
    if (session.ParseSingle(g) != HUX_OK) {
        return -2;
    }
    if (session.ColdStart(port, 100, LineSettings{9600, 8, 0, 0}) != HUX_OK) {
        return -3;
    }
    uint16_t value = 0;
    bool ok = true;
    for (int i = 0; i < 20 && ok; ++i) {
        ok = session.SingleRead(g, 0, &value) == HUX_OK;
    }
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count && ok; ++i) {
        ok = session.SingleRead(g, 0, &value) == HUX_OK;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    session.CloseCom();
    session.TakeLog();
    return ok ? took.count() : -4;
}
