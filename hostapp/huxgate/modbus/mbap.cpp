/*
 * Cuts Modbus TCP requests from a connection's bytes and builds the answers, with every 16-bit
 * field big-endian. CutFrame checks the protocol id and length before it waits for the rest of a
 * frame, and points the frame into the caller's buffer instead of copying it. Every answer goes
 * through AppendAnswer, which writes the transaction, protocol 0, the length and the unit ahead of
 * the PDU.
 */
#include "hostapp/huxgate/modbus/mbap.h"

namespace hg::modbus {

namespace {

uint16_t Be16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void PutBe16(std::vector<uint8_t> *out, uint16_t v) {
    out->push_back(static_cast<uint8_t>(v >> 8));
    out->push_back(static_cast<uint8_t>(v & 0xFF));
}

} // namespace

Cut CutFrame(const uint8_t *data, size_t size, MbapFrame *frame, std::string *why) {
    if (size < kMbapHeaderBytes) {
        // Judge what has come so far: a stream that is already wrong waits for nothing.
        if (size >= 4 && Be16(data + 2) != 0) {
            *why = "bad MBAP header (protocol " + std::to_string(Be16(data + 2)) + ")";
            return Cut::kBad;
        }
        return Cut::kNeedMore;
    }
    const uint16_t protocol = Be16(data + 2);
    const uint16_t length = Be16(data + 4);
    if (protocol != 0 || length < kMinMbapLength || length > kMaxMbapLength) {
        *why = "bad MBAP header (protocol " + std::to_string(protocol) + ", length " + std::to_string(length) +
               ")";
        return Cut::kBad;
    }
    // The six bytes before the length field are added to the length, which counts the unit id and
    // the PDU: a length of 6 gives a 12-byte frame with a 5-byte PDU.
    const size_t total = 6u + length;
    if (size < total) {
        return Cut::kNeedMore;
    }
    frame->transaction = Be16(data);
    frame->unit = data[6];
    // Points into `data`, so the frame is valid only while the caller's buffer stays unchanged.
    frame->pdu = data + kMbapHeaderBytes;
    frame->pduBytes = total - kMbapHeaderBytes;
    frame->frameBytes = total;
    return Cut::kFrame;
}

void AppendAnswer(std::vector<uint8_t> *out, uint16_t transaction, uint8_t unit, const uint8_t *pdu,
                  size_t pduBytes) {
    PutBe16(out, transaction);
    PutBe16(out, 0);
    // The extra 1 is the unit byte: a 2-byte exception PDU gets length 3.
    PutBe16(out, static_cast<uint16_t>(pduBytes + 1));
    out->push_back(unit);
    out->insert(out->end(), pdu, pdu + pduBytes);
}

void AppendException(std::vector<uint8_t> *out, uint16_t transaction, uint8_t unit, uint8_t function,
                     uint8_t code) {
    const uint8_t pdu[2] = {static_cast<uint8_t>(function | 0x80), code};
    AppendAnswer(out, transaction, unit, pdu, sizeof pdu);
}

void AppendReadAnswer(std::vector<uint8_t> *out, uint16_t transaction, uint8_t unit, uint8_t function,
                      const std::vector<uint16_t> &values) {
    // The zero initialiser clears every bit byte, which the OR below relies on; the values must
    // fit in 250 bytes, that is at most 125 registers or 2000 bits.
    uint8_t pdu[2 + 250] = {function, 0};
    size_t bytes = 0;
    if (function == 0x01 || function == 0x02) {
        // For example, 10 coils take 2 bytes, and a nonzero value at i = 9 sets bit 1 of pdu[3].
        bytes = (values.size() + 7) / 8;
        for (size_t i = 0; i < values.size(); ++i) {
            if (values[i] != 0) {
                pdu[2 + i / 8] = static_cast<uint8_t>(pdu[2 + i / 8] | 1u << (i % 8));
            }
        }
    } else {
        bytes = values.size() * 2;
        for (size_t i = 0; i < values.size(); ++i) {
            pdu[2 + 2 * i] = static_cast<uint8_t>(values[i] >> 8);
            pdu[3 + 2 * i] = static_cast<uint8_t>(values[i] & 0xFF);
        }
    }
    // Fits in a byte because the data is at most 250 bytes.
    pdu[1] = static_cast<uint8_t>(bytes);
    AppendAnswer(out, transaction, unit, pdu, 2 + bytes);
}

} // namespace hg::modbus
