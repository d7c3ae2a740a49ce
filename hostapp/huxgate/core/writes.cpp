/*
 * Turns a list of element writes into driver write operations in one ordered pass. AppendBlock
 * extends the previous block write when new data continues it in the same area within
 * HUX_MAX_BLOCK_BYTES, and otherwise starts a new block. WholeByte spots eight bit elements that
 * cover bits 0..7 of one marker byte. MergeWrites then picks, for each element, a block write, a
 * whole-byte write or a single-bit write.
 */
#include "hostapp/huxgate/core/writes.h"

#include "driver/abi/huxdrvr.h"

namespace hg {

namespace {

// Appends `data` to the last write when it continues that block, else
// starts a new block write.
void AppendBlock(std::vector<WriteOp> *writes, char area, uint32_t offset, const uint8_t *data, size_t n) {
    bool join = false;
    if (!writes->empty()) {
        const WriteOp &op = writes->back();
        // A bit write (bit >= 0) never takes more data. A block joins only when it ends exactly
        // where the new data starts: a block at offset 10 holding 2 bytes takes data at offset 12.
        join = op.bit < 0 && op.area == area && op.offset + op.bytes.size() == offset &&
               op.bytes.size() + n <= HUX_MAX_BLOCK_BYTES;
    }
    if (!join) {
        writes->push_back(WriteOp{area, offset, -1, {}});
    }
    writes->back().bytes.insert(writes->back().bytes.end(), data, data + n);
}

// Elements i..i+7 are the bits 0..7 of one marker byte.
bool WholeByte(const std::vector<ElementWrite> &e, size_t i) {
    if (e[i].bit != 0 || e.size() - i < 8) {
        return false;
    }
    for (size_t k = 1; k < 8; ++k) {
        if (e[i + k].byte != e[i].byte || e[i + k].bit != static_cast<int>(k)) {
            return false;
        }
    }
    return true;
}

} // namespace

std::vector<WriteOp> MergeWrites(const std::vector<ElementWrite> &elements) {
    std::vector<WriteOp> writes;
    size_t i = 0;
    while (i < elements.size()) {
        const ElementWrite &e = elements[i];
        if (e.bit < 0) {
            // A word goes low byte first, so 0x1234 is sent as 34 12; for a byte element only
            // data[0] is used.
            const uint8_t data[2] = {static_cast<uint8_t>(e.value & 0xFF), static_cast<uint8_t>(e.value >> 8)};
            AppendBlock(&writes, e.area, e.byte, data, e.area == 'W' ? 2 : 1);
            ++i;
            continue;
        }
        if (WholeByte(elements, i)) {
            uint8_t byte = 0;
            for (size_t k = 0; k < 8; ++k) {
                // Element k sets bit k, so bits with values 1,0,1,0,0,0,0,0 give the byte 0x05.
                byte = static_cast<uint8_t>(byte | (elements[i + k].value & 1) << k);
            }
            AppendBlock(&writes, 'B', e.byte, &byte, 1);
            i += 8;
            continue;
        }
        writes.push_back(WriteOp{'B', e.byte, e.bit, {static_cast<uint8_t>(e.value & 1)}});
        ++i;
    }
    return writes;
}

} // namespace hg
