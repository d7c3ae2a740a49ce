// Arbitrary /set payloads through the MQTT front's parser, and arbitrary
// text through its JSON string quoting. Invariants: an accepted payload is
// a value of 0..65535 that its own decimal text gives again; a refusal
// has a reason; quoted text is one JSON string of printable characters
// and whole UTF-8 sequences, whatever went in.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hostapp/huxgate/mqtt/mqtt_payload.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// `s` is valid UTF-8 with no control characters.
bool CleanUtf8(const std::string &s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) {
            return false;
        }
        const size_t n = c < 0x80 ? 1 : c >= 0xF5 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        if (n == 0 || i + n > s.size()) {
            return false;
        }
        for (size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        // The code point: no overlong form, no surrogate, none past U+10FFFF.
        uint32_t cp = n == 1 ? c : c & (0xFF >> (n + 1));
        for (size_t k = 1; k < n; ++k) {
            cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        }
        const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            return false;
        }
        i += n;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    uint32_t value = 0;
    std::string why;
    if (hg::mqtt::ParseSetValue(text, size, &value, &why)) {
        Check(value <= 65535 && why.empty());
        const std::string again = std::to_string(value);
        uint32_t same = 0;
        Check(hg::mqtt::ParseSetValue(again.data(), again.size(), &same, &why) && same == value);
    } else {
        Check(!why.empty());
    }
    const std::string quoted = hg::mqtt::JsonString(std::string(text, size));
    Check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"' && CleanUtf8(quoted));
    for (size_t i = 1; i + 1 < quoted.size(); ++i) {
        if (quoted[i] == '\\') {
            ++i; // an escape: its character is not the end
        } else {
            Check(quoted[i] != '"');
        }
    }
    return 0;
}
