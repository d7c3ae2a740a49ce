/*
 * Formats a marker gate's text: area letter, byte offset zero-padded to five digits and, for a
 * non-negative bit, a ".bit" suffix.
 */
#include "hostapp/client/gate.h"

#include <cstdio>

namespace hc {

std::string GateText(char area, uint32_t offset, int bit) {
    char text[32];
    if (bit >= 0) {
        std::snprintf(text, sizeof text, "M%c%05u.%d", area, offset, bit);
    } else {
        std::snprintf(text, sizeof text, "M%c%05u", area, offset);
    }
    return text;
}

} // namespace hc
