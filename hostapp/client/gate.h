// Gates as a host keeps them: the text, the address the driver's parser
// filled in, and the gate type that text asks of the single parser.
#ifndef HUXCLIENT_GATE_H
#define HUXCLIENT_GATE_H

#include <cstdint>
#include <string>

#include "driver/abi/huxdrvr.h"

namespace hc {

struct Gate {
    std::string text;
    GateAddr addr{};
    bool IsBit() const { return addr.bit != -1; }
    bool IsWord() const { return addr.area == 'W'; }
    // The gate type the single parser accepts for this text: digital for a
    // bit gate (one with a '.'), else analog.
    int32_t GateType() const { return TypeOf(text); }
    static int32_t TypeOf(const std::string &text) {
        return text.find('.') != std::string::npos ? HUX_GATE_DIGITAL : HUX_GATE_ANALOG;
    }
};

// The text of a marker byte, word or bit by its byte offset: "MB00012",
// "MW00040", "MB00012.3".
std::string GateText(char area, uint32_t offset, int bit = -1);

} // namespace hc

#endif // HUXCLIENT_GATE_H
