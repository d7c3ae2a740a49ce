// Marker area discovery: the controller keeps the start of its marker area
// at 0x0040..0x0041 and the area's end bound at 0x004A..0x004B, each a word
// with its high byte first.
#include "driver/abi/log.h"
#include "driver/sucom/engine.h"
#include "driver/sucom/frame.h"

namespace hux {
namespace {

constexpr uint16_t kStartWordAddr = 0x0040;
constexpr uint16_t kEndWordAddr = 0x004A;
// Reply bytes before the LRC for a two-byte read: header, count, two data bytes.
constexpr int32_t kWordReply = kFrameHeader + 2;

// Reads the word at address and address + 1, high byte first: one request,
// one reply, no retry and no drain. false when either exchange failed.
bool ReadWord(ComContext *context, uint16_t address, uint16_t *word) {
    uint8_t *rx = RxFrame(context);
    BuildRangeRequest(TxFrame(context), kCmdRead, address, static_cast<uint16_t>(address + 1));
    if (Send(TxFrame(context), kRangeRequestLength, context->port) != FrameResult::kDone) {
        return false;
    }
    int32_t expected = kWordReply;
    if (Receive(rx, &expected, context->port) != FrameResult::kDone) {
        return false;
    }
    *word = static_cast<uint16_t>((rx[kFrameHeader] << 8) | rx[kFrameHeader + 1]);
    return true;
}

} // namespace

EngineResult ReadAddressOffset(ComContext *context) {
    uint16_t end = 0;
    if (!ReadWord(context, kStartWordAddr, &context->markerStart) || !ReadWord(context, kEndWordAddr, &end)) {
        return EngineResult::kFailed;
    }
    // The last address a transfer may touch lies two below the end bound.
    context->markerEnd = static_cast<uint16_t>(end - 2);

    err(HUX_LOG_INFO, "HUXDR> ReadAddressOffset() Marker area in PLC from %04xh to %04xh",
        static_cast<unsigned>(context->markerStart), static_cast<unsigned>(context->markerEnd));
    return EngineResult::kDone;
}

} // namespace hux
