// What each Modbus request means for the configured maps: the four tables
// of every controller, the checks of a request, its read answered from the
// core's marker caches, or the driver writes it makes. No sockets here: the
// server hands in a request's PDU and gets back a decision.
#ifndef HUXGATE_MODBUS_TABLES_H
#define HUXGATE_MODBUS_TABLES_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "hostapp/huxgate/core/cache.h"
#include "hostapp/huxgate/core/config.h"
#include "hostapp/huxgate/core/writes.h"
#include "hostapp/huxgate/modbus/modbus_config.h"

namespace hg::modbus {

// Modbus exception codes the gateway answers with.
enum Exception : uint8_t {
    kIllegalFunction = 0x01,
    kIllegalAddress = 0x02,
    kIllegalValue = 0x03,
    kDeviceFailure = 0x04,
    kServerBusy = 0x06,
    kPathUnavailable = 0x0A,
    kTargetFailed = 0x0B,
};

struct Decision {
    enum Kind { kException, kRead, kWrite };
    Kind kind = kException;
    uint8_t exception = kIllegalFunction;
    uint8_t function = 0;
    uint16_t address = 0;
    uint16_t count = 0;
    int controller = -1;
    // Reads: the values, one per address (bits as 0 or 1).
    std::vector<uint16_t> values;
    // Writes: the driver writes, in order.
    std::vector<WriteOp> writes;
};

class Tables {
  public:
    // `caches`: each controller's marker cache, in the configuration's order.
    Tables(const Config &config, const Settings &settings, std::vector<const MarkerCache *> caches);

    // What to answer to a request PDU (function code first) for `unit` at
    // time `nowMs` (a monotonic clock). The PDU is exactly what its frame
    // holds: counts that disagree with its length are refused.
    Decision Handle(uint8_t unit, const uint8_t *pdu, size_t length, int64_t nowMs) const;

    // The controller that serves `unit`, or -1: each controller its unit id;
    // with one controller also 0 and 255.
    int ControllerOf(uint8_t unit) const;

  private:
    bool Lookup(int controller, Table table, uint32_t address, Element *element) const;
    // A request that passed every check: the read or the writes it makes.
    Decision Perform(Table table, const Decision &d, const uint8_t *pdu, int64_t nowMs) const;
    Decision Read(int controller, Table table, Decision d, int64_t nowMs) const;
    Decision WriteRegisters(int controller, Decision d, const uint8_t *data) const;
    Decision WriteCoils(int controller, Decision d, const uint8_t *bits) const;

    struct Map {
        uint32_t address = 0;
        uint32_t count = 0;
        ServedRange range;
    };
    const Config &config_;
    const Settings &settings_;
    std::vector<const MarkerCache *> caches_;
    // Per controller and table: maps sorted by address.
    std::vector<std::vector<Map>> tables_[4];
};

} // namespace hg::modbus

#endif // HUXGATE_MODBUS_TABLES_H
