/*
 * Drives one benchmark scenario through a client session. OpenSession cold-starts the connection,
 * PrepareGate parses the scenario's gate and seeds the block buffer, RunDriver repeats Transaction
 * under timing, and CloseSession closes the port. The DriverSession carries the client, the parsed
 * gate, the buffer and a pointer to the scenario between these calls. PrepareGate must therefore
 * succeed before any Transaction, and the Scenario must outlive the runs.
 */
#include "bench/driver_runs.h"

#include <cstdio>

#include "bench/alloc_count.h"

namespace bench {

namespace {

std::string LastLine() {
    return hc::LastDriverLine();
}

} // namespace

uint64_t LogLines() {
    return hc::DriverLinesSeen();
}

bool OpenSession(DriverSession *session, HuxMainFn entry, const char *device, int32_t timeoutUnits,
                 std::string *error) {
    session->client.Use(entry);
    // Lines are counted, not kept: keeping them as strings would allocate
    // in the measured loops.
    session->client.SetLive(nullptr, false);
    // Clearing the context first leaves port and markerEnd at zero unless ColdStart fills them.
    // That lets the checks below catch a start that reports HUX_OK but opened nothing.
    session->client.Context() = ComContext{};
    const int32_t result = session->client.ColdStart(device, timeoutUnits, LineSettings{9600, 8, 0, 0});
    const ComContext &context = session->client.Context();
    if (result != HUX_OK || context.port == 0) {
        *error =
            "ColdStart on " + std::string(device) + " returned " + std::to_string(result) + ": " + LastLine();
        return false;
    }
    if (context.markerEnd == 0) {
        *error = "ColdStart on " + std::string(device) + " did not read the marker area: " + LastLine();
        return false;
    }
    return true;
}

bool PrepareGate(DriverSession *session, const Scenario &scenario, std::string *error) {
    // Block operations are parsed with the element count; single ones with the scenario's gate
    // type.
    const bool block = scenario.op == HUX_OP_BLOCK_READ || scenario.op == HUX_OP_BLOCK_WRITE;
    session->gate = hc::Gate{};
    session->gate.text = scenario.address;
    const int32_t result = block ? session->client.ParseBlock(session->gate, scenario.count)
                                 : session->client.ParseSingle(session->gate, scenario.gateType);
    if (result != HUX_OK) {
        *error = std::string("the driver refused the gate ") + scenario.address + ": " + LastLine();
        return false;
    }
    // Only a pointer is kept, so the Scenario must stay alive for every later Transaction.
    session->scenario = &scenario;
    // Fills all 128 bytes with 1, 4, 7, and so on. The cast wraps past 255: i = 85 gives 256,
    // stored as 0.
    for (size_t i = 0; i < sizeof session->values; ++i) {
        session->values[i] = static_cast<uint8_t>(i * 3 + 1);
    }
    return true;
}

void CloseSession(DriverSession *session) {
    // Skipping when no entry was set or no port opened makes CloseSession harmless after a failed
    // or never-called OpenSession.
    if (session->client.Entry() == nullptr || session->client.Context().port == 0) {
        return;
    }
    session->client.CloseCom();
}

int32_t Transaction(DriverSession *session, int i) {
    const Scenario &s = *session->scenario;
    hc::Session &client = session->client;
    switch (s.op) {
    case HUX_OP_SINGLE_READ: {
        uint16_t value = 0;
        return client.SingleRead(session->gate, 0, &value);
    }
    case HUX_OP_SINGLE_WRITE:
        // A word write sends a changing value; a bit write sets and clears.
        return client.SingleWrite(session->gate, session->gate.IsBit() ? static_cast<uint16_t>(i & 1)
                                                                       : static_cast<uint16_t>(0x1234 + i));
    case HUX_OP_BLOCK_READ:
        return client.BlockRead(session->gate, s.count, session->values);
    case HUX_OP_BLOCK_WRITE:
        // Changing the first byte makes each block write carry data different from the previous
        // one.
        session->values[0] = static_cast<uint8_t>(i);
        return client.BlockWrite(session->gate, s.count, session->values);
    default:
        // The scenario table holds reads and writes only.
        return HUX_FAILED;
    }
}

Run RunDriver(DriverSession *session, int n, int warmup, bool timeEach) {
    for (int i = 0; i < warmup; ++i) {
        Transaction(session, i);
    }
    Run run;
    if (timeEach) {
        // Reserving before the allocation count is read keeps vector growth out of
        // run.allocations.
        run.Reserve(static_cast<size_t>(n));
    }
    // The counters start after the warm-up. When timeEach is set, wallNs therefore includes the
    // per-call clock reads.
    const uint64_t allocs = ThreadAllocations();
    const int64_t cpu = ThreadCpuNs();
    const int64_t start = NowNs();
    if (timeEach) {
        for (int i = 0; i < n; ++i) {
            const int64_t t0 = NowNs();
            const int32_t result = Transaction(session, i);
            run.latencyNs.push_back(NowNs() - t0);
            run.failures += result != HUX_OK ? 1 : 0;
        }
    } else {
        for (int i = 0; i < n; ++i) {
            run.failures += Transaction(session, i) != HUX_OK ? 1 : 0;
        }
    }
    // Every one of the n calls counts as a transaction; failures separately counts those not
    // returning HUX_OK.
    run.transactions = n;
    run.wallNs = NowNs() - start;
    run.cpuNs = ThreadCpuNs() - cpu;
    run.allocations = ThreadAllocations() - allocs;
    return run;
}

} // namespace bench
