// Reading: single values and blocks of marker memory.
#include <cstring>

#include "driver/gates/gate.h"
#include "driver/abi/log.h"
#include "driver/sucom/engine.h"
#include "driver/sucom/frame.h"
#include "driver/sucom/transaction.h"

namespace hux {
namespace {

// The value a single read delivers from a reply: a word with the byte at the
// lower address as its low-order byte, or a byte (sign-extended for a signed
// byte gate); one bit of it unless the whole value is asked for.
uint16_t SingleValueOf(const Transaction *t, const uint8_t *reply) {
    const GateTransfer *transfer = t->transfer;
    const GateAddr &gate = transfer->gateAddr;
    uint16_t value = 0;
    if (gate.width == 16) {
        value = static_cast<uint16_t>(reply[kFrameHeader] | (reply[kFrameHeader + 1] << 8));
    } else if (transfer->valueKind == 1) {
        value = static_cast<uint16_t>(static_cast<int8_t>(reply[kFrameHeader])); // signed byte
    } else {
        value = reply[kFrameHeader];
    }
    if (gate.bit != -1 && !t->wholeValue) {
        value = (gate.bit >= 0 && gate.bit < 16) ? static_cast<uint16_t>((value >> gate.bit) & 1) : 0;
    }
    return value;
}

// Checks the byte count of a read reply and delivers its data. false for a
// wrong byte count (logged; nothing delivered).
bool StoreData(Transaction *t, const uint8_t *reply) {
    GateTransfer *transfer = t->transfer;
    const int64_t expected = AreaBytes(transfer->gateAddr.area, transfer->count);
    if (reply[3] != expected) {
        err(HUX_LOG_INFO, "HUXDR> StoreData() invalid data size '%s'", transfer->address);
        return false;
    }
    if (!t->single) {
        std::memcpy(transfer->values, reply + kFrameHeader, static_cast<size_t>(expected));
    } else if (t->wholeValue) {
        t->value = SingleValueOf(t, reply);
    } else {
        StoreSingleValue(transfer, SingleValueOf(t, reply));
    }
    return true;
}

// A read attempt after its request: the reply, judged and delivered.
Attempt ReadAnswer(Transaction *t, int32_t attempt) {
    uint8_t *rx = RxFrame(t->context);
    int32_t expected = t->range.bytes + kFrameHeader;
    const FrameResult received = Receive(rx, &expected, t->context->port);
    if (received != FrameResult::kDone) {
        // A reply that came whole with a wrong LRC is not missing.
        t->missed = t->missed || received != FrameResult::kBadLrc;
        err(HUX_LOG_INFO, "HUXDR> DoRead() error receiving data, retry %d '%s'", attempt,
            t->transfer->address);
        return Attempt::kFailed;
    }
    return StoreData(t, rx) ? Attempt::kDone : Attempt::kFailed;
}

constexpr TransactionKind kRead = {
    .command = kCmdRead,
    .prepare = nullptr,
    .answer = ReadAnswer,
    .logBlockSize =
        [](const char *address) { err(HUX_LOG_INFO, "HUXDR> DoRead() invalid block size '%s'", address); },
    .logDiscoveryFailed = [] { err(HUX_LOG_INFO, "HUXDR> DoRead() reading start addr from PLC failed"); },
    .logOutOfRange =
        [](const char *address) {
            err(HUX_LOG_INFO, "HUXDR> DoRead() read out of marker address space '%s'", address);
        },
    .logSendFailed =
        [](int32_t attempt, const char *address) {
            err(HUX_LOG_INFO, "HUXDR> DoRead() error sending data, retry %d '%s'", attempt, address);
        },
};

EngineResult DoRead(ComContext *context, GateTransfer *transfer, bool single, bool wholeValue,
                    uint16_t *value) {
    Transaction t{
        .context = context,
        .transfer = transfer,
        .single = single,
        .wholeValue = wholeValue,
        .value = 0,
        .range = {},
        .missed = false,
    };
    const EngineResult result = RunTransaction(kRead, &t);
    if (value != nullptr) {
        *value = t.value;
    }
    return result;
}

} // namespace

EngineResult SingleRead(ComContext *context, GateTransfer *transfer) {
    const EngineResult result = DoRead(context, transfer, true, false, nullptr);
    if (result != EngineResult::kDone) {
        err(HUX_LOG_INFO, "HUXDR> SingleRead() , ret val is %d", static_cast<int>(result));
    }
    return result;
}

// Logs as SingleRead does: to the host this is the single read it asked
// for, done for a bit write.
EngineResult ReadWholeValue(ComContext *context, GateTransfer *transfer, uint16_t *value) {
    const EngineResult result = DoRead(context, transfer, true, true, value);
    if (result != EngineResult::kDone) {
        err(HUX_LOG_INFO, "HUXDR> SingleRead() , ret val is %d", static_cast<int>(result));
    }
    return result;
}

EngineResult BlockRead(ComContext *context, GateTransfer *transfer) {
    const EngineResult result = DoRead(context, transfer, false, false, nullptr);
    if (result != EngineResult::kDone) {
        err(HUX_LOG_INFO, "HUXDR> BlockRead(), ret val is %d", static_cast<int>(result));
    }
    return result;
}

} // namespace hux
