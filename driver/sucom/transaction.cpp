// The transaction runner: the opening checks and the attempt loop that
// reads and writes share.
#include "driver/sucom/transaction.h"

#include "driver/gates/gate.h"
#include "driver/abi/log.h"
#include "driver/serial/serial.h"
#include "driver/sucom/engine.h"
#include "driver/sucom/frame.h"

namespace hux {
namespace {

// Attempts of one transaction, numbered 1 to 6 in the messages.
constexpr int32_t kAttempts = 6;

// Discards the input waiting on the port before an exchange begins: before
// every attempt, the first one too, and before discovery within a transfer.
// An answer that came in after an earlier attempt or transaction had given
// up on it must never be taken for the answer to a new request (the replies
// carry nothing that ties them to their request). With nothing waiting this
// is one status query of the port.
void DrainInput(uint32_t port) {
    SerialPurge(port);
}

// An answer that went missing may only have been slow, and the controller
// may still send it, and then answer the attempts that followed it too. A
// transaction that missed an answer therefore reads its line, before it
// returns, until the line has been quiet for one read timeout, so that none
// of those answers is left for the next request. scratch holds a reply
// (the receive area, whose content is no longer needed).
void SettleInput(uint32_t port, uint8_t *scratch) {
    constexpr int kMaxReads = 16; // a line that never falls quiet is left to the next drain
    for (int i = 0; i < kMaxReads; ++i) {
        int32_t got = 0;
        SerialRead(port, scratch, HUX_MAX_FRAME, &got);
        if (got < HUX_MAX_FRAME) {
            return;
        }
    }
}

// The checks before anything of the transaction goes on the line, in their
// order; prepare runs between discovery and the range. kDone when the
// attempts may begin, with the range set.
EngineResult Open(const TransactionKind &kind, Transaction *t) {
    ComContext *context = t->context;
    GateTransfer *transfer = t->transfer;
    if (context->port == 0) {
        return EngineResult::kRefused;
    }
    // A block longer than the frame areas can carry, or empty, is refused
    // before anything goes on the line.
    if (!t->single && !BlockCountValid(transfer)) {
        kind.logBlockSize(transfer->address);
        return EngineResult::kRefused;
    }
    if (context->markerEnd == 0) {
        DrainInput(context->port);
        if (ReadAddressOffset(context) != EngineResult::kDone) {
            kind.logDiscoveryFailed();
            return EngineResult::kFailed;
        }
    }
    if (kind.prepare != nullptr) {
        const EngineResult prepared = kind.prepare(t);
        if (prepared != EngineResult::kDone) {
            return prepared;
        }
    }
    if (t->single) {
        transfer->count = 1;
    }
    if (!GateRangeOf(context, transfer, t->single, &t->range)) {
        kind.logOutOfRange(transfer->address);
        return EngineResult::kRefused;
    }
    return EngineResult::kDone;
}

} // namespace

bool BlockCountValid(const GateTransfer *transfer) {
    return transfer->count > 0 && transfer->count <= BlockLimit(transfer->gateAddr.area);
}

bool GateRangeOf(const ComContext *context, const GateTransfer *transfer, bool single, GateRange *range) {
    const int32_t area = transfer->gateAddr.area;
    // In full width: a range past 0xFFFF must not wrap to a low address.
    const int64_t offset = AreaBytes(area, transfer->gateAddr.index);
    const int64_t bytes = AreaBytes(area, single ? 1 : transfer->count);
    const int64_t first = static_cast<int64_t>(context->markerStart) + offset;
    const int64_t last = first + bytes - 1;
    if (offset < 0 || last > static_cast<int64_t>(context->markerEnd)) {
        return false;
    }
    range->first = static_cast<uint16_t>(first);
    range->last = static_cast<uint16_t>(last);
    range->bytes = static_cast<int32_t>(bytes);
    return true;
}

EngineResult RunTransaction(const TransactionKind &kind, Transaction *t) {
    const EngineResult opened = Open(kind, t);
    if (opened != EngineResult::kDone) {
        return opened;
    }
    const uint32_t port = t->context->port;
    uint8_t *tx = TxFrame(t->context);
    EngineResult result = EngineResult::kFailed;
    for (int32_t attempt = 1; attempt <= kAttempts; ++attempt) {
        DrainInput(port);
        BuildRangeRequest(tx, kind.command, t->range.first, t->range.last);
        if (Send(tx, kRangeRequestLength, port) != FrameResult::kDone) {
            kind.logSendFailed(attempt, t->transfer->address);
            continue;
        }
        if (kind.answer(t, attempt) == Attempt::kDone) {
            result = EngineResult::kDone;
            break;
        }
    }
    if (t->missed) {
        SettleInput(port, RxFrame(t->context));
    }
    return result;
}

} // namespace hux
