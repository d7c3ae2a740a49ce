// Writing: single values, single bits (read-modify-write) and blocks.
#include <cstring>

#include "driver/abi/log.h"
#include "driver/sucom/engine.h"
#include "driver/sucom/frame.h"
#include "driver/sucom/transaction.h"

namespace hux {
namespace {

// The value a bit write sends: the byte or word as read, with the one bit
// set when the host asked for anything but 0 (all 16 bits count).
uint16_t WithBit(uint16_t word, int32_t bit, uint16_t requested) {
    const uint16_t mask = (bit >= 0 && bit < 16) ? static_cast<uint16_t>(1u << bit) : 0;
    return requested != 0 ? static_cast<uint16_t>(word | mask) : static_cast<uint16_t>(word & ~mask);
}

// Fixes the value a single write sends, once; every attempt sends the same
// data. A bit cannot be written alone: its whole byte or word is read first.
EngineResult PrepareWrite(Transaction *t) {
    if (!t->single) {
        return EngineResult::kDone;
    }
    GateTransfer *transfer = t->transfer;
    const uint16_t requested = LoadSingleValue(transfer);
    t->value = requested;
    const int32_t bit = transfer->gateAddr.bit;
    if (bit == -1) {
        return EngineResult::kDone;
    }
    uint16_t word = 0;
    if (ReadWholeValue(t->context, transfer, &word) != EngineResult::kDone) {
        err(HUX_LOG_INFO, "HUXDR> DoWrite() SingleRead for read-modify-write failed '%s'", transfer->address);
        return EngineResult::kFailed;
    }
    t->value = WithBit(word, bit, requested);
    return EngineResult::kDone;
}

// Which acknowledgement a write attempt waits for.
enum class Ack { kPermission, kConfirmation };

// One acknowledgement byte: true for a yes. Otherwise the attempt has failed
// and is logged.
bool Acknowledged(Transaction *t, int32_t attempt, Ack which) {
    uint8_t *rx = RxFrame(t->context);
    const char *address = t->transfer->address;
    int32_t expected = 0;
    if (Receive(rx, &expected, t->context->port) != FrameResult::kDone) {
        t->missed = true;
        if (which == Ack::kPermission) {
            err(HUX_LOG_INFO, "HUXDR> DoWrite() error receiving permission, retry %d '%s'", attempt, address);
        } else {
            err(HUX_LOG_INFO, "HUXDR> DoWrite() error receiving confirmation, retry %d '%s'", attempt,
                address);
        }
        return false;
    }
    const int code = rx[0];
    if (code == kAck) {
        return true;
    }
    if (which == Ack::kPermission) {
        err(HUX_LOG_INFO, "HUXDR> DoWrite() write not allowed retry %d, nack code %d, '%s'", attempt, code,
            address);
    } else {
        err(HUX_LOG_INFO, "HUXDR> DoWrite() write not succeeded retry %d, nack code %d, '%s'", attempt, code,
            address);
    }
    return false;
}

// The write data frame in tx: a single value low-order byte first (a byte
// gate sends its low-order byte only), a block as it lies in the buffer.
void BuildDataFrame(const Transaction *t, uint8_t *tx) {
    const int32_t bytes = t->range.bytes;
    tx[0] = kFrameHead0;
    tx[1] = kFrameHead1;
    tx[2] = kCmdWriteData;
    tx[3] = static_cast<uint8_t>(bytes);
    if (!t->single) {
        std::memcpy(tx + kFrameHeader, t->transfer->values, static_cast<size_t>(bytes));
        return;
    }
    tx[kFrameHeader] = static_cast<uint8_t>(t->value & 0xFF);
    if (bytes == 2) {
        tx[kFrameHeader + 1] = static_cast<uint8_t>(t->value >> 8);
    }
}

// A write attempt after its request: the permission, the data frame and
// its confirmation. The permission is judged before the data frame is
// built: a long data frame runs on over the byte just received.
Attempt WriteAnswer(Transaction *t, int32_t attempt) {
    if (!Acknowledged(t, attempt, Ack::kPermission)) {
        return Attempt::kFailed;
    }
    uint8_t *tx = TxFrame(t->context);
    BuildDataFrame(t, tx);
    if (Send(tx, t->range.bytes + kFrameHeader, t->context->port) != FrameResult::kDone) {
        err(HUX_LOG_INFO, "HUXDR> DoWrite() error sending write data, retry %d '%s'", attempt,
            t->transfer->address);
        return Attempt::kFailed;
    }
    return Acknowledged(t, attempt, Ack::kConfirmation) ? Attempt::kDone : Attempt::kFailed;
}

constexpr TransactionKind kWrite = {
    .command = kCmdWriteAsk,
    .prepare = PrepareWrite,
    .answer = WriteAnswer,
    .logBlockSize =
        [](const char *address) { err(HUX_LOG_INFO, "HUXDR> DoWrite() invalid block size '%s'", address); },
    .logDiscoveryFailed = [] { err(HUX_LOG_INFO, "HUXDR> DoWrite() reading start addr from PLC failed"); },
    .logOutOfRange =
        [](const char *address) {
            err(HUX_LOG_INFO, "HUXDR> DoWrite() write out of marker address space '%s'", address);
        },
    .logSendFailed =
        [](int32_t attempt, const char *address) {
            err(HUX_LOG_INFO, "HUXDR> DoWrite() error sending write request, retry %d '%s'", attempt,
                address);
        },
};

EngineResult DoWrite(ComContext *context, GateTransfer *transfer, bool single) {
    Transaction t{
        .context = context,
        .transfer = transfer,
        .single = single,
        .wholeValue = false,
        .value = 0,
        .range = {},
        .missed = false,
    };
    return RunTransaction(kWrite, &t);
}

} // namespace

EngineResult SingleWrite(ComContext *context, GateTransfer *transfer) {
    const EngineResult result = DoWrite(context, transfer, true);
    if (result != EngineResult::kDone) {
        err(HUX_LOG_INFO, "HUXDR> SingleWrite() , ret val is %d", static_cast<int>(result));
    }
    return result;
}

EngineResult BlockWrite(ComContext *context, GateTransfer *transfer) {
    const EngineResult result = DoWrite(context, transfer, false);
    if (result != EngineResult::kDone) {
        err(HUX_LOG_INFO, "HUXDR> BlockWrite() , ret val is %d", static_cast<int>(result));
    }
    return result;
}

} // namespace hux
