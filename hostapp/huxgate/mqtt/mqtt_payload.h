// The MQTT front's payloads: what a /set message may carry, and the JSON
// the front publishes (values, statuses, write results). No broker here.
#ifndef HUXGATE_MQTT_PAYLOAD_H
#define HUXGATE_MQTT_PAYLOAD_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace hg::mqtt {

// The longest /set payload looked at; a longer one is refused unread.
constexpr size_t kMaxSetPayload = 256;

// A /set payload: a JSON number that is a whole number ("4660", " 17\n",
// "1e3", "2.0") or an object with that number as its one key "v"
// ({"v": 4660}). True with the value; false with the reason in `why`
// (the payload itself is never quoted in it). A value below 0 or above
// 65535 is refused here; the gate's own range is the caller's to check.
bool ParseSetValue(const char *data, size_t size, uint32_t *value, std::string *why);

// Milliseconds since the epoch as ISO 8601 UTC with milliseconds:
// "2026-03-01T12:00:05.123Z".
std::string IsoTime(int64_t wallMs);

// `text` as a JSON string, quotes included; control characters escaped and
// bytes that are not UTF-8 replaced, so that the result is always JSON.
std::string JsonString(const std::string &text);

// {"v":4660,"q":"good","ts":"…"} and, for a change sent after an outage,
// ,"hist":true before the closing brace.
std::string ValuePayload(uint32_t value, const char *quality, int64_t tsWallMs, bool hist);

// {"ok":true} or {"ok":false,"error":"…"}.
std::string ResultPayload(bool ok, const std::string &error);

} // namespace hg::mqtt

#endif // HUXGATE_MQTT_PAYLOAD_H
