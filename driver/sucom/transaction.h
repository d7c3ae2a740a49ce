// One transaction with the controller, read or write: the opening checks and
// the attempt loop they share, and what each kind passes in.
#ifndef HUX_SUCOM_TRANSACTION_H
#define HUX_SUCOM_TRANSACTION_H

#include <cstdint>

#include "driver/abi/huxdrvr.h"
#include "driver/sucom/engine.h"

namespace hux {

// The controller addresses a transfer covers.
struct GateRange {
    uint16_t first; // start = markerStart + the gate's byte offset
    uint16_t last;  // end = start + bytes - 1
    int32_t bytes;  // data bytes on the line
};

// Derives the range of a transfer from its gate and, for a block, its count.
// false when the range ends beyond markerEnd (computed in full width, so a
// range past 0xFFFF never wraps) or starts before markerStart.
bool GateRangeOf(const ComContext *context, const GateTransfer *transfer, bool single, GateRange *range);

// Whether a block transfer's count lies within 1 to 64 bytes.
bool BlockCountValid(const GateTransfer *transfer);

// A transaction in progress: what the runner and the steps of its kind share.
// Lives on the caller's stack for one call.
struct Transaction {
    ComContext *context;
    GateTransfer *transfer;
    bool single;     // the single-value word rather than a block
    bool wholeValue; // a single read of the whole byte or word, bit or not,
                     // into value rather than into the host's buffer
    uint16_t value;  // what a single write sends, or what wholeValue reads
    GateRange range; // set by the runner before the first attempt
    bool missed;     // an answer came short or not at all
};

// How one attempt ended.
enum class Attempt { kDone, kFailed };

// What a read and a write transaction differ in. The runner's messages are
// the kind's own, each a whole constant text, as the host's logger receives
// them (its formats are part of what a host may match on).
struct TransactionKind {
    uint8_t command; // of the range request
    // Runs after discovery and before the range is checked, and fixes what
    // every attempt sends; a result other than kDone ends the transaction.
    // Null when there is nothing to fix.
    EngineResult (*prepare)(Transaction *transaction);
    // The rest of one attempt once the range request is on the line:
    // receive, judge, deliver or send on. Logs its own failures.
    Attempt (*answer)(Transaction *transaction, int32_t attempt);
    // "HUXDR> DoRead() invalid block size '%s'" and its kind.
    void (*logBlockSize)(const char *address);
    // "HUXDR> DoRead() reading start addr from PLC failed" and its kind.
    void (*logDiscoveryFailed)();
    // "HUXDR> DoRead() read out of marker address space '%s'" and its kind.
    void (*logOutOfRange)(const char *address);
    // "HUXDR> DoRead() error sending data, retry %d '%s'" and its kind.
    void (*logSendFailed)(int32_t attempt, const char *address);
};

// Runs one transaction: no port, a bad block count, failed discovery or a
// range outside the marker area end it at once (kRefused, kRefused, kFailed,
// kRefused); otherwise up to six attempts, each preceded by a drain. kDone
// when an attempt got through, kFailed when none did.
EngineResult RunTransaction(const TransactionKind &kind, Transaction *transaction);

// A single read of the gate's whole byte or word, bit or not, into *value
// (sign-extended for a signed byte); the host's buffer is not touched. The
// read half of a bit write: logs as SingleRead does.
EngineResult ReadWholeValue(ComContext *context, GateTransfer *transfer, uint16_t *value);

// The single-value word: the little-endian 16 bits at byte offset 2 of the
// host's value buffer.
inline uint16_t LoadSingleValue(const GateTransfer *transfer) {
    const auto *values = static_cast<const uint8_t *>(transfer->values);
    return static_cast<uint16_t>(values[2] | (values[3] << 8));
}
inline void StoreSingleValue(GateTransfer *transfer, uint16_t value) {
    auto *values = static_cast<uint8_t *>(transfer->values);
    values[2] = static_cast<uint8_t>(value & 0xFF);
    values[3] = static_cast<uint8_t>(value >> 8);
}

} // namespace hux

#endif // HUX_SUCOM_TRANSACTION_H
