/*
 * Reads huxgate's TOML configuration into a Config and checks it. ParseConfig parses the text with
 * toml++, reads [server] through ReadServer and each [[controller]] through ReadController, which
 * runs ReadLine, ReadMaps (one ReadMap per map) and CheckOverlaps in that order, then requires
 * controller names and units to be unique. Every check throws a Failure carrying the line it
 * concerns, and ParseConfig catches it in one place to build "SOURCE:LINE: what". Gates are
 * validated by the caller's GateParser; ParseGateLocally gives the marker gate grammar without a
 * driver and GateText writes gate texts back in that grammar.
 */
#include "hostapp/huxgate/config.h"

#include "hostapp/huxgate/address.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <set>
#include <toml++/toml.h>

namespace hg {

const char *TableName(Table table) {
    switch (table) {
    case Table::Coils:
        return "coils";
    case Table::Discrete:
        return "discrete";
    case Table::Holding:
        return "holding";
    case Table::Input:
        return "input";
    }
    // Reached only for a value outside the four enumerators.
    return "?";
}

// Bit maps run on through following bytes: bit 6 with count 5 covers bits 6..10, so offset + 10 /
// 8 = offset + 1. Word maps take two bytes each: offset 10 with count 3 ends at 10 + 6 - 1 = 15.
uint32_t MapEntry::LastByte() const {
    if (IsBitTable(table)) {
        return offset + (static_cast<uint32_t>(bit) + count - 1) / 8;
    }
    return offset + count * (area == 'W' ? 2 : 1) - 1;
}

uint32_t ControllerConfig::LastByte() const {
    // A controller without maps gives 0.
    uint32_t last = 0;
    for (const MapEntry &m : maps) {
        last = std::max(last, m.LastByte());
    }
    return last;
}

// %05u pads to the five digits the grammar needs: ('B', 12, 3) gives "MB00012.3". The offset is a
// byte offset, so for 'W' it is twice the word number.
std::string GateText(char area, uint32_t offset, int bit) {
    char text[32];
    if (bit >= 0) {
        std::snprintf(text, sizeof text, "M%c%05u.%d", area, offset, bit);
    } else {
        std::snprintf(text, sizeof text, "M%c%05u", area, offset);
    }
    return text;
}

bool ParseGateLocally(const std::string &text, bool bit, GateAddr *addr, std::string *why) {
    const size_t n = text.size();
    // Seven characters for "MB00012", nine for "MB00012.3".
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
    // Five digits were checked above, so stoi cannot throw and the number is 0..99999.
    const int32_t number = std::stoi(text.substr(2, 5));
    // A word offset counts bytes and must be even: "MW00041" is refused.
    if (text[1] == 'W' && number % 2 != 0) {
        *why = "word gate with an odd offset";
        return false;
    }
    if (bit != (n == 9)) {
        *why = bit ? "a bit gate is needed" : "a byte or word gate is needed";
        return false;
    }
    addr->reserved = 0;
    addr->area = text[1];
    addr->width = text[1] == 'W' ? 16 : 8;
    // Words are stored as word numbers, "MW00040" as index 20; ReadMap doubles it back to a byte
    // offset.
    addr->index = text[1] == 'W' ? number / 2 : number;
    addr->bit = n == 9 ? text[8] - '0' : -1;
    return true;
}

namespace {

// Thrown by every reader below and caught only in ParseConfig.
struct Failure {
    int line;
    std::string what;
};

int LineOf(const toml::node &node) {
    return static_cast<int>(node.source().begin.line);
}

// The first key not in `keys` fails the whole read, so a misspelt key is an error rather than
// silently ignored.
void OnlyKeys(const toml::table &table, std::initializer_list<std::string_view> keys,
              const std::string &where) {
    for (const auto &[key, value] : table) {
        if (std::find(keys.begin(), keys.end(), key.str()) == keys.end()) {
            throw Failure{LineOf(value), "unknown key '" + std::string(key.str()) + "' in " + where};
        }
    }
}

// value_exact refuses 1.0 and "5" alike. A missing key returns `fallback` without the range check.
long long Integer(const toml::table &table, std::string_view key, long long fallback, long long lo,
                  long long hi, const std::string &where) {
    const toml::node *node = table.get(key);
    if (node == nullptr) {
        return fallback;
    }
    const auto value = node->value_exact<int64_t>();
    if (!value) {
        throw Failure{LineOf(*node), std::string(key) + " in " + where + " must be an integer"};
    }
    if (*value < lo || *value > hi) {
        throw Failure{LineOf(*node), std::string(key) + " in " + where + " must be " + std::to_string(lo) +
                                         " to " + std::to_string(hi)};
    }
    return *value;
}

// A missing required key has no node of its own, so the enclosing table's line is reported.
std::string String(const toml::table &table, std::string_view key, const std::string &fallback,
                   const std::string &where, int tableLine, bool required = false) {
    const toml::node *node = table.get(key);
    if (node == nullptr) {
        if (required) {
            throw Failure{tableLine, where + " needs " + std::string(key)};
        }
        return fallback;
    }
    const auto value = node->value_exact<std::string>();
    if (!value) {
        throw Failure{LineOf(*node), std::string(key) + " in " + where + " must be a string"};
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
        throw Failure{LineOf(*node), std::string(key) + " in " + where + " must be true or false"};
    }
    return *value;
}

// Each setting's fallback is the field's current value, so the ServerConfig defaults stay when a
// key is left out.
void ReadServer(const toml::table &t, ServerConfig *server) {
    const std::string where = "[server]";
    OnlyKeys(t, {"listen", "max_clients", "read_only", "idle_timeout", "request_timeout_ms"}, where);
    server->line = LineOf(t);
    // Only split and checked here; the host is not looked up, so a name that does not resolve
    // still passes.
    if (const toml::node *node = t.get("listen")) {
        const std::string listen = String(t, "listen", "", where, 0);
        HostPort hp;
        std::string why;
        if (!ParseHostPort(listen, &hp, &why)) {
            throw Failure{LineOf(*node), "listen must be \"HOST:PORT\": '" + listen + "': " + why};
        }
        server->host = hp.host;
        server->port = hp.port;
        server->listenLine = LineOf(*node);
    }
    server->maxClients = static_cast<int>(Integer(t, "max_clients", server->maxClients, 1, 1000, where));
    server->readOnly = Boolean(t, "read_only", server->readOnly, where);
    server->idleTimeoutS =
        static_cast<int>(Integer(t, "idle_timeout", server->idleTimeoutS, 0, 86400, where));
    server->requestTimeoutMs =
        static_cast<int>(Integer(t, "request_timeout_ms", server->requestTimeoutMs, 10, 60000, where));
}

// The map's first element through the driver's parser, and its last one, so
// that every gate the map names exists.
void ReadMap(const toml::table &t, Table table, const std::string &controller, const GateParser &parseGate,
             MapEntry *m) {
    const std::string where = "controller." + std::string(TableName(table)) + " of " + controller;
    OnlyKeys(t, {"address", "gate", "count"}, where);
    m->table = table;
    m->line = LineOf(t);
    // Checked here because Integer would silently fall back to 0 for a missing address.
    if (t.get("address") == nullptr) {
        throw Failure{m->line, where + " needs address"};
    }
    m->address = static_cast<uint32_t>(Integer(t, "address", 0, 0, 65535, where));
    m->count = static_cast<uint32_t>(Integer(t, "count", 1, 1, 65536, where));
    // Both values are at most 65536, so the sum cannot overflow: address 65000 with count 600
    // gives 65600 and is refused.
    if (m->address + m->count > 65536) {
        throw Failure{m->line, where + ": address + count runs past 65535"};
    }
    m->gate = String(t, "gate", "", where, m->line, true);
    // Not null: String above threw if gate was missing.
    const int gateLine = LineOf(*t.get("gate"));
    const bool bit = IsBitTable(table);
    GateAddr addr{};
    std::string why;
    if (!parseGate(m->gate, bit, &addr, &why)) {
        throw Failure{gateLine, "gate '" + m->gate + "' refused: " + why +
                                    (bit ? " (coils and discrete inputs take bits, MBnnnnn.b)"
                                         : " (registers take MWnnnnn or MBnnnnn)")};
    }
    if (bit && addr.area != 'B') {
        throw Failure{gateLine,
                      "gate '" + m->gate + "': coils and discrete inputs take bits of marker bytes"};
    }
    m->area = static_cast<char>(addr.area);
    // Word gates come back as word numbers and are doubled so `offset` is always in bytes.
    m->offset = static_cast<uint32_t>(addr.area == 'W' ? addr.index * 2 : addr.index);
    m->bit = addr.bit;
    // The last element's gate is built and parsed too. Bits: offset 12, bit 6, count 5 gives byte
    // 13, bit (6 + 5 - 1) % 8 = 2, "MB00013.2". Words: offset 40, count 3 gives last byte 45, so
    // the word starts at 44, "MW00044".
    const uint32_t last = m->LastByte();
    const std::string lastText = bit ? GateText('B', last, static_cast<int>((m->bit + m->count - 1) % 8))
                                     : GateText(m->area, m->area == 'W' ? last - 1 : last);
    GateAddr lastAddr{};
    // A byte beyond 99999 cannot be written in five digits, so it is refused before GateText would
    // print six.
    if (last > 99999 || !parseGate(lastText, bit, &lastAddr, &why)) {
        throw Failure{gateLine, "gate '" + m->gate + "' with count " + std::to_string(m->count) +
                                    " runs past the last marker gate"};
    }
}

// The line's settings and the driver's timing for one controller.
void ReadLine(const toml::table &t, const std::string &where, ControllerConfig *c) {
    c->settings.baud = static_cast<uint16_t>(Integer(t, "baud", 9600, 50, 65535, where));
    c->settings.dataBits = static_cast<uint16_t>(Integer(t, "data_bits", 8, 5, 8, where));
    const long long stop = Integer(t, "stop_bits", 1, 1, 2, where);
    // One stop bit is stored as 0 and two as 2.
    c->settings.stopBits = static_cast<uint16_t>(stop == 2 ? 2 : 0);
    const std::string parity = String(t, "parity", "none", where, c->line);
    // The parity is stored as its index in this list: "odd" becomes 1.
    static const char *const kParity[] = {"none", "odd", "even", "mark", "space"};
    bool known = false;
    for (uint16_t i = 0; i < 5; ++i) {
        if (parity == kParity[i]) {
            c->settings.parity = i;
            known = true;
        }
    }
    if (!known) {
        // parity is present here: the fallback "none" always matches, so only a written value can
        // be unknown.
        throw Failure{LineOf(*t.get("parity")), "parity must be none, odd, even, mark or space"};
    }
    c->timeout = static_cast<int32_t>(Integer(t, "timeout", 100, 1, 6000, where));
    c->pollMs = static_cast<int>(Integer(t, "poll_ms", 500, 10, 3600000, where));
    // Left out, max_age_ms is three poll intervals: poll_ms 500 gives 1500.
    c->maxAgeMs = static_cast<int>(Integer(t, "max_age_ms", 3LL * c->pollMs, 1, 86400000, where));
    if (c->maxAgeMs < c->pollMs) {
        // Every read between two polls would be answered as too old.
        throw Failure{LineOf(*t.get("max_age_ms")), "max_age_ms of " + c->name + " (" +
                                                         std::to_string(c->maxAgeMs) + ") is below its poll_ms (" +
                                                         std::to_string(c->pollMs) + ")"};
    }
    c->retryMs = static_cast<int>(Integer(t, "retry_ms", 1000, 10, 3600000, where));
    c->writeTimeoutMs = static_cast<int>(Integer(t, "write_timeout_ms", 2000, 10, 600000, where));
}

// The [[controller.holding]], input, coils and discrete tables, in that order.
void ReadMaps(const toml::table &t, const GateParser &parseGate, ControllerConfig *c) {
    // This order fixes the order of c->maps, whatever order the file uses.
    const std::pair<const char *, Table> kinds[] = {{"holding", Table::Holding},
                                                    {"input", Table::Input},
                                                    {"coils", Table::Coils},
                                                    {"discrete", Table::Discrete}};
    for (const auto &[key, table] : kinds) {
        const toml::node *node = t.get(key);
        if (node == nullptr) {
            continue;
        }
        const toml::array *array = node->as_array();
        // A single [controller.holding] table instead of an array of tables ends up here.
        if (array == nullptr) {
            throw Failure{LineOf(*node),
                          std::string(key) + " of " + c->name + " must be [[controller." + key + "]] tables"};
        }
        for (const toml::node &element : *array) {
            const toml::table *mt = element.as_table();
            if (mt == nullptr) {
                throw Failure{LineOf(element), std::string(key) + " of " + c->name + " must hold tables"};
            }
            MapEntry m;
            ReadMap(*mt, table, c->name, parseGate, &m);
            c->maps.push_back(std::move(m));
        }
    }
    if (c->maps.empty()) {
        throw Failure{c->line, "controller " + c->name + " maps nothing"};
    }
}

// Maps of one table must not share a Modbus address.
void CheckOverlaps(const ControllerConfig &c) {
    // Pointers are sorted so c.maps keeps the file's order.
    std::vector<const MapEntry *> sorted;
    for (const MapEntry &m : c.maps) {
        sorted.push_back(&m);
    }
    std::sort(sorted.begin(), sorted.end(), [](const MapEntry *a, const MapEntry *b) {
        // After sorting by table then address, comparing neighbours is enough: with no neighbour
        // overlapping, each map starts past the one before it. Address 10 with count 5 covers
        // 10..14, so a next map at 14 is refused.
        return a->table != b->table ? a->table < b->table : a->address < b->address;
    });
    for (size_t i = 1; i < sorted.size(); ++i) {
        const MapEntry &a = *sorted[i - 1];
        const MapEntry &b = *sorted[i];
        if (a.table == b.table && b.address < a.address + a.count) {
            throw Failure{b.line, std::string(TableName(b.table)) + " address " + std::to_string(b.address) +
                                      " of " + c.name + " is mapped twice (also by line " +
                                      std::to_string(a.line) + ")"};
        }
    }
}

void ReadController(const toml::table &t, const GateParser &parseGate, ControllerConfig *c) {
    c->line = LineOf(t);
    std::string where = "[[controller]]";
    OnlyKeys(t,
             {"name", "unit", "port", "baud", "data_bits", "parity", "stop_bits", "timeout", "poll_ms",
              "max_age_ms", "retry_ms", "write_timeout_ms", "holding", "input", "coils", "discrete"},
             where);
    c->name = String(t, "name", "", where, c->line, true);
    if (c->name.empty()) {
        throw Failure{c->line, "a controller's name must not be empty"};
    }
    where = "controller " + c->name;
    c->unit = static_cast<int>(Integer(t, "unit", c->unit, 0, 255, where));
    c->port = String(t, "port", "", where, c->line, true);
    // The upper limit comes from the driver's HUX_NAME_SIZE.
    if (c->port.empty() || c->port.size() >= HUX_NAME_SIZE) {
        throw Failure{LineOf(*t.get("port")), "port of " + c->name + " must have 1 to 11 characters"};
    }
    // Line settings first, then maps; overlaps can only be checked once every map is read.
    ReadLine(t, where, c);
    ReadMaps(t, parseGate, c);
    CheckOverlaps(*c);
}

} // namespace

bool ParseConfig(std::string_view text, const std::string &source, const GateParser &parseGate,
                 Config *config, std::string *error) {
    *config = Config{};
    try {
        toml::table root;
        try {
            // The inner catch turns toml++'s parse error into a Failure so the single outer catch
            // formats every message.
            root = toml::parse(text, source);
        } catch (const toml::parse_error &e) {
            throw Failure{static_cast<int>(e.source().begin.line), std::string(e.description())};
        }
        OnlyKeys(root, {"server", "controller"}, "the file");
        if (const toml::node *server = root.get("server")) {
            if (!server->is_table()) {
                throw Failure{LineOf(*server), "server must be a table, [server]"};
            }
            ReadServer(*server->as_table(), &config->server);
        }
        const toml::node *controllers = root.get("controller");
        if (controllers == nullptr || !controllers->is_array_of_tables()) {
            throw Failure{controllers == nullptr ? 1 : LineOf(*controllers),
                          "the file needs at least one [[controller]]"};
        }
        std::set<std::string> names;
        std::set<int> units;
        for (const toml::node &node : *controllers->as_array()) {
            ControllerConfig c;
            // as_table cannot be null: the array was checked to hold only tables.
            ReadController(*node.as_table(), parseGate, &c);
            // Names and units must be unique across controllers; the second use is the one
            // reported.
            if (!names.insert(c.name).second) {
                throw Failure{c.line, "controller name " + c.name + " is used twice"};
            }
            if (!units.insert(c.unit).second) {
                throw Failure{c.line, "unit " + std::to_string(c.unit) + " is used twice"};
            }
            config->controllers.push_back(std::move(c));
        }
    } catch (const Failure &f) {
        *error = source + ":" + std::to_string(f.line) + ": " + f.what;
        return false;
    }
    return true;
}

} // namespace hg
