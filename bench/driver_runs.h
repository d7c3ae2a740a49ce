// Transactions through the client library: set up a connection and a gate,
// and run one scenario many times, timing each call.
#ifndef HUX_BENCH_DRIVER_RUNS_H
#define HUX_BENCH_DRIVER_RUNS_H

#include <cstdint>
#include <string>

#include "bench/scenarios.h"
#include "bench/stats.h"
#include "driver/abi/huxdrvr.h"
#include "hostapp/client/gate.h"
#include "hostapp/client/session.h"

namespace bench {

// One connection and one gate of a scenario, as a host keeps them.
struct DriverSession {
    hc::Session client;
    hc::Gate gate;
    // The block buffer: room for the largest block the driver may use.
    alignas(8) uint8_t values[128] = {};
    const Scenario *scenario = nullptr;
};

// ColdStart through `entry` on the named device (9600 8N1, read timeout in
// 10 ms units). false when the port could not be opened or the marker area
// not read.
bool OpenSession(DriverSession *session, HuxMainFn entry, const char *device, int32_t timeoutUnits,
                 std::string *error);
// Validates the scenario's gate and fills the block buffer.
bool PrepareGate(DriverSession *session, const Scenario &scenario, std::string *error);
// CloseCom.
void CloseSession(DriverSession *session);

// One transaction; i varies the value written. Allocates nothing.
int32_t Transaction(DriverSession *session, int i);

// n transactions after `warmup` unmeasured ones; with timeEach each one is
// timed (latencies), else only the whole loop.
Run RunDriver(DriverSession *session, int n, int warmup, bool timeEach = true);

// Log lines the driver has written since the start (every one during a
// measured run is a retry or a failure).
uint64_t LogLines();

} // namespace bench

#endif // HUX_BENCH_DRIVER_RUNS_H
