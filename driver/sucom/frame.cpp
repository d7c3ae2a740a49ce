// SUCOM-B frame layer.
#include "driver/sucom/frame.h"

#include "driver/abi/log.h"
#include "driver/serial/serial.h"

namespace hux {

// Byte 0 is left out of the XOR. For example, the bytes 0x0C 0x07 0x82 with length 3 give 0x07 ^
// 0x82 = 0x85.
uint8_t Lrc(const uint8_t *frame, int32_t length) {
    uint8_t lrc = 0;
    for (int32_t i = 1; i < length; ++i) {
        lrc ^= frame[i];
    }
    return lrc;
}

FrameResult Send(uint8_t *frame, int32_t length, uint32_t port) {
    // The frame areas hold at most 69 bytes: nothing longer is ever written.
    if (length < 1 || length + 1 > HUX_MAX_FRAME) {
        return FrameResult::kTooLong;
    }
    // The LRC lands one past the frame, so the caller's area must hold length + 1 bytes, which the
    // check above bounds by HUX_MAX_FRAME.
    frame[length] = Lrc(frame, length);
    int32_t written = 0;
    const int32_t result = SerialWrite(port, frame, length + 1, &written);
    // A write that went out only in part counts as kShort; this layer never resends.
    if (result != SERIAL_OK || written != length + 1) {
        return FrameResult::kShort;
    }
    return FrameResult::kDone;
}

FrameResult Receive(uint8_t *buffer, int32_t *expected, uint32_t port) {
    const int32_t want = *expected;
    // Nor is anything longer than 69 bytes ever read into them.
    if (want < 0 || want + 1 > HUX_MAX_FRAME) {
        *expected = 0;
        return FrameResult::kTooLong;
    }
    int32_t received = 0;
    // want + 1 bytes covers the reply and its LRC, or only the acknowledgement byte when want is
    // 0.
    const int32_t result = SerialRead(port, buffer, want + 1, &received);
    if (result != SERIAL_OK || received != want + 1) {
        *expected = received;
        // Zero bytes means kTimedOut and any partial count means kShort, so callers can tell a
        // missing reply from a cut one.
        return received == 0 ? FrameResult::kTimedOut : FrameResult::kShort;
    }
    if (want == 0) {
        return FrameResult::kDone; // an acknowledgement byte
    }
    // The LRC covers buffer[1] to buffer[want - 1] and is compared with the byte that follows
    // them.
    if (Lrc(buffer, want) != buffer[want]) {
        err(HUX_LOG_INFO, "HUXDR> Receive() LRC error");
        return FrameResult::kBadLrc;
    }
    return FrameResult::kDone;
}

// Addresses go high byte first, so first = 0x0123 gives frame[3] = 0x01 and frame[4] = 0x23. Send
// later puts the LRC at frame[7].
void BuildRangeRequest(uint8_t *frame, uint8_t command, uint16_t first, uint16_t last) {
    frame[0] = kFrameHead0;
    frame[1] = kFrameHead1;
    frame[2] = command;
    frame[3] = static_cast<uint8_t>(first >> 8);
    frame[4] = static_cast<uint8_t>(first & 0xFF);
    frame[5] = static_cast<uint8_t>(last >> 8);
    frame[6] = static_cast<uint8_t>(last & 0xFF);
}

} // namespace hux
