// Gate address parser.
#include "driver/gates/parse.h"

#include <cstring>

#include "driver/gates/gate.h"
#include "driver/abi/log.h"

namespace hux {
namespace {

// Ends in a NUL so that strchr can search it as a string of the two area letters.
constexpr char kAreas[] = {static_cast<char>(kAreaByte), static_cast<char>(kAreaWord), '\0'};
constexpr const char *kDigits = "0123456789";

// The characters allowed at each position of an address text.
constexpr const char *kPositionSets[9] = {
    "M", kAreas, kDigits, kDigits, kDigits, kDigits, kDigits, ".", "01234567",
};

bool InSet(char c, const char *set) {
    // A NUL is in no set (strchr would find the terminator).
    return c != '\0' && std::strchr(set, c) != nullptr;
}

} // namespace

// Checks the length, then each character against its position's set, and only then decodes; for
// example "MW00012.3" gives area W, width 16, n 12, index 6 and bit 3.
ParseResult Parse(GateDef *def) {
    const char *text = def->address;
    const size_t length = std::strlen(text);
    // Only the forms without and with a bit pass, which also keeps i below 9 when it indexes
    // kPositionSets.
    if (length != 7 && length != 9) {
        err(HUX_LOG_INFO, "HUXDR> Parse() wrong length address string '%s'", text);
        return ParseResult::kRejected;
    }
    for (size_t i = 0; i < length; ++i) {
        if (!InSet(text[i], kPositionSets[i])) {
            err(HUX_LOG_INFO, "HUXDR> Parse() Illegal character %d in '%s'", static_cast<int>(i), text);
            return ParseResult::kRejected;
        }
    }

    GateAddr *addr = &def->gateAddr;
    addr->reserved = 0;
    addr->area = text[1];
    addr->width = addr->area == kAreaWord ? 16 : 8;
    addr->bit = -1;

    // All five characters are known digits here, so n runs from 0 to 99999 and cannot overflow.
    int32_t n = 0;
    for (size_t i = 2; i <= 6; ++i) {
        n = n * 10 + (text[i] - '0');
    }
    // An odd word address is rejected because the index halves n; area, width and bit are already
    // written into gateAddr by then.
    if (addr->area == kAreaWord && (n % 2) != 0) {
        err(HUX_LOG_INFO, "HUXDR> Parse() word gate sould have even address '%s'", text);
        return ParseResult::kRejected;
    }
    // A word gate counts words: MW00012 gives index 6, while MB00012 gives index 12.
    addr->index = addr->area == kAreaByte ? n : n / 2;
    if (length == 9) {
        addr->bit = text[8] - '0';
    }
    return ParseResult::kAccepted;
}

ParseResult SingleParse(GateDef *def) {
    const ParseResult result = Parse(def);
    if (result != ParseResult::kAccepted) {
        return result;
    }
    const int32_t type = def->gateType;
    // Without a bit, only gate types 0, 1, 2, 4 and 5 pass; with a bit, only the digital type
    // passes.
    if (def->gateAddr.bit == -1) {
        if (type == 0 || type == 1 || type == 2 || type == 4 || type == 5) {
            return ParseResult::kAccepted;
        }
        err(HUX_LOG_INFO, "HUXDR> SingleParse() Gate type should be analog 16-bit");
        return ParseResult::kRejected;
    }
    if (type == HUX_GATE_DIGITAL) {
        return ParseResult::kAccepted;
    }
    err(HUX_LOG_INFO, "HUXDR> SingleParse() Gate type should be DIGITAL");
    return ParseResult::kRejected;
}

ParseResult BlockParse(GateDef *def) {
    const ParseResult result = Parse(def);
    if (result != ParseResult::kAccepted) {
        return result;
    }
    if (def->gateAddr.bit != -1) {
        err(HUX_LOG_INFO, "HUXDR> BlockParse() digital gates not allowed as block");
        return ParseResult::kRejected;
    }
    // BlockLimit is 64 for a byte area and 32 for a word area, so a word block of 33 elements is
    // rejected.
    if (def->blockSize > BlockLimit(def->gateAddr.area)) {
        err(HUX_LOG_INFO, "HUXDR> BlockParse() block size should be <= 64 bytes");
        return ParseResult::kRejected;
    }
    return ParseResult::kAccepted;
}

} // namespace hux
