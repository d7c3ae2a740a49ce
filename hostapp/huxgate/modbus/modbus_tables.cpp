/*
 * Turns one Modbus request PDU into a Decision for the server: an exception, the values of a read,
 * or the driver writes of a write. Handle runs the checks in a fixed order (function, unit,
 * read-only, length and counts, address span, every address mapped), and only a request that
 * passed all of them reaches Perform, which splits into Read, WriteRegisters or WriteCoils. Each
 * of those resolves addresses through Lookup over the per-controller, per-table maps the
 * constructor built and sorted. Reads come from the controller's marker cache, and writes are
 * merged with MergeWrites.
 */
#include "hostapp/huxgate/modbus/modbus_tables.h"

#include <algorithm>

namespace hg::modbus {

namespace {

// Modbus limits on the quantity of one request.
constexpr uint32_t kMaxReadBits = 2000;
// Modbus standard quantity limits; a request above them gets exception 0x03.
constexpr uint32_t kMaxReadRegisters = 125;
constexpr uint32_t kMaxWriteBits = 1968;
constexpr uint32_t kMaxWriteRegisters = 123;

// Big-endian 16-bit field: bytes 0x12 0x34 give 0x1234.
uint16_t Be16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Keeps function, address, count and controller for the exception answer, but drops any values or
// writes already gathered, so an exception never carries them.
Decision Fail(Decision d, uint8_t code) {
    d.kind = Decision::kException;
    d.exception = code;
    d.values.clear();
    d.writes.clear();
    return d;
}

// The table a function code works on, and whether it writes; false for a
// function the gateway does not serve.
bool TableOf(uint8_t function, Table *table, bool *write) {
    *write = false;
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
    // Reads and writes share the layout function, address, then a 16-bit field at offset 3 that is
    // the quantity, or the value for 0x05 and 0x06.
    const uint8_t function = pdu[0];
    if (length < 5) {
        return false;
    }
    const uint16_t second = Be16(pdu + 3);
    switch (function) {
    case 0x05:
        *count = 1;
        return length == 5 && (second == 0x0000 || second == 0xFF00);
    case 0x06:
        *count = 1;
        return length == 5;
    case 0x0F:
    case 0x10: {
        *count = second;
        // Multiple writes carry a byte count at offset 5 and then the data, so the length must
        // match exactly: 0x0F with 10 coils needs (10+7)/8 = 2 bytes and length 8, and 0x10 with 3
        // registers needs 6 bytes and length 12.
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

Tables::Tables(const Config &config, const Settings &settings, std::vector<const MarkerCache *> caches)
    : config_(config), settings_(settings), caches_(std::move(caches)) {
    // tables_ holds one slot per Table value, each sized to the controller count, so a controller
    // with no maps still has empty lists to search.
    for (auto &t : tables_) {
        t.resize(config_.controllers.size());
    }
    for (size_t c = 0; c < config_.controllers.size(); ++c) {
        for (const MapEntry &m : settings_.controllers[c].maps) {
            const ServedRange &r = config_.controllers[c].ranges[m.range];
            tables_[static_cast<int>(m.table)][c].push_back(Map{m.address, r.count, r});
        }
        for (auto &t : tables_) {
            // Lookup's upper_bound needs each list in ascending address order.
            std::sort(t[c].begin(), t[c].end(), [](const Map &a, const Map &b) { return a.address < b.address; });
        }
    }
}

// A controller without maps is skipped, so it never answers. An exact unit match wins, even for 0
// or 255. Those two reach the only serving controller only when exactly one controller has maps;
// with two serving controllers, unit 0 gets -1.
int Tables::ControllerOf(uint8_t unit) const {
    int only = -1;
    int serving = 0;
    for (size_t i = 0; i < settings_.controllers.size(); ++i) {
        if (settings_.controllers[i].maps.empty()) {
            continue;
        }
        if (settings_.controllers[i].unit == unit) {
            return static_cast<int>(i);
        }
        only = static_cast<int>(i);
        ++serving;
    }
    if (serving == 1 && (unit == 0 || unit == 255)) {
        return only;
    }
    return -1;
}

bool Tables::Lookup(int controller, Table table, uint32_t address, Element *element) const {
    const std::vector<Map> &maps = tables_[static_cast<int>(table)][static_cast<size_t>(controller)];
    // Finds the first map that starts after the address. The map before it is the only one that
    // can hold the address: with maps at 0 (count 10) and 100 (count 5), address 102 lands on the
    // map at 100 with offset 2, while address 50 lands on the map at 0 and fails because 50 >= 10.
    auto it = std::upper_bound(maps.begin(), maps.end(), address,
                               [](uint32_t a, const Map &m) { return a < m.address; });
    if (it == maps.begin()) {
        return false;
    }
    const Map &m = *--it;
    if (address >= m.address + m.count) {
        return false;
    }
    element->area = m.range.area;
    element->maxAgeMs = m.range.maxAgeMs;
    m.range.Element(address - m.address, &element->byte, &element->bit);
    return true;
}

Decision Tables::Handle(uint8_t unit, const uint8_t *pdu, size_t length, int64_t nowMs) const {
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
    if (write && config_.readOnly) {
        return Fail(d, kIllegalFunction);
    }
    if (length < 5) {
        return Fail(d, kIllegalValue);
    }
    d.address = Be16(pdu + 1);
    uint32_t count = 0;
    const bool countValid = CountOf(pdu, length, table, &count);
    d.count = static_cast<uint16_t>(count);
    if (!countValid) {
        return Fail(d, kIllegalValue);
    }
    // The end is checked in 32 bits: address 65535 with count 2 reaches 65537 and is refused
    // before any lookup.
    if (static_cast<uint32_t>(d.address) + d.count > 65536) {
        return Fail(d, kIllegalAddress);
    }
    Element e;
    // Every address must be mapped, so the Lookups in Perform and its callees can ignore their
    // results.
    for (uint32_t i = 0; i < d.count; ++i) {
        if (!Lookup(d.controller, table, d.address + i, &e)) {
            return Fail(d, kIllegalAddress);
        }
    }
    return Perform(table, d, pdu, nowMs);
}

Decision Tables::Perform(Table table, const Decision &d, const uint8_t *pdu, int64_t nowMs) const {
    switch (d.function) {
    case 0x05: {
        // CountOf has already limited the value to 0x0000 or 0xFF00, so anything other than 0xFF00
        // here means off.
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
            // Coils are packed least significant bit first: coil 9 is bit 1 of the second data
            // byte, pdu[7].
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

Decision Tables::Read(int controller, Table table, Decision d, int64_t nowMs) const {
    // Kept from request to request: no allocation once it has grown.
    thread_local std::vector<Element> elements;
    // Each element also carries its range's maxAgeMs, which ReadFresh is given along with nowMs;
    // when it reports false, the whole read is answered with 0x0B.
    elements.resize(d.count);
    for (uint32_t i = 0; i < d.count; ++i) {
        Lookup(controller, table, d.address + i, &elements[i]);
    }
    d.values.resize(d.count);
    if (!caches_[static_cast<size_t>(controller)]->ReadFresh(elements.data(), d.count, nowMs, d.values.data())) {
        return Fail(d, kTargetFailed);
    }
    d.kind = Decision::kRead;
    return d;
}

// Each register one element; the core merges them into block writes.
Decision Tables::WriteRegisters(int controller, Decision d, const uint8_t *data) const {
    std::vector<ElementWrite> elements;
    Element e;
    for (uint32_t i = 0; i < d.count; ++i) {
        Lookup(controller, Table::Holding, d.address + i, &e);
        const uint16_t value = Be16(data + 2 * i);
        if (e.area == 'B' && value > 0xFF) {
            return Fail(d, kIllegalValue); // a marker byte holds 0..255
        }
        // Bit -1 marks a whole-element write, where coil writes put their bit index.
        elements.push_back(ElementWrite{e.area, e.byte, -1, value});
    }
    d.writes = MergeWrites(elements);
    d.kind = Decision::kWrite;
    return d;
}

Decision Tables::WriteCoils(int controller, Decision d, const uint8_t *bits) const {
    std::vector<ElementWrite> elements;
    Element e;
    for (uint32_t i = 0; i < d.count; ++i) {
        Lookup(controller, Table::Coils, d.address + i, &e);
        // Coils always address byte area 'B' with the bit from the range.
        elements.push_back(ElementWrite{'B', e.byte, e.bit, static_cast<uint16_t>(bits[i] & 1)});
    }
    d.writes = MergeWrites(elements);
    d.kind = Decision::kWrite;
    return d;
}

} // namespace hg::modbus
