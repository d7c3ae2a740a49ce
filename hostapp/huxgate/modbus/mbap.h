// Modbus TCP framing: a request is cut from a connection's bytes by its MBAP
// header's length alone, and answers are built with the header that names
// the request they answer. No sockets here: the server and the fuzzer share it.
#ifndef HUXGATE_MODBUS_MBAP_H
#define HUXGATE_MODBUS_MBAP_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hg::modbus {

constexpr size_t kMbapHeaderBytes = 7; // transaction, protocol, length, unit
// The header's length counts the unit id and the PDU, which is at most 253 bytes.
constexpr uint16_t kMinMbapLength = 2;
constexpr uint16_t kMaxMbapLength = 254;
constexpr size_t kMaxAduBytes = 6 + kMaxMbapLength;

struct MbapFrame {
    uint16_t transaction = 0;
    uint8_t unit = 0;
    const uint8_t *pdu = nullptr; // function code first
    size_t pduBytes = 0;
    size_t frameBytes = 0; // header and PDU: what the frame takes from the stream
};

enum class Cut {
    kNeedMore, // not a whole frame yet
    kFrame,    // `frame` is the first request
    kBad,      // the header breaks the protocol: the stream cannot be trusted
};

// Cuts the first frame from `data`. kBad for a protocol id other than 0 or a
// length outside 2..254, with the reason in `why`; nothing of such a frame
// may be acted on.
Cut CutFrame(const uint8_t *data, size_t size, MbapFrame *frame, std::string *why);

// Appends an answer (header and PDU) to `out`.
void AppendAnswer(std::vector<uint8_t> *out, uint16_t transaction, uint8_t unit, const uint8_t *pdu,
                  size_t pduBytes);
// Appends an exception answer: the function code with its high bit set, then the code.
void AppendException(std::vector<uint8_t> *out, uint16_t transaction, uint8_t unit, uint8_t function,
                     uint8_t code);
// Appends the answer to a read: functions 1 and 2 pack the values as bits
// (0 or 1, first at bit 0), functions 3 and 4 send them as registers.
void AppendReadAnswer(std::vector<uint8_t> *out, uint16_t transaction, uint8_t unit, uint8_t function,
                      const std::vector<uint16_t> &values);

} // namespace hg::modbus

#endif // HUXGATE_MODBUS_MBAP_H
