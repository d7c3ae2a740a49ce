/*
 * Serves Modbus requests from a cache of marker bytes. PlanPollBlocks groups the mapped byte
 * ranges into poll blocks. The constructor builds, for each controller, the byte cache, a
 * byte-to-block index, per-block read times and per-table maps sorted by address. Handle checks
 * the function, unit, read-only setting, length, count, address range and that every address is
 * mapped, and only then does Perform dispatch. Read serves values from the cache under mu_ once
 * they pass the freshness check; WriteRegisters and WriteCoils only build WriteOps. StoreBlock and
 * StoreWrite fill the cache under the same mutex, and OldestAge reports how stale a controller's
 * blocks are.
 */
#include "hostapp/huxgate/gateway.h"

#include <algorithm>
#include <climits>

namespace hg {

namespace {

// A block transfer costs its request and the reply's header and check byte
// besides the data: a gap up to that long is cheaper to read than to skip.
constexpr uint32_t kTransferOverhead = 8 + 5;
// Planned poll blocks use the same size limit as driver block writes.
constexpr uint32_t kMaxBlock = HUX_MAX_BLOCK_BYTES;

// Modbus limits on the quantity of one request.
constexpr uint32_t kMaxReadBits = 2000;
constexpr uint32_t kMaxReadRegisters = 125;
constexpr uint32_t kMaxWriteBits = 1968;
constexpr uint32_t kMaxWriteRegisters = 123;

// Modbus fields are big-endian: bytes 0x01 0x2C give 300.
uint16_t Be16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Function, address, count and controller stay as already filled in, so the exception can echo
// them. Values and writes are cleared, so an exception never carries part of a read or of a write.
Decision Fail(Decision d, uint8_t code) {
    d.kind = Decision::kException;
    d.exception = code;
    d.values.clear();
    d.writes.clear();
    return d;
}

} // namespace

// Ranges are taken in order of first byte. Each range is clipped against what the last block
// already covers. A gap of at most kTransferOverhead bytes is bridged by growing the last block,
// but never past kMaxBlock. Whatever remains is cut into new blocks. Example: last block at offset
// 0 with 4 bytes, next range [10,12]: the gap is 6, at most 13, so grow = min(13, 64) = 13. The
// block becomes 13 bytes and no new block is needed.
std::vector<PollBlock> PlanPollBlocks(const std::vector<MapEntry> &maps) {
    std::vector<std::pair<uint32_t, uint32_t>> ranges; // [first, last]
    for (const MapEntry &m : maps) {
        ranges.emplace_back(m.FirstByte(), m.LastByte());
    }
    std::sort(ranges.begin(), ranges.end());
    std::vector<PollBlock> blocks;
    for (const auto &[first, last] : ranges) {
        uint32_t from = first;
        if (!blocks.empty()) {
            PollBlock &b = blocks.back();
            const uint32_t end = b.offset + b.bytes; // one past
            if (from < end) {
                from = end; // already read
            }
            // The range lies wholly inside bytes already read.
            if (from > last) {
                continue;
            }
            // A block that is already kMaxBlock long never grows, so the next range starts a block
            // of its own and the gap stays unread.
            if (from - end <= kTransferOverhead && b.bytes < kMaxBlock) {
                // Run on through the gap, as far as the block may grow.
                const uint32_t grow = std::min(last + 1, b.offset + kMaxBlock);
                // If the block's cap lies at or before `from`, it cannot reach this range, and the
                // loop below starts a new block.
                if (grow > from) {
                    b.bytes = grow - b.offset;
                    from = grow;
                }
            }
        }
        // The remainder is split at the block limit: a 150-byte range becomes blocks of 64, 64 and
        // 22 bytes.
        while (from <= last) {
            const uint32_t n = std::min(last - from + 1, kMaxBlock);
            blocks.push_back({from, n});
            from += n;
        }
    }
    return blocks;
}

Gateway::Gateway(const Config &config) : config_(config) {
    // Each table gets one slot per controller before any are filled, so the slot `index` used
    // below lines up with the order of config_.controllers.
    for (auto &t : tables_) {
        t.resize(config_.controllers.size());
    }
    for (const ControllerConfig &cc : config_.controllers) {
        Controller c;
        c.blocks = PlanPollBlocks(cc.maps);
        // INT64_MIN marks a block that was never read; Fresh and OldestAge test for it.
        c.goodMs.assign(c.blocks.size(), INT64_MIN);
        c.bytes.assign(cc.LastByte() + 1, 0);
        // Bytes in no poll block keep -1, so Fresh rejects them.
        c.blockOf.assign(cc.LastByte() + 1, -1);
        for (size_t i = 0; i < c.blocks.size(); ++i) {
            for (uint32_t k = 0; k < c.blocks[i].bytes; ++k) {
                c.blockOf[c.blocks[i].offset + k] = static_cast<int32_t>(i);
            }
        }
        // With no max age set, the default is three poll periods: pollMs 500 gives 1500 ms.
        c.maxAgeMs = cc.maxAgeMs > 0 ? cc.maxAgeMs : 3 * cc.pollMs;
        const size_t index = controllers_.size();
        for (const MapEntry &m : cc.maps) {
            tables_[static_cast<int>(m.table)][index].push_back(m);
        }
        for (auto &t : tables_) {
            // Sorting by address lets Lookup find an entry by binary search.
            std::sort(t[index].begin(), t[index].end(),
                      [](const MapEntry &a, const MapEntry &b) { return a.address < b.address; });
        }
        controllers_.push_back(std::move(c));
    }
}

// The first controller with a matching unit id wins. Units 0 and 255 reach the single controller
// only when no configured unit matched them first.
int Gateway::ControllerOf(uint8_t unit) const {
    for (size_t i = 0; i < config_.controllers.size(); ++i) {
        if (config_.controllers[i].unit == unit) {
            return static_cast<int>(i);
        }
    }
    if (config_.controllers.size() == 1 && (unit == 0 || unit == 255)) {
        return 0;
    }
    return -1;
}

// upper_bound finds the first entry whose address is above the requested one, so the entry before
// it has the greatest start not above the address. For a bit table the bit position runs on across
// bytes: offset 10, bit 6, i 3 gives position 89, which is byte 11, bit 1. Word entries step two
// bytes per address.
bool Gateway::Lookup(int controller, Table table, uint32_t address, Element *element) const {
    const std::vector<MapEntry> &maps = tables_[static_cast<int>(table)][controller];
    auto it = std::upper_bound(maps.begin(), maps.end(), address,
                               [](uint32_t a, const MapEntry &m) { return a < m.address; });
    if (it == maps.begin()) {
        return false;
    }
    const MapEntry &m = *--it;
    if (address >= m.address + m.count) {
        return false;
    }
    const uint32_t i = address - m.address;
    element->mapped = true;
    element->area = m.area;
    if (IsBitTable(table)) {
        const uint32_t bitpos = m.offset * 8 + static_cast<uint32_t>(m.bit) + i;
        element->offset = bitpos / 8;
        element->bit = static_cast<int>(bitpos % 8);
    } else {
        element->offset = m.offset + i * (m.area == 'W' ? 2 : 1);
        element->bit = -1;
    }
    return true;
}

// An age exactly equal to maxAgeMs still counts as fresh. Read calls this while holding mu_.
bool Gateway::Fresh(const Controller &c, uint32_t offset, int64_t nowMs) const {
    const int32_t block = c.blockOf[offset];
    if (block < 0 || c.goodMs[static_cast<size_t>(block)] == INT64_MIN) {
        return false;
    }
    return nowMs - c.goodMs[static_cast<size_t>(block)] <= c.maxAgeMs;
}

namespace {

// The table a function code works on, and whether it writes; false for a
// function the gateway does not serve.
bool TableOf(uint8_t function, Table *table, bool *write) {
    *write = false;
    // These are the standard Modbus codes: 01–04 read coils, discrete inputs, holding and input
    // registers; 05/0F write one or many coils; 06/10 write one or many registers.
    switch (function) {
    case 0x01:
        *table = Table::Coils;
        return true;
    case 0x02:
        *table = Table::Discrete;
        return true;
    case 0x03:
        *table = Table::Holding;
        return true;
    case 0x04:
        *table = Table::Input;
        return true;
    case 0x05:
    case 0x0F:
        *table = Table::Coils;
        *write = true;
        return true;
    case 0x06:
    case 0x10:
        *table = Table::Holding;
        *write = true;
        return true;
    default:
        return false;
    }
}

// The quantity of a request, checked against the function's limits and
// against the PDU's length, which the frame's header fixed: a request whose
// own counts disagree with it is not valid, whatever it holds.
bool CountOf(const uint8_t *pdu, size_t length, Table table, uint32_t *count) {
    const uint8_t function = pdu[0];
    // Every served function has the function code, a 16-bit address and a second 16-bit field.
    if (length < 5) {
        return false;
    }
    const uint16_t second = Be16(pdu + 3);
    switch (function) {
    case 0x05:
        *count = 1;
        // Write single coil accepts only 0xFF00 (on) or 0x0000 (off).
        return length == 5 && (second == 0x0000 || second == 0xFF00);
    case 0x06:
        *count = 1;
        return length == 5;
    case 0x0F:
    case 0x10: {
        *count = second;
        // The byte count must match the quantity exactly. 10 coils need 2 bytes, so length 8. 3
        // registers need 6 bytes, so length 12.
        const uint32_t bytes = function == 0x0F ? (*count + 7u) / 8u : *count * 2u;
        const uint32_t maxCount = function == 0x0F ? kMaxWriteBits : kMaxWriteRegisters;
        return *count >= 1 && *count <= maxCount && length >= 6 && pdu[5] == bytes && length == 6 + bytes;
    }
    default: {
        *count = second;
        const uint32_t maxCount = IsBitTable(table) ? kMaxReadBits : kMaxReadRegisters;
        return *count >= 1 && *count <= maxCount && length == 5;
    }
    }
}

} // namespace

// The order of the checks decides which exception a bad request gets. A write to a read-only
// gateway fails as an illegal function even when its length is also wrong.
Decision Gateway::Handle(uint8_t unit, const uint8_t *pdu, size_t length, int64_t nowMs) const {
    Decision d;
    if (length < 1) {
        return Fail(d, kIllegalFunction);
    }
    d.function = pdu[0];
    Table table = Table::Holding;
    bool write = false;
    if (!TableOf(d.function, &table, &write)) {
        return Fail(d, kIllegalFunction);
    }
    d.controller = ControllerOf(unit);
    if (d.controller < 0) {
        return Fail(d, kPathUnavailable);
    }
    if (write && config_.server.readOnly) {
        return Fail(d, kIllegalFunction);
    }
    // The address and count are read from pdu[1..4], so at least 5 bytes must be present.
    if (length < 5) {
        return Fail(d, kIllegalValue);
    }
    d.address = Be16(pdu + 1);
    uint32_t count = 0;
    const bool countValid = CountOf(pdu, length, table, &count);
    // The count is stored before the validity check so that the exception can echo it.
    d.count = static_cast<uint16_t>(count);
    if (!countValid) {
        return Fail(d, kIllegalValue);
    }
    // A request may not run past the last address: address 65530 with count 10 reaches 65540 and
    // is refused.
    if (static_cast<uint32_t>(d.address) + d.count > 65536) {
        return Fail(d, kIllegalAddress);
    }
    Element e;
    // Every address must be mapped. Read, WriteRegisters and WriteCoils rely on this and ignore
    // what their own Lookup calls return.
    for (uint32_t i = 0; i < d.count; ++i) {
        if (!Lookup(d.controller, table, d.address + i, &e)) {
            return Fail(d, kIllegalAddress);
        }
    }
    return Perform(table, d, pdu, nowMs);
}

Decision Gateway::Perform(Table table, const Decision &d, const uint8_t *pdu, int64_t nowMs) const {
    switch (d.function) {
    case 0x05: {
        // CountOf let through only 0xFF00 and 0x0000, so this gives 1 or 0.
        const uint8_t bit = Be16(pdu + 3) == 0xFF00 ? 1 : 0;
        return WriteCoils(d.controller, d, &bit);
    }
    case 0x06: {
        const uint8_t value[2] = {pdu[3], pdu[4]};
        return WriteRegisters(d.controller, d, value);
    }
    case 0x0F: {
        std::vector<uint8_t> bits(d.count);
        for (uint32_t i = 0; i < d.count; ++i) {
            // Coils are packed from the low bit up: coil 9 is bit 1 of pdu[7].
            bits[i] = (pdu[6 + i / 8] >> (i % 8)) & 1;
        }
        return WriteCoils(d.controller, d, bits.data());
    }
    case 0x10:
        return WriteRegisters(d.controller, d, pdu + 6);
    default:
        return Read(d.controller, table, d, nowMs);
    }
}

// The lock covers the whole loop, so a StoreBlock cannot change the cache partway through one
// request.
Decision Gateway::Read(int controller, Table table, Decision d, int64_t nowMs) const {
    const Controller &c = controllers_[static_cast<size_t>(controller)];
    d.values.resize(d.count);
    std::lock_guard<std::mutex> lock(mu_);
    Element e;
    for (uint32_t i = 0; i < d.count; ++i) {
        Lookup(controller, table, d.address + i, &e);
        // A word covers two bytes that may belong to different blocks, so both bytes are checked.
        const uint32_t last = e.bit >= 0 || e.area == 'B' ? e.offset : e.offset + 1;
        if (!Fresh(c, e.offset, nowMs) || !Fresh(c, last, nowMs)) {
            // One stale or never-read element fails the whole request, and Fail drops the values
            // already collected.
            return Fail(d, kTargetFailed);
        }
        if (e.bit >= 0) {
            d.values[i] = (c.bytes[e.offset] >> e.bit) & 1;
        } else if (e.area == 'W') {
            // The cache holds words low byte first.
            d.values[i] = static_cast<uint16_t>(c.bytes[e.offset] | c.bytes[e.offset + 1] << 8);
        } else {
            d.values[i] = c.bytes[e.offset];
        }
    }
    d.kind = Decision::kRead;
    return d;
}

// Registers in a row that lie on consecutive marker bytes of one area become
// one block write of at most 64 bytes. Values travel low byte first.
Decision Gateway::WriteRegisters(int controller, Decision d, const uint8_t *data) const {
    Element e;
    for (uint32_t i = 0; i < d.count; ++i) {
        Lookup(controller, Table::Holding, d.address + i, &e);
        // Modbus sends register data high byte first.
        const uint8_t hi = data[2 * i];
        const uint8_t lo = data[2 * i + 1];
        // Refused example: 0x0100 written to a byte-area register.
        if (e.area == 'B' && hi != 0) {
            return Fail(d, kIllegalValue); // a marker byte holds 0..255
        }
        const uint32_t size = e.area == 'W' ? 2 : 1;
        // This is the same join rule as AppendBlock. No bit check is needed, because this function
        // pushes only block writes.
        bool join = false;
        if (!d.writes.empty()) {
            const WriteOp &op = d.writes.back();
            join = op.area == e.area && op.offset + op.bytes.size() == e.offset &&
                   op.bytes.size() + size <= HUX_MAX_BLOCK_BYTES;
        }
        if (!join) {
            d.writes.push_back(WriteOp{e.area, e.offset, -1, {}});
        }
        // The bytes are reversed here so that the cache and the driver get them low byte first.
        d.writes.back().bytes.push_back(lo);
        if (size == 2) {
            d.writes.back().bytes.push_back(hi);
        }
    }
    d.kind = Decision::kWrite;
    return d;
}

// Whole marker bytes go as block writes (consecutive ones joined up to 64
// bytes); a byte of which only some bits are written gets one bit write per
// bit, which the driver does as read, change, write back.
Decision Gateway::WriteCoils(int controller, Decision d, const uint8_t *bits) const {
    Element e;
    uint32_t i = 0;
    while (i < d.count) {
        Lookup(controller, Table::Coils, d.address + i, &e);
        const uint32_t left = d.count - i;
        // Consecutive coil addresses may map to bits of different bytes, so each of the next seven
        // coils is looked up to confirm it is bit k of this same byte.
        if (e.bit == 0 && left >= 8) {
            // Eight coils from bit 0: are they the bits of this one byte?
            bool whole = true;
            Element f;
            for (uint32_t k = 1; k < 8 && whole; ++k) {
                Lookup(controller, Table::Coils, d.address + i + k, &f);
                whole = f.offset == e.offset && f.bit == static_cast<int>(k);
            }
            if (whole) {
                uint8_t byte = 0;
                for (uint32_t k = 0; k < 8; ++k) {
                    byte = static_cast<uint8_t>(byte | (bits[i + k] & 1) << k);
                }
                // A single-bit write before this one is never extended, and a block is extended
                // only while it stays under the block limit.
                const bool join = !d.writes.empty() && d.writes.back().bit < 0 &&
                                  d.writes.back().offset + d.writes.back().bytes.size() == e.offset &&
                                  d.writes.back().bytes.size() < HUX_MAX_BLOCK_BYTES;
                if (!join) {
                    d.writes.push_back(WriteOp{'B', e.offset, -1, {}});
                }
                d.writes.back().bytes.push_back(byte);
                i += 8;
                continue;
            }
        }
        // Any other coil becomes a single-bit write of its byte and bit.
        d.writes.push_back(WriteOp{'B', e.offset, e.bit, {static_cast<uint8_t>(bits[i] & 1)}});
        ++i;
    }
    d.kind = Decision::kWrite;
    return d;
}

// `data` must hold b.bytes bytes. Stamping goodMs makes every byte of the block fresh for maxAgeMs
// from nowMs.
void Gateway::StoreBlock(int controller, size_t block, const uint8_t *data, int64_t nowMs) {
    Controller &c = controllers_[static_cast<size_t>(controller)];
    const PollBlock &b = c.blocks[block];
    std::lock_guard<std::mutex> lock(mu_);
    std::copy(data, data + b.bytes, c.bytes.begin() + b.offset);
    c.goodMs[block] = nowMs;
}

// A confirmed write updates the cached bytes but leaves goodMs as it is, so it does not extend any
// block's freshness.
void Gateway::StoreWrite(int controller, const WriteOp &op) {
    Controller &c = controllers_[static_cast<size_t>(controller)];
    std::lock_guard<std::mutex> lock(mu_);
    if (op.bit >= 0) {
        // Bit 3 gives mask 0x08; a value of 1 sets that bit and 0 clears it.
        const uint8_t mask = static_cast<uint8_t>(1u << op.bit);
        c.bytes[op.offset] =
            static_cast<uint8_t>(op.bytes[0] ? c.bytes[op.offset] | mask : c.bytes[op.offset] & ~mask);
        return;
    }
    std::copy(op.bytes.begin(), op.bytes.end(), c.bytes.begin() + op.offset);
}

// Returns -1 as soon as any block was never read. Otherwise it returns the largest age, or 0 for a
// controller without blocks.
int64_t Gateway::OldestAge(int controller, int64_t nowMs) const {
    const Controller &c = controllers_[static_cast<size_t>(controller)];
    std::lock_guard<std::mutex> lock(mu_);
    int64_t oldest = 0;
    for (int64_t t : c.goodMs) {
        if (t == INT64_MIN) {
            return -1;
        }
        oldest = std::max(oldest, nowMs - t);
    }
    return oldest;
}

} // namespace hg
