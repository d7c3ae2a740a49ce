/*
 * Reads the gateway's TOML configuration into a Config and reports the first problem as
 * source:line: message. ParseConfig checks the top-level keys and lets each front read its
 * sections. It then reads every [[controller]]: its line settings and timing, and for each kind a
 * front names, the [[controller.KIND]] ranges, whose first and last gates go through the caller's
 * parser. The toml_read helpers return a fallback for an absent key and throw ConfigError with the
 * node's line on a wrong type or value. ServedRange and ControllerConfig map a range to the marker
 * bytes it covers.
 */
#include "hostapp/huxgate/core/config.h"

#include <algorithm>
#include <set>

#include "hostapp/client/gate.h"

namespace hg {

uint32_t ServedRange::LastByte() const {
    if (bits) {
        // A bit range continues from its bit: offset 10, bit 6, count 5 gives (6 + 5 - 1) / 8 = 1,
        // so the last byte is 11. Words take two bytes each: offset 20, count 3 ends at byte 25.
        return offset + (static_cast<uint32_t>(bit) + count - 1) / 8;
    }
    return offset + count * (area == 'W' ? 2 : 1) - 1;
}

void ServedRange::Element(uint32_t i, uint32_t *byte, int *bitOut) const {
    if (bits) {
        // Bits run across byte edges: offset 10, bit 6, element 3 is position 89, which is byte
        // 11, bit 1.
        const uint32_t position = offset * 8 + static_cast<uint32_t>(bit) + i;
        *byte = position / 8;
        *bitOut = static_cast<int>(position % 8);
    } else {
        *byte = offset + i * (area == 'W' ? 2 : 1);
        *bitOut = -1;
    }
}

std::string ServedRange::ElementGate(uint32_t i) const {
    uint32_t byte = 0;
    int b = -1;
    Element(i, &byte, &b);
    return hc::GateText(area, byte, b);
}

uint32_t ControllerConfig::LastByte() const {
    // Returns the highest byte any range covers. With no ranges it returns 0, and MarkerCache
    // checks for that case separately.
    uint32_t last = 0;
    for (const ServedRange &r : ranges) {
        last = std::max(last, r.LastByte());
    }
    return last;
}

bool ParseGateLocally(const std::string &text, bool bit, GateAddr *addr, std::string *why) {
    const size_t n = text.size();
    // Accepts M, then B or W, then five digits, optionally followed by '.' and a bit from 0 to 7.
    // MW00010 and MB00003.7 pass; MW10 does not.
    bool ok = (n == 7 || n == 9) && text[0] == 'M' && (text[1] == 'B' || text[1] == 'W');
    for (size_t i = 2; ok && i < 7; ++i) {
        ok = text[i] >= '0' && text[i] <= '9';
    }
    if (ok && n == 9) {
        ok = text[7] == '.' && text[8] >= '0' && text[8] <= '7';
    }
    if (!ok) {
        *why = "not a marker gate";
        return false;
    }
    const int32_t number = std::stoi(text.substr(2, 5));
    // A word gate names a byte offset that must be even, and the index is that offset halved, so
    // MW00010 gives index 5.
    if (text[1] == 'W' && number % 2 != 0) {
        *why = "word gate with an odd offset";
        return false;
    }
    // The form must match what the caller asks for: a bit gate when bit is set, and a byte or word
    // gate otherwise.
    if (bit != (n == 9)) {
        *why = bit ? "a bit gate is needed" : "a byte or word gate is needed";
        return false;
    }
    addr->reserved = 0;
    addr->area = text[1];
    addr->width = text[1] == 'W' ? 16 : 8;
    addr->index = text[1] == 'W' ? number / 2 : number;
    addr->bit = n == 9 ? text[8] - '0' : -1;
    return true;
}

namespace toml_read {

int LineOf(const toml::node &node) {
    return static_cast<int>(node.source().begin.line);
}

void OnlyKeys(const toml::table &table, const std::vector<std::string> &keys, const std::string &where) {
    for (const auto &[key, value] : table) {
        if (std::find(keys.begin(), keys.end(), key.str()) == keys.end()) {
            // Throws at the first key not in keys, at that key's line.
            throw ConfigError{LineOf(value), "unknown key '" + std::string(key.str()) + "' in " + where};
        }
    }
}

long long Integer(const toml::table &table, std::string_view key, long long fallback, long long lo, long long hi,
                  const std::string &where) {
    // An absent key gives the fallback without a range check. value_exact rejects non-integers
    // such as floats, and lo and hi are both allowed.
    const toml::node *node = table.get(key);
    if (node == nullptr) {
        return fallback;
    }
    const auto value = node->value_exact<int64_t>();
    if (!value) {
        throw ConfigError{LineOf(*node), std::string(key) + " in " + where + " must be an integer"};
    }
    if (*value < lo || *value > hi) {
        throw ConfigError{LineOf(*node), std::string(key) + " in " + where + " must be " + std::to_string(lo) +
                                             " to " + std::to_string(hi)};
    }
    return *value;
}

std::string String(const toml::table &table, std::string_view key, const std::string &fallback,
                   const std::string &where, int tableLine, bool required) {
    const toml::node *node = table.get(key);
    if (node == nullptr) {
        // An absent required key is reported at the table's line, since there is no node to point
        // at.
        if (required) {
            throw ConfigError{tableLine, where + " needs " + std::string(key)};
        }
        return fallback;
    }
    const auto value = node->value_exact<std::string>();
    if (!value) {
        throw ConfigError{LineOf(*node), std::string(key) + " in " + where + " must be a string"};
    }
    return *value;
}

bool Boolean(const toml::table &table, std::string_view key, bool fallback, const std::string &where) {
    const toml::node *node = table.get(key);
    if (node == nullptr) {
        return fallback;
    }
    const auto value = node->value_exact<bool>();
    if (!value) {
        throw ConfigError{LineOf(*node), std::string(key) + " in " + where + " must be true or false"};
    }
    return *value;
}

} // namespace toml_read

namespace {

using namespace toml_read;

// The range's first element through the driver's parser, and its last one,
// so that every gate the range names exists.
void ReadRange(const toml::table &t, const FrontConfig::Kind &kind, const ControllerConfig &c,
               const GateParser &parseGate, ServedRange *r) {
    const std::string where = "controller." + kind.name + " of " + c.name;
    r->gate = String(t, "gate", "", where, r->line, true);
    // t.get("gate") finds a node here, because String above throws when gate is absent.
    const int gateLine = LineOf(*t.get("gate"));
    GateAddr addr{};
    std::string why;
    // A kind of either form takes the form of its gate: a bit gate has a '.'.
    const bool bits = kind.eitherForm ? r->gate.find('.') != std::string::npos : kind.bits;
    r->bits = bits;
    if (!parseGate(r->gate, bits, &addr, &why)) {
        throw ConfigError{gateLine, "gate '" + r->gate + "' refused: " + why +
                                        (kind.eitherForm ? " (MWnnnnn, MBnnnnn or MBnnnnn.b)"
                                         : bits          ? " (coils and discrete inputs take bits, MBnnnnn.b)"
                                                         : " (registers take MWnnnnn or MBnnnnn)")};
    }
    // The parser may accept a bit of a word gate, but ranges take bits only of marker bytes.
    if (bits && addr.area != 'B') {
        const char *rule = kind.eitherForm ? "bits are taken of marker bytes (MBnnnnn.b)"
                                           : "coils and discrete inputs take bits of marker bytes";
        throw ConfigError{gateLine, "gate '" + r->gate + "': " + rule};
    }
    r->area = static_cast<char>(addr.area);
    // offset is always a byte offset, so a word index is doubled back: MW00010 gives 10.
    r->offset = static_cast<uint32_t>(addr.area == 'W' ? addr.index * 2 : addr.index);
    r->bit = addr.bit;
    const uint32_t last = r->LastByte();
    const std::string lastText = r->ElementGate(r->count - 1);
    GateAddr lastAddr{};
    // The last element must also parse and end by byte 99999. MW99998 with count 2 reaches byte
    // 100001 and is refused.
    if (last > 99999 || !parseGate(lastText, bits, &lastAddr, &why)) {
        throw ConfigError{gateLine, "gate '" + r->gate + "' with count " + std::to_string(r->count) +
                                        " runs past the last marker gate"};
    }
}

// The line's settings and the driver's timing for one controller.
void ReadLine(const toml::table &t, const std::string &where, ControllerConfig *c) {
    c->settings.baud = static_cast<uint16_t>(Integer(t, "baud", 9600, 50, 65535, where));
    c->settings.dataBits = static_cast<uint16_t>(Integer(t, "data_bits", 8, 5, 8, where));
    const long long stop = Integer(t, "stop_bits", 1, 1, 2, where);
    c->settings.stopBits = static_cast<uint16_t>(stop == 2 ? 2 : 0);
    const std::string parity = String(t, "parity", "none", where, c->line);
    static const char *const kParity[] = {"none", "odd", "even", "mark", "space"};
    bool known = false;
    for (uint16_t i = 0; i < 5; ++i) {
        if (parity == kParity[i]) {
            // parity is stored as its index in kParity, from none at 0 to space at 4.
            c->settings.parity = i;
            known = true;
        }
    }
    if (!known) {
        // t.get("parity") finds a node here, because an absent parity defaults to none, which is
        // known.
        throw ConfigError{LineOf(*t.get("parity")), "parity must be none, odd, even, mark or space"};
    }
    c->timeout = static_cast<int32_t>(Integer(t, "timeout", 100, 1, 6000, where));
    c->pollMs = static_cast<int>(Integer(t, "poll_ms", 500, 10, 3600000, where));
    // An absent max_age_ms defaults to three poll intervals, so the check below can fail only on a
    // key that is present, and t.get then finds it.
    c->maxAgeMs = static_cast<int>(Integer(t, "max_age_ms", 3LL * c->pollMs, 1, 86400000, where));
    if (c->maxAgeMs < c->pollMs) {
        // Every read between two polls would be answered as too old.
        throw ConfigError{LineOf(*t.get("max_age_ms")), "max_age_ms of " + c->name + " (" +
                                                            std::to_string(c->maxAgeMs) + ") is below its poll_ms (" +
                                                            std::to_string(c->pollMs) + ")"};
    }
    c->retryMs = static_cast<int>(Integer(t, "retry_ms", 1000, 10, 3600000, where));
    c->writeTimeoutMs = static_cast<int>(Integer(t, "write_timeout_ms", 2000, 10, 600000, where));
}

// An entry's poll interval (its own, else the controller's) and the age
// limit of its values: its own, else the controller's when it is polled at
// the controller's interval, else three of its own intervals.
void ReadTimes(const toml::table &t, const std::string &where, const ControllerConfig &c, ServedRange *r) {
    r->pollMs = static_cast<int>(Integer(t, "poll_ms", c.pollMs, 10, 3600000, where));
    // With a controller at poll_ms 500 and max_age_ms 1500, an entry with poll_ms 500 gets 1500,
    // and one with poll_ms 2000 gets 6000.
    const int fallback = r->pollMs == c.pollMs ? c.maxAgeMs : 3 * r->pollMs;
    r->maxAgeMs = static_cast<int>(Integer(t, "max_age_ms", fallback, 1, 86400000, where));
    if (r->maxAgeMs < r->pollMs) {
        // Every read between two polls would be answered as too old.
        throw ConfigError{LineOf(*t.get("max_age_ms")), "max_age_ms of " + where + " (" +
                                                            std::to_string(r->maxAgeMs) + ") is below its poll_ms (" +
                                                            std::to_string(r->pollMs) + ")"};
    }
}

// The [[controller.KIND]] tables of every front, in the order the fronts
// name their kinds.
void ReadRanges(const toml::table &t, const GateParser &parseGate, const std::vector<FrontConfig *> &fronts,
                ControllerConfig *c) {
    for (FrontConfig *front : fronts) {
        for (const FrontConfig::Kind &kind : front->Kinds()) {
            const toml::node *node = t.get(kind.name);
            // A kind the table does not name simply has no ranges.
            if (node == nullptr) {
                continue;
            }
            const toml::array *array = node->as_array();
            if (array == nullptr) {
                throw ConfigError{LineOf(*node), kind.name + " of " + c->name + " must be [[controller." +
                                                     kind.name + "]] tables"};
            }
            for (const toml::node &element : *array) {
                const toml::table *et = element.as_table();
                if (et == nullptr) {
                    throw ConfigError{LineOf(element), kind.name + " of " + c->name + " must hold tables"};
                }
                const std::string where = "controller." + kind.name + " of " + c->name;
                // An entry may hold its front's keys for this kind plus the four keys every entry
                // takes.
                std::vector<std::string> keys = front->EntryKeys(kind.name);
                keys.push_back("gate");
                keys.push_back("count");
                keys.push_back("poll_ms");
                keys.push_back("max_age_ms");
                OnlyKeys(*et, keys, where);
                ServedRange r;
                r.kind = kind.name;
                r.bits = kind.bits;
                r.line = LineOf(*et);
                // count and the times are set before the front's ReadEntry and before ReadRange,
                // which needs count to check the last element; DescribeEntry sees the finished
                // range.
                r.count = static_cast<uint32_t>(Integer(*et, "count", 1, 1, 65536, where));
                ReadTimes(*et, where, *c, &r);
                front->ReadEntry(*et, *c, r);
                ReadRange(*et, kind, *c, parseGate, &r);
                front->DescribeEntry(*et, &r);
                c->ranges.push_back(std::move(r));
            }
        }
    }
    // A controller that maps no range at all is refused.
    if (c->ranges.empty()) {
        throw ConfigError{c->line, "controller " + c->name + " maps nothing"};
    }
}

void ReadController(const toml::table &t, const GateParser &parseGate, const std::vector<FrontConfig *> &fronts,
                    ControllerConfig *c) {
    c->line = LineOf(t);
    std::string where = "[[controller]]";
    // The allowed keys are the line's own keys, each front's controller keys and one key per kind
    // name.
    std::vector<std::string> keys = {"name",    "port",    "baud",       "data_bits", "parity",
                                     "stop_bits", "timeout", "poll_ms", "max_age_ms", "retry_ms",
                                     "write_timeout_ms"};
    for (FrontConfig *front : fronts) {
        for (const std::string &k : front->ControllerKeys()) {
            keys.push_back(k);
        }
        for (const FrontConfig::Kind &kind : front->Kinds()) {
            keys.push_back(kind.name);
        }
    }
    OnlyKeys(t, keys, where);
    c->name = String(t, "name", "", where, c->line, true);
    if (c->name.empty()) {
        throw ConfigError{c->line, "a controller's name must not be empty"};
    }
    where = "controller " + c->name;
    for (FrontConfig *front : fronts) {
        front->ReadController(t, *c);
    }
    c->port = String(t, "port", "", where, c->line, true);
    // The port must be nonempty and shorter than HUX_NAME_SIZE. t.get("port") finds a node,
    // because String required it.
    if (c->port.empty() || c->port.size() >= HUX_NAME_SIZE) {
        throw ConfigError{LineOf(*t.get("port")), "port of " + c->name + " must have 1 to 11 characters"};
    }
    ReadLine(t, where, c);
    ReadRanges(t, parseGate, fronts, c);
}

} // namespace

bool ParseConfig(std::string_view text, const std::string &source, const GateParser &parseGate,
                 const std::vector<FrontConfig *> &fronts, Config *config, std::string *error) {
    *config = Config{};
    // Every problem below is thrown as ConfigError and turned into one message at the end; config
    // keeps whatever was read before the error.
    try {
        toml::table root;
        try {
            root = toml::parse(text, source);
        } catch (const toml::parse_error &e) {
            // A TOML syntax error becomes a ConfigError at its own line.
            throw ConfigError{static_cast<int>(e.source().begin.line), std::string(e.description())};
        }
        std::vector<std::string> keys = {"read_only", "controller"};
        for (FrontConfig *front : fronts) {
            for (const std::string &s : front->Sections()) {
                keys.push_back(s);
            }
        }
        // Fronts that exist but were left out of this build: say so, rather
        // than calling their section unknown.
        static const char *const kOptionalFronts[] = {"mqtt", "http"};
        for (const char *name : kOptionalFronts) {
            const toml::node *node = root.get(name);
            // An optional front's section that none of the given fronts claims gets its own
            // message instead of "unknown key".
            if (node != nullptr && std::find(keys.begin(), keys.end(), name) == keys.end()) {
                throw ConfigError{LineOf(*node),
                                  std::string("[") + name + "]: this huxgate is built without its " + name + " front"};
            }
        }
        OnlyKeys(root, keys, "the file");
        config->readOnly = Boolean(root, "read_only", false, "the file");
        for (FrontConfig *front : fronts) {
            front->ReadSections(root, config);
        }
        const toml::node *controllers = root.get("controller");
        if (controllers == nullptr || !controllers->is_array_of_tables()) {
            throw ConfigError{controllers == nullptr ? 1 : LineOf(*controllers),
                              "the file needs at least one [[controller]]"};
        }
        std::set<std::string> names;
        for (const toml::node &node : *controllers->as_array()) {
            ControllerConfig c;
            // is_array_of_tables was checked above, so as_table finds a table for each element.
            ReadController(*node.as_table(), parseGate, fronts, &c);
            // Names are compared after the controller is read, so a duplicate is reported at the
            // second one's line.
            if (!names.insert(c.name).second) {
                throw ConfigError{c.line, "controller name " + c.name + " is used twice"};
            }
            config->controllers.push_back(std::move(c));
        }
        for (FrontConfig *front : fronts) {
            // Each front's Finish gets the whole Config after every controller has been read.
            front->Finish(*config);
        }
    } catch (const ConfigError &f) {
        *error = source + ":" + std::to_string(f.line) + ": " + f.what;
        return false;
    }
    return true;
}

} // namespace hg
