/*
 * Serves an HTTP JSON interface to the gateway. SplitTarget, ParseQuery and ParseValueBody take
 * apart a request. The constructor expands each controller's served ranges into one entry per gate
 * and an index by gate text and name. Handle routes healthz, the status page and gate paths; for a
 * PUT or a fresh read it checks the bearer token before revealing anything about controllers. Gate
 * answers from the marker cache, or returns a pending read or write decision; once that is carried
 * out, Finish turns the outcome into an HTTP status and a value. StatusJson joins the
 * per-controller documents into one text.
 */
#include "hostapp/huxgate/http/http_api.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "hostapp/client/gate.h"

namespace hg::http {

namespace {

using json = nlohmann::ordered_json;

// These limits keep a path small; SplitTarget enforces them.
constexpr size_t kMaxSegments = 8;
constexpr size_t kMaxSegmentBytes = 64;

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The escape is decoded first and the control-character check runs on the result, so an encoded
// control character such as %00 is refused too. A "%" with fewer than two characters after it is a
// bad escape.
bool Decode(const std::string &in, std::string *out, std::string *why) {
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '%') {
            const int hi = i + 2 < in.size() ? HexDigit(in[i + 1]) : -1;
            const int lo = i + 2 < in.size() ? HexDigit(in[i + 2]) : -1;
            if (hi < 0 || lo < 0) {
                *why = "a bad %-escape in the path";
                return false;
            }
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        // Control characters name nothing served and would only end up in
        // an error text.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            *why = "a control character in the path";
            return false;
        }
        out->push_back(c);
    }
    return true;
}

// Modbus tables whose clients may write; entries of other fronts say so
// themselves.
bool RangeWritable(const ServedRange &r) {
    // A range with writable set always counts; otherwise only holding and coils ranges do.
    return r.writable || r.kind == "holding" || r.kind == "coils";
}

// The number of bytes a fresh read must fetch: 2 for a word, 1 for a byte or a bit.
uint32_t ElementBytes(const Element &e) {
    return e.bit < 0 && e.area == 'W' ? 2 : 1;
}

const char *Width(const Element &e) {
    return e.bit >= 0 ? "bit" : e.area == 'W' ? "word" : "byte";
}

uint32_t MaxValue(const Element &e) {
    return e.bit >= 0 ? 1 : e.area == 'W' ? 65535 : 255;
}

// 64 becomes "0040h".
std::string Hex4(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%04Xh", v);
    return text;
}

Decision Answer(int status, std::string body) {
    Decision d;
    d.status = status;
    d.body = std::move(body);
    return d;
}

Decision Error(int status, const std::string &text) {
    return Answer(status, ErrorJson(text));
}

// Parity 0..4 picks N, O, E, M or S, and any other value gives '?': baud 9600, 8 data bits, parity
// 0, 1 stop bit give "9600 8N1".
std::string LineText(const LineSettings &s) {
    static const char kParity[] = "NOEMS";
    const char parity = s.parity < 5 ? kParity[s.parity] : '?';
    return std::to_string(s.baud) + " " + std::to_string(s.dataBits) + parity + (s.stopBits == 2 ? "2" : "1");
}

// A time of 0 or less means never read and shows as null.
json TimeOrNull(int64_t wallMs) {
    return wallMs > 0 ? json(IsoTime(wallMs)) : json(nullptr);
}

} // namespace

// The query is split off at the first '?'. Segments are split on '/' before they are decoded, so
// an escaped slash stays inside its segment. "/" and a trailing slash give no empty segment, but
// "//x" is refused. Example: "/api/v1/status?x" gives [api, v1, status] and the query "x".
bool SplitTarget(const std::string &target, std::vector<std::string> *segments, std::string *query,
                 std::string *why) {
    segments->clear();
    query->clear();
    if (target.empty() || target[0] != '/') {
        *why = "the path must start with /";
        return false;
    }
    const size_t mark = target.find('?');
    const std::string path = target.substr(0, mark);
    if (mark != std::string::npos) {
        *query = target.substr(mark + 1);
    }
    size_t at = 1;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string raw = path.substr(at, end - at);
        if (raw.empty()) {
            if (end == path.size()) {
                break; // a trailing slash, or "/" itself
            }
            *why = "an empty segment in the path";
            return false;
        }
        // The segment count is checked before a ninth segment is decoded.
        if (segments->size() == kMaxSegments) {
            *why = "too many segments in the path";
            return false;
        }
        std::string segment;
        if (!Decode(raw, &segment, why)) {
            return false;
        }
        // The length limit applies to the decoded text, so "%41%41" counts as 2 bytes.
        if (segment.empty() || segment.size() > kMaxSegmentBytes) {
            *why = segment.empty() ? "an empty segment in the path" : "a segment of the path is too long";
            return false;
        }
        segments->push_back(std::move(segment));
        at = end + 1;
    }
    return true;
}

// Pairs are split on '&', and empty pairs such as a trailing '&' are skipped. The last fresh
// setting wins: "fresh=1&fresh=0" gives false.
bool ParseQuery(const std::string &query, bool *fresh, std::string *why) {
    *fresh = false;
    if (query.empty()) {
        return true;
    }
    size_t at = 0;
    while (at <= query.size()) {
        size_t end = query.find('&', at);
        if (end == std::string::npos) {
            end = query.size();
        }
        const std::string pair = query.substr(at, end - at);
        if (pair == "fresh=1") {
            *fresh = true;
        } else if (pair == "fresh=0") {
            *fresh = false;
        } else if (!pair.empty()) {
            *why = pair.rfind("fresh=", 0) == 0 ? "fresh takes 0 or 1" : "unknown query parameter";
            return false;
        }
        at = end + 1;
    }
    return true;
}

bool ParseValueBody(const std::string &body, uint32_t *value, std::string *why) {
    // Parsing with exceptions off marks bad JSON as discarded instead of throwing.
    const json doc = json::parse(body, nullptr, false);
    if (doc.is_discarded()) {
        *why = "the body is not JSON";
        return false;
    }
    if (!doc.is_object() || doc.size() != 1 || !doc.contains("v")) {
        *why = "the body must be {\"v\": VALUE}";
        return false;
    }
    const json &v = doc["v"];
    if (!v.is_number_integer()) {
        *why = "v must be an integer";
        return false;
    }
    // The JSON library keeps non-negative integers as unsigned and negative ones as signed. Both
    // kinds are range-checked before the int64 read, so 70000 and -1 both fail.
    if (v.is_number_unsigned() ? v.get<uint64_t>() > 65535 : (v.get<int64_t>() < 0 || v.get<int64_t>() > 65535)) {
        *why = "v must be 0 to 65535";
        return false;
    }
    *value = static_cast<uint32_t>(v.get<int64_t>());
    return true;
}

// The scheme is matched without regard to case. Spaces after it are skipped and trailing spaces
// and tabs are trimmed: "bearer  abc " gives "abc". "Bearer " alone fails the length check, and
// "Bearer    " yields an empty token and false.
bool BearerToken(const std::string &header, std::string *token) {
    static const char kScheme[] = "bearer ";
    const size_t n = sizeof kScheme - 1;
    if (header.size() <= n) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        const char c = header[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kScheme[i]) {
            return false;
        }
    }
    size_t start = n;
    while (start < header.size() && header[start] == ' ') {
        ++start;
    }
    size_t end = header.size();
    while (end > start && (header[end - 1] == ' ' || header[end - 1] == '\t')) {
        --end;
    }
    *token = header.substr(start, end - start);
    return !token->empty();
}

bool SameToken(const std::string &given, const std::string &token) {
    // Digests of equal length, compared without an early end: the time
    // tells nothing about where the two differ, nor about their lengths.
    unsigned char a[SHA256_DIGEST_LENGTH];
    unsigned char b[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(given.data()), given.size(), a);
    SHA256(reinterpret_cast<const unsigned char *>(token.data()), token.size(), b);
    // An empty configured token never matches, so without a token every PUT and every fresh read
    // gets 401.
    return CRYPTO_memcmp(a, b, sizeof a) == 0 && !token.empty();
}

// Each character costs a start bit, the data bits, a parity bit if parity is used, and the stop
// bits: 9600 8N1 is 10 bits, so 960 bytes per second.
double LineCapacity(const LineSettings &s) {
    const double bits = 1 + s.dataBits + (s.parity != 0 ? 1 : 0) + (s.stopBits == 2 ? 2 : 1);
    return s.baud / bits;
}

std::string IsoTime(int64_t wallMs) {
    const time_t seconds = static_cast<time_t>(wallMs / 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[96];
    // The time is in UTC. The millisecond field is folded into 0..999 even for a negative time:
    // 1500 gives "1970-01-01T00:00:01.500Z".
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(((wallMs % 1000) + 1000) % 1000));
    return text;
}

std::string ErrorJson(const std::string &text) {
    // The replace handler swaps invalid UTF-8, such as bytes from a decoded path, for a
    // replacement character instead of letting dump throw.
    return json{{"error", text}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string ValueJson(const ElementValue &value) {
    json out = {{"v", value.value}, {"q", QualityName(value.quality)}, {"ts", TimeOrNull(value.readWallMs)}};
    return out.dump();
}

// Each element of each served range becomes one gate, keyed by its gate text. An element served by
// several ranges is one gate: its kinds collect without repeats and writable is the OR over those
// ranges. A name comes only from a single-element range, and a later one replaces an earlier one.
Api::Api(const Config &config, std::vector<const MarkerCache *> caches, std::vector<const LineStats *> stats,
         std::string token, std::string version, int64_t startedWallMs)
    : config_(config), caches_(std::move(caches)), stats_(std::move(stats)), token_(std::move(token)),
      version_(std::move(version)), startedWallMs_(startedWallMs) {
    for (const ControllerConfig &c : config_.controllers) {
        std::vector<GateInfo> gates;
        std::map<std::string, int> index;
        for (const ServedRange &r : c.ranges) {
            for (uint32_t i = 0; i < r.count; ++i) {
                Element e;
                e.area = r.area;
                e.maxAgeMs = r.maxAgeMs;
                r.Element(i, &e.byte, &e.bit);
                const std::string text = r.ElementGate(i);
                auto [at, added] = index.emplace(text, static_cast<int>(gates.size()));
                if (added) {
                    gates.push_back(GateInfo{e, text, "", {}, false});
                }
                GateInfo &g = gates[static_cast<size_t>(at->second)];
                if (std::find(g.kinds.begin(), g.kinds.end(), r.kind) == g.kinds.end()) {
                    g.kinds.push_back(r.kind);
                }
                g.writable = g.writable || RangeWritable(r);
                if (r.count == 1 && !r.name.empty()) {
                    g.name = r.name;
                }
            }
        }
        // Names after every gate text, so that a gate's text always names
        // that gate.
        for (size_t g = 0; g < gates.size(); ++g) {
            if (!gates[g].name.empty()) {
                // emplace never overwrites, so a name equal to a gate text or to an earlier name
                // is ignored.
                index.emplace(gates[g].name, static_cast<int>(g));
            }
        }
        gates_.push_back(std::move(gates));
        index_.push_back(std::move(index));
    }
}

// Names and texts are first matched exactly. Only then is the segment upper-cased and parsed as a
// gate: a parse failure gives 400, and a valid gate that is not served gives 404. The index is
// searched with the upper-cased text as written.
int Api::Lookup(size_t controller, const std::string &segment, int *status, std::string *error) const {
    const std::map<std::string, int> &index = index_[controller];
    auto it = index.find(segment);
    if (it != index.end()) {
        return it->second;
    }
    // Gate texts in any case: mw00040 is MW00040.
    std::string text = segment;
    for (char &c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    GateAddr addr{};
    std::string why;
    // A '.' makes the segment parse as a bit gate.
    const bool bit = text.find('.') != std::string::npos;
    if (!ParseGateLocally(text, bit, &addr, &why)) {
        *status = 400;
        *error = "'" + segment + "' is neither a gate (MWnnnnn, MBnnnnn, MBnnnnn.b) nor a name of " +
                 config_.controllers[controller].name + ": " + why;
        return -1;
    }
    it = index.find(text);
    if (it != index.end()) {
        return it->second;
    }
    *status = 404;
    *error = text + " is not served for " + config_.controllers[controller].name;
    return -1;
}

Decision Api::Handle(const ApiRequest &request, int64_t nowMs, int64_t nowWallMs) const {
    std::vector<std::string> path;
    std::string query;
    std::string why;
    if (!SplitTarget(request.target, &path, &query, &why)) {
        return Error(400, why);
    }
    // HEAD is answered like GET.
    const bool get = request.method == "GET" || request.method == "HEAD";
    if (path.size() == 1 && path[0] == "healthz") {
        if (!get) {
            return Error(405, "healthz takes GET");
        }
        json reasons = json::array();
        // Any line that is not online adds a reason and turns the answer into 503.
        for (size_t i = 0; i < stats_.size(); ++i) {
            const LineSnapshot s = stats_[i]->Snapshot();
            if (s.state != LineState::kOnline) {
                std::string reason = config_.controllers[i].name + ": " + LineStateName(s.state) + " since " +
                                     IsoTime(s.sinceWallMs);
                if (!s.lastError.empty()) {
                    reason += " (last error: " + s.lastError + ")";
                }
                reasons.push_back(reason);
            }
        }
        json out = {{"ok", reasons.empty()}};
        if (!reasons.empty()) {
            out["reasons"] = reasons;
        }
        return Answer(reasons.empty() ? 200 : 503, out.dump(-1, ' ', false, json::error_handler_t::replace));
    }
    if (path.size() < 2 || path[0] != "api" || path[1] != "v1") {
        return Error(404, "no such path");
    }
    if (path.size() == 3 && path[2] == "status") {
        if (!get) {
            return Error(405, "status takes GET");
        }
        return Answer(200, StatusJson(nowMs, nowWallMs));
    }
    // Only /api/v1/controllers/NAME/gates/GATE remains.
    if (path.size() != 6 || path[2] != "controllers" || path[4] != "gates") {
        return Error(404, "no such path");
    }
    if (!get && request.method != "PUT") {
        return Error(405, "a gate takes GET and PUT");
    }
    bool fresh = false;
    // The query is parsed only on gate paths; everywhere else it is ignored.
    if (!ParseQuery(query, &fresh, &why)) {
        return Error(400, why);
    }
    // Whoever must show the token shows it first: a caller without it
    // learns nothing about what is served.
    if (request.method == "PUT" || fresh) {
        std::string given;
        if (!BearerToken(request.authorization, &given) || !SameToken(given, token_)) {
            return Error(401, token_.empty() ? "writes over HTTP are off: [http] has no token_file"
                                             : "a valid Authorization: Bearer token is needed");
        }
    }
    size_t controller = config_.controllers.size();
    // With duplicate names, the last matching controller is used.
    for (size_t i = 0; i < config_.controllers.size(); ++i) {
        if (config_.controllers[i].name == path[3]) {
            controller = i;
        }
    }
    if (controller == config_.controllers.size()) {
        return Error(404, "no controller named '" + path[3] + "'");
    }
    return Gate(request, controller, path[5], fresh, nowMs);
}

Decision Api::Gate(const ApiRequest &request, size_t controller, const std::string &segment, bool fresh,
                   int64_t nowMs) const {
    int status = 0;
    std::string error;
    const int found = Lookup(controller, segment, &status, &error);
    if (found < 0) {
        return Error(status, error);
    }
    const GateInfo &g = gates_[controller][static_cast<size_t>(found)];
    Decision d;
    d.controller = controller;
    d.element = g.element;
    d.gate = g.gate;
    if (request.method != "PUT") {
        // A fresh read returns a pending kRead of readBytes bytes from the element's byte. Finish
        // turns the bytes read into the answer.
        if (fresh) {
            d.kind = Decision::kRead;
            d.readOffset = g.element.byte;
            d.readBytes = ElementBytes(g.element);
            return d;
        }
        const ElementValue v = caches_[controller]->Value(g.element, nowMs);
        // Only a never-read value is refused; any other quality is answered with 200 and its
        // quality in "q".
        if (v.quality == Quality::kNever) {
            return Answer(503, json{{"error", g.gate + " of " + config_.controllers[controller].name +
                                                  " has not been read yet"},
                                    {"q", "never"}}
                                   .dump());
        }
        return Answer(200, ValueJson(v));
    }
    uint32_t value = 0;
    std::string why;
    if (!ParseValueBody(request.body, &value, &why)) {
        return Error(400, why);
    }
    // The range check comes before the read-only and writable checks, so 300 for a byte gets 400
    // even on a read-only gateway.
    if (value > MaxValue(g.element)) {
        return Error(400, g.gate + " is a " + Width(g.element) + ": v must be 0 to " +
                              std::to_string(MaxValue(g.element)));
    }
    if (config_.readOnly) {
        return Error(403, "the gateway is read only");
    }
    if (!g.writable) {
        return Error(403, g.gate + " of " + config_.controllers[controller].name + " is not writable");
    }
    d.kind = Decision::kWrite;
    d.value = static_cast<uint16_t>(value);
    // A single element becomes one write: a block for a word or a byte, and a bit write for a bit,
    // since one bit cannot make a whole byte.
    d.writes = MergeWrites({ElementWrite{g.element.area, g.element.byte, g.element.bit, d.value}});
    return d;
}

Decision Api::Finish(const Decision &pending, WriteOutcome outcome, const std::vector<uint8_t> &bytes,
                     int64_t nowWallMs) const {
    const std::string what = pending.gate + " of " + config_.controllers[pending.controller].name;
    // Only kConfirmed falls through to the value answer.
    switch (outcome) {
    case WriteOutcome::kConfirmed:
        break;
    case WriteOutcome::kRefused:
        return Error(502, what + ": the driver refused the write");
    case WriteOutcome::kFailed:
        return Error(504, what + (pending.kind == Decision::kWrite
                                      ? ": the controller did not confirm the write (it may or may not have been written)"
                                      : ": the controller did not answer"));
    case WriteOutcome::kExpired:
        return Error(504, what + ": not started within write_timeout_ms; not carried out");
    case WriteOutcome::kStopped:
        return Error(503, what + ": the gateway is stopping");
    }
    ElementValue v;
    v.quality = Quality::kGood;
    v.readWallMs = nowWallMs;
    // A confirmed write reports the value sent rather than reading it back. A read decodes
    // `bytes`, and too few bytes give 0: bytes[0] = 0x08 with bit 3 gives 1.
    if (pending.kind == Decision::kWrite) {
        v.value = pending.value;
    } else if (pending.element.bit >= 0) {
        v.value = bytes.empty() ? 0 : (bytes[0] >> pending.element.bit) & 1;
    } else if (pending.element.area == 'W') {
        v.value = bytes.size() < 2 ? 0 : static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    } else {
        v.value = bytes.empty() ? 0 : bytes[0];
    }
    return Answer(200, ValueJson(v));
}

std::string Api::ControllerJson(size_t i, int64_t nowMs, int64_t nowWallMs) const {
    const ControllerConfig &c = config_.controllers[i];
    const LineSnapshot s = stats_[i]->Snapshot();
    json transactions = json::object();
    // Transaction counts nest as kind, then result, each keyed by its name.
    for (int k = 0; k < static_cast<int>(TxKind::kCount); ++k) {
        json results = json::object();
        for (int r = 0; r < static_cast<int>(TxResult::kCount); ++r) {
            results[TxResultName(static_cast<TxResult>(r))] = s.transactions[k][r];
        }
        transactions[TxKindName(static_cast<TxKind>(k))] = results;
    }
    json lastError = nullptr;
    if (!s.lastError.empty()) {
        lastError = {{"text", s.lastError}, {"at", IsoTime(s.lastErrorWallMs)}};
    }
    json gates = json::array();
    for (const GateInfo &g : gates_[i]) {
        const ElementValue v = caches_[i]->Value(g.element, nowMs);
        json row = {{"gate", g.gate},
                    {"width", Width(g.element)},
                    {"kinds", g.kinds},
                    {"writable", g.writable && !config_.readOnly},
                    {"v", v.quality == Quality::kNever ? json(nullptr) : json(v.value)},
                    {"q", QualityName(v.quality)},
                    {"ts", TimeOrNull(v.readWallMs)},
                    {"age_ms", v.quality == Quality::kNever ? json(nullptr) : json(nowWallMs - v.readWallMs)}};
        if (!g.name.empty()) {
            row["name"] = g.name;
        }
        gates.push_back(std::move(row));
    }
    const double capacity = LineCapacity(c.settings);
    json classes = json::array();
    for (const ClassSnapshot &k : s.classes) {
        classes.push_back({{"class", k.name},
                           {"interval_ms", k.intervalMs},
                           {"blocks", k.blocks},
                           {"bytes_per_second", k.bytesPerSecond},
                           {"round_ms", k.roundMs >= 0 ? json(k.roundMs) : json(nullptr)},
                           {"mean_age_ms", k.ageCount > 0 ? json(k.ageSumSeconds * 1000 / k.ageCount) : json(nullptr)}});
    }
    // The configured timeout is reported as timeout × 10: 50 gives 500.
    json out = {
        {"name", c.name},
        {"state", LineStateName(s.state)},
        {"since", IsoTime(s.sinceWallMs)},
        {"port", c.port},
        {"line", {{"settings", LineText(c.settings)},
                  {"baud", c.settings.baud},
                  {"timeout_ms", c.timeout * 10}}},
        {"marker_area", s.markerEnd != 0 ? json(Hex4(s.markerStart) + ".." + Hex4(s.markerEnd)) : json(nullptr)},
        {"poll_ms", c.pollMs},
        {"max_age_ms", c.maxAgeMs},
        {"poll_cycle_ms", s.pollCycleMs >= 0 ? json(s.pollCycleMs) : json(nullptr)},
        {"classes", classes},
        {"poll_line_share", s.pollShare},
        {"overloaded", s.overloaded},
        {"cycles", s.cycles},
        {"line_load",
         {{"bytes_per_second", s.lineBytesPerSecond},
          {"capacity_bytes_per_second", capacity},
          {"fraction", capacity > 0 ? s.lineBytesPerSecond / capacity : 0.0}}},
        {"line_bytes", s.lineBytes},
        {"transactions", transactions},
        {"retries", s.retries},
        {"errors", s.errors},
        {"confirmations", s.confirmations},
        {"lines_lost", s.linesLost},
        {"last_error", lastError},
        {"gates", gates},
    };
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string Api::StatusJson(int64_t nowMs, int64_t nowWallMs) const {
    // The gateway part is small and is dumped on its own. Each controller's document is then added
    // as text, one at a time.
    std::string out = json{{"version", version_},
                           {"started", IsoTime(startedWallMs_)},
                           {"now", IsoTime(nowWallMs)},
                           {"read_only", config_.readOnly},
                           {"writes", Writes()}}
                          .dump();
    // {"gateway":{...},"controllers":[...]} without building one tree of
    // every gate of every controller.
    std::string text = "{\"gateway\":" + out + ",\"controllers\":[";
    for (size_t i = 0; i < config_.controllers.size(); ++i) {
        if (i > 0) {
            text += ',';
        }
        text += ControllerJson(i, nowMs, nowWallMs);
    }
    text += "]}";
    return text;
}

} // namespace hg::http
