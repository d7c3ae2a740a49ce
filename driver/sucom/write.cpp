// Writing: single values, single bits (read-modify-write) and blocks.
#include <cstring>

#include "driver/host/log.h"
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
int32_t PrepareWrite(Transaction *t) {
    if (!t->single) {
        return HUX_OK;
    }
    GateTransfer *transfer = t->transfer;
    const uint16_t requested = LoadSingleValue(transfer);
    t->value = requested;
    const int32_t bit = transfer->gateAddr.bit;
    if (bit == -1) {
        return HUX_OK;
    }
    uint16_t word = 0;
    if (ReadWholeValue(t->context, transfer, &word) != HUX_OK) {
        err(HUX_LOG_INFO, "HUXDR> DoWrite() SingleRead for read-modify-write failed '%s'", transfer->address);
        return HUX_FAILED;
    }
    t->value = WithBit(word, bit, requested);
    return HUX_OK;
}

// One acknowledgement byte: true for a yes. Otherwise the attempt has failed
// (logged as "error receiving <answer>" or "write not <refused>").
bool Acknowledged(Transaction *t, int32_t attempt, const char *answer, const char *refused) {
    uint8_t *rx = RxFrame(t->context);
    int32_t expected = 0;
    if (Receive(rx, &expected, t->context->port) != FrameResult::kDone) {
        t->missed = true;
        err(HUX_LOG_INFO, "HUXDR> DoWrite() error receiving %s, retry %d '%s'", answer, attempt,
            t->transfer->address);
        return false;
    }
    if (rx[0] != kAck) {
        err(HUX_LOG_INFO, "HUXDR> DoWrite() write not %s retry %d, nack code %d, '%s'", refused, attempt,
            static_cast<int>(rx[0]), t->transfer->address);
        return false;
    }
    return true;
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
    if (!Acknowledged(t, attempt, "permission", "allowed")) {
        return Attempt::kFailed;
    }
    uint8_t *tx = TxFrame(t->context);
    BuildDataFrame(t, tx);
    if (Send(tx, t->range.bytes + kFrameHeader, t->context->port) != FrameResult::kDone) {
        err(HUX_LOG_INFO, "HUXDR> DoWrite() error sending write data, retry %d '%s'", attempt,
            t->transfer->address);
        return Attempt::kFailed;
    }
    return Acknowledged(t, attempt, "confirmation", "succeeded") ? Attempt::kDone : Attempt::kFailed;
}

constexpr TransactionKind kWrite = {"DoWrite",    "write",      "write request",
                                    kCmdWriteAsk, PrepareWrite, WriteAnswer};

int32_t DoWrite(ComContext *context, GateTransfer *transfer, bool single) {
    Transaction t{context, transfer, single, false, 0, {}, false};
    return RunTransaction(kWrite, &t);
}

} // namespace

int32_t SingleWrite(ComContext *context, GateTransfer *transfer) {
    return Reported("SingleWrite() ", DoWrite(context, transfer, true));
}

int32_t BlockWrite(ComContext *context, GateTransfer *transfer) {
    return Reported("BlockWrite() ", DoWrite(context, transfer, false));
}

} // namespace hux
