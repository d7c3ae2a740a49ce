// The gateway's Modbus side without sockets: what each request means for
// the configured maps, the cache of marker bytes the poll cycles fill, and
// the driver writes a write request becomes. The network layer hands in a
// request's PDU and gets back a decision; the controller threads store
// their poll results and confirmed writes here.
#ifndef HUXGATE_GATEWAY_H
#define HUXGATE_GATEWAY_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "hostapp/huxgate/config.h"

namespace hg {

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

// One marker range read in one block transfer.
struct PollBlock {
    uint32_t offset = 0; // marker byte offset
    uint32_t bytes = 0;  // 1..64
};

// Marker bytes of one controller read as blocks of at most 64 bytes: adjacent
// and nearby mapped bytes share a block when reading the gap costs less than
// a transfer of its own.
std::vector<PollBlock> PlanPollBlocks(const std::vector<MapEntry> &maps);
// Bytes a block read costs on the line: the request and the reply.
inline uint32_t WireBytes(const PollBlock &b) {
    return 8 + b.bytes + 5;
}

// One driver write: a block of marker bytes (area B) or words (area W) from
// `offset`, or one bit (a single write of a bit gate).
struct WriteOp {
    char area = 'B';
    uint32_t offset = 0;        // marker byte offset
    int bit = -1;               // a bit write: 0..7
    std::vector<uint8_t> bytes; // block: the data as on the line; bit: one byte, 0 or 1
    std::string Gate() const { return GateText(area, offset, bit); }
    int32_t Count() const { return static_cast<int32_t>(area == 'W' ? bytes.size() / 2 : bytes.size()); }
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

class Gateway {
  public:
    Gateway(const Config &config);

    const Config &GetConfig() const { return config_; }
    const std::vector<PollBlock> &Blocks(int controller) const { return controllers_[controller].blocks; }

    // What to answer to a request PDU (function code first) for `unit` at
    // time `nowMs` (a monotonic clock).
    Decision Handle(uint8_t unit, const uint8_t *pdu, size_t length, int64_t nowMs) const;

    // A block read of the poll cycle came back good.
    void StoreBlock(int controller, size_t block, const uint8_t *data, int64_t nowMs);
    // The controller confirmed a write: the cache takes the values.
    void StoreWrite(int controller, const WriteOp &op);
    // Age of the oldest block of a controller, ms; -1 when one was never read.
    int64_t OldestAge(int controller, int64_t nowMs) const;

    // The controller that serves `unit`, or -1: each controller its unit id;
    // with one controller also 0 and 255.
    int ControllerOf(uint8_t unit) const;

  private:
    struct Element {
        bool mapped = false;
        char area = 'B';
        uint32_t offset = 0; // marker byte
        int bit = -1;        // bit tables
    };
    struct Controller {
        std::vector<PollBlock> blocks;
        std::vector<int64_t> goodMs;  // per block; INT64_MIN never
        std::vector<uint8_t> bytes;   // marker bytes 0..LastByte
        std::vector<int32_t> blockOf; // per marker byte: its block, -1 unmapped
        int maxAgeMs = 0;
    };

    bool Lookup(int controller, Table table, uint32_t address, Element *element) const;
    bool Fresh(const Controller &c, uint32_t offset, int64_t nowMs) const;
    // A request that passed every check: the read or the writes it makes.
    Decision Perform(Table table, const Decision &d, const uint8_t *pdu, int64_t nowMs) const;
    Decision Read(int controller, Table table, Decision d, int64_t nowMs) const;
    Decision WriteRegisters(int controller, Decision d, const uint8_t *data) const;
    Decision WriteCoils(int controller, Decision d, const uint8_t *bits) const;

    Config config_;
    std::vector<Controller> controllers_;
    // Per controller and table: map entries sorted by address.
    std::vector<std::vector<MapEntry>> tables_[4];
    mutable std::mutex mu_;
};

} // namespace hg

#endif // HUXGATE_GATEWAY_H
