/*
 * Parses /set payloads by hand and builds the JSON the front publishes. A Cursor walks the bytes,
 * and Number reads one JSON number as decimal digits plus a power-of-ten shift, so whole-number
 * checks need no floating point. ParseSetValue accepts a bare number or a one-key {"v": …} object
 * and nothing after it. IsoTime, JsonString, ValuePayload and ResultPayload format timestamps,
 * strings and the value and result objects.
 */
#include "hostapp/huxgate/mqtt/mqtt_payload.h"

#include <cstdio>
#include <ctime>

namespace hg::mqtt {

namespace {

constexpr const char *kExpected = "a /set takes a whole number or {\"v\": number}";

bool Space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool Digit(char c) {
    return c >= '0' && c <= '9';
}

struct Cursor {
    const char *p;
    const char *end;
    void SkipSpace() {
        while (p < end && Space(*p)) {
            ++p;
        }
    }
    bool Take(char c) {
        if (p < end && *p == c) {
            ++p;
            return true;
        }
        return false;
    }
};

// A JSON number at the cursor, as a whole number of at most 65535. The
// grammar is JSON's; a fraction must be zeros and an exponent must leave a
// whole number.
bool Number(Cursor *c, uint32_t *value, std::string *why) {
    // The sign is only noted here and refused after the value is known, so "-0" and "-0.0e3" still
    // give 0.
    const bool negative = c->Take('-');
    if (c->p >= c->end || !Digit(*c->p)) {
        *why = kExpected;
        return false;
    }
    // The digits before and after the point, without leading zeros; a
    // number with more significant digits than this is out of range.
    std::string digits;
    int pointAt = 0; // digits before the point
    // A leading 0 adds no digit, so "0.5" leaves digits as "5" after the fraction is read.
    if (*c->p == '0') {
        ++c->p;
        if (c->p < c->end && Digit(*c->p)) {
            *why = "a number must not have leading zeros";
            return false;
        }
    } else {
        while (c->p < c->end && Digit(*c->p)) {
            // The cap bounds the string's growth; 32 integer digits are far beyond 65535 whatever
            // the exponent.
            if (digits.size() < 32) {
                digits += *c->p;
            } else {
                *why = "out of range";
                return false;
            }
            ++c->p;
        }
    }
    pointAt = static_cast<int>(digits.size());
    if (c->Take('.')) {
        if (c->p >= c->end || !Digit(*c->p)) {
            *why = kExpected;
            return false;
        }
        while (c->p < c->end && Digit(*c->p)) {
            if (digits.size() >= 64) {
                *why = "a number of too many digits";
                return false;
            }
            digits += *c->p;
            ++c->p;
        }
    }
    long exponent = 0;
    if (c->p < c->end && (*c->p == 'e' || *c->p == 'E')) {
        ++c->p;
        bool negativeExponent = false;
        if (!c->Take('+')) {
            negativeExponent = c->Take('-');
        }
        if (c->p >= c->end || !Digit(*c->p)) {
            *why = kExpected;
            return false;
        }
        while (c->p < c->end && Digit(*c->p)) {
            // Accumulation stops past 1000, which keeps the long from overflowing; any such
            // exponent still fails later on the shift bound or the cut.
            if (exponent < 1000) {
                exponent = exponent * 10 + (*c->p - '0');
            }
            ++c->p;
        }
        exponent = negativeExponent ? -exponent : exponent;
    }
    // The value is digits x 10^(pointAt + exponent - digits.size()).
    const long shift = pointAt + exponent - static_cast<long>(digits.size());
    // Stripping leading zeros leaves the shift unchanged, because the shift counts from the end of
    // the digit string.
    while (!digits.empty() && digits.front() == '0') {
        digits.erase(digits.begin());
    }
    if (digits.empty()) {
        *value = 0; // zero, whatever its sign and exponent
        return true;
    }
    std::string whole = digits;
    if (shift < 0) {
        const size_t cut = static_cast<size_t>(-shift);
        // A cut longer than the digits, or a nonzero digit inside it, leaves a fraction: "0.05"
        // has digits "5" and cut 2.
        if (cut > whole.size() || whole.find_first_not_of('0', whole.size() - cut) != std::string::npos) {
            *why = "not a whole number";
            return false;
        }
        whole.resize(whole.size() - cut);
    } else if (shift > 0) {
        // The digits start nonzero here, so a shift above 8 means at least 10^9; this also bounds
        // the zeros appended.
        if (shift > 8) {
            *why = "out of range";
            return false;
        }
        whole.append(static_cast<size_t>(shift), '0');
    }
    if (negative) {
        *why = "out of range (below 0)";
        return false;
    }
    // Five digits can still exceed the range ("65536"), so the value itself is checked after this.
    if (whole.size() > 5) {
        *why = "out of range (above 65535)";
        return false;
    }
    uint32_t v = 0;
    for (const char d : whole) {
        v = v * 10 + static_cast<uint32_t>(d - '0');
    }
    if (v > 65535) {
        *why = "out of range (above 65535)";
        return false;
    }
    *value = v;
    return true;
}

} // namespace

bool ParseSetValue(const char *data, size_t size, uint32_t *value, std::string *why) {
    if (size == 0) {
        *why = "empty payload; " + std::string(kExpected);
        return false;
    }
    if (size > kMaxSetPayload) {
        *why = "payload of " + std::to_string(size) + " bytes; at most " + std::to_string(kMaxSetPayload);
        return false;
    }
    Cursor c{data, data + size};
    c.SkipSpace();
    uint32_t v = 0;
    // The object form accepts exactly one key "v", written with no escapes. Spaces may come before
    // and after the key, the colon and the number.
    if (c.Take('{')) {
        c.SkipSpace();
        static const char kKey[] = "\"v\"";
        for (const char *k = kKey; *k != '\0'; ++k) {
            if (!c.Take(*k)) {
                *why = kExpected;
                return false;
            }
        }
        c.SkipSpace();
        if (!c.Take(':')) {
            *why = kExpected;
            return false;
        }
        c.SkipSpace();
        if (!Number(&c, &v, why)) {
            return false;
        }
        c.SkipSpace();
        if (!c.Take('}')) {
            *why = kExpected;
            return false;
        }
    } else if (!Number(&c, &v, why)) {
        return false;
    }
    c.SkipSpace();
    // Anything after the number or the closing brace, apart from whitespace, refuses the payload.
    if (c.p != c.end) {
        *why = kExpected;
        return false;
    }
    *value = v;
    return true;
}

std::string IsoTime(int64_t wallMs) {
    // This is floor division for times before the epoch: -1 ms gives seconds -1 and ms 999, so the
    // milliseconds stay within 0 to 999.
    const int64_t seconds = wallMs >= 0 ? wallMs / 1000 : (wallMs - 999) / 1000;
    const int ms = static_cast<int>(wallMs - seconds * 1000);
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char text[96]; // room for any int the format could be given
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return text;
}

std::string JsonString(const std::string &text) {
    std::string out = "\"";
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c < 0x20 || c == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
            ++i;
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // A UTF-8 sequence is copied whole when it is one; anything else
        // becomes U+FFFD.
        const size_t n = c >= 0xF5 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        bool good = n > 0 && i + n <= text.size();
        for (size_t k = 1; good && k < n; ++k) {
            good = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        }
        if (good && n == 3) {
            const auto c1 = static_cast<unsigned char>(text[i + 1]);
            // E0 followed by a byte below A0 would be an overlong form, and ED followed by A0 or
            // more would encode a UTF-16 surrogate.
            good = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0); // overlong, surrogates
        }
        if (good && n == 4) {
            const auto c1 = static_cast<unsigned char>(text[i + 1]);
            good = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90); // overlong, past U+10FFFF
        }
        if (good) {
            out.append(text, i, n);
            i += n;
        } else {
            // Only the lead byte is replaced; any continuation bytes after it then each become
            // U+FFFD on their own passes.
            out += "\\ufffd";
            ++i;
        }
    }
    out += '"';
    return out;
}

std::string ValuePayload(uint32_t value, const char *quality, int64_t tsWallMs, bool hist) {
    std::string out =
        "{\"v\":" + std::to_string(value) + ",\"q\":\"" + quality + "\",\"ts\":\"" + IsoTime(tsWallMs) + "\"";
    out += hist ? ",\"hist\":true}" : "}";
    return out;
}

std::string ResultPayload(bool ok, const std::string &error) {
    // The error goes through JsonString, so arbitrary bytes in the message still give valid JSON.
    return ok ? "{\"ok\":true}" : "{\"ok\":false,\"error\":" + JsonString(error) + "}";
}

} // namespace hg::mqtt
