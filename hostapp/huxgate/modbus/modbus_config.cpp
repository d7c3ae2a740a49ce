/*
 * Reads the Modbus front's part of the TOML configuration into the Settings it was given.
 * ReadSections resets all of Settings and then fills the server settings, so it must run before
 * the per-controller calls. ReadController appends one ControllerMaps per controller, and
 * ReadEntry adds maps to the last one appended. Finish then relies on settings_->controllers
 * lining up index for index with config.controllers. Finish checks for overlapping addresses and
 * repeated unit ids.
 */
#include "hostapp/huxgate/modbus/modbus_config.h"

#include <algorithm>
#include <set>

#include "hostapp/huxgate/address.h"

namespace hg::modbus {

using namespace toml_read;

namespace {

// The order of this array is the order Kinds() reports.
constexpr Table kTables[] = {Table::Holding, Table::Input, Table::Coils, Table::Discrete};

// On no match it returns false and leaves *table untouched.
bool TableByName(const std::string &name, Table *table) {
    for (Table t : kTables) {
        if (name == TableName(t)) {
            *table = t;
            return true;
        }
    }
    return false;
}

} // namespace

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
    // Reached only for a value outside the enum.
    return "?";
}

// A configuration with controllers but no maps at all serves nothing.
bool Settings::Serves() const {
    return std::any_of(controllers.begin(), controllers.end(),
                       [](const ControllerMaps &c) { return !c.maps.empty(); });
}

std::vector<FrontConfig::Kind> ModbusConfig::Kinds() const {
    std::vector<Kind> kinds;
    for (Table t : kTables) {
        kinds.push_back({TableName(t), IsBitTable(t)});
    }
    return kinds;
}

std::vector<std::string> ModbusConfig::EntryKeys(const std::string &) const {
    return {"address"};
}

void ModbusConfig::ReadSections(const toml::table &root, Config *config) {
    *settings_ = Settings{};
    const toml::node *modbus = root.get("modbus");
    const toml::node *server = root.get("server");
    // The error is reported at [server]'s line and names [modbus]'s line.
    if (modbus != nullptr && server != nullptr) {
        throw ConfigError{LineOf(*server), "[server] is the old name of [modbus] (line " +
                                               std::to_string(LineOf(*modbus)) + "): keep one of them"};
    }
    const toml::node *node = modbus != nullptr ? modbus : server;
    if (node == nullptr) {
        return;
    }
    const std::string where = modbus != nullptr ? "[modbus]" : "[server]";
    if (!node->is_table()) {
        // The substr strips the brackets, so the message reads "modbus must be a table, [modbus]".
        throw ConfigError{LineOf(*node), where.substr(1, where.size() - 2) + " must be a table, " + where};
    }
    const toml::table &t = *node->as_table();
    OnlyKeys(t, {"listen", "max_clients", "read_only", "idle_timeout", "request_timeout_ms"}, where);
    ServerSettings &s = settings_->server;
    // Without listen, the defaults from ServerSettings stay. listenLine is recorded so that a
    // later failure to resolve the address can name its line.
    if (const toml::node *listen = t.get("listen")) {
        const std::string text = String(t, "listen", "", where, 0);
        HostPort hp;
        std::string why;
        if (!ParseHostPort(text, &hp, &why)) {
            throw ConfigError{LineOf(*listen), "listen must be \"HOST:PORT\": '" + text + "': " + why};
        }
        s.host = hp.host;
        s.port = hp.port;
        s.listenLine = LineOf(*listen);
    }
    s.maxClients = static_cast<int>(Integer(t, "max_clients", s.maxClients, 1, 1000, where));
    // read_only here is accepted only when the top level has none, and it sets the gateway-wide
    // config->readOnly.
    if (const toml::node *readOnly = t.get("read_only")) {
        // The gateway-wide key's old spelling.
        if (const toml::node *top = root.get("read_only")) {
            throw ConfigError{LineOf(*readOnly), "read_only is given twice (also line " +
                                                     std::to_string(LineOf(*top)) + "): keep the one at the top"};
        }
        config->readOnly = Boolean(t, "read_only", false, where);
    }
    s.idleTimeoutS = static_cast<int>(Integer(t, "idle_timeout", s.idleTimeoutS, 0, 86400, where));
    s.requestTimeoutMs =
        static_cast<int>(Integer(t, "request_timeout_ms", s.requestTimeoutMs, 10, 60000, where));
}

void ModbusConfig::ReadController(const toml::table &table, const ControllerConfig &controller) {
    ControllerMaps maps;
    maps.unit = static_cast<int>(Integer(table, "unit", maps.unit, 0, 255, "controller " + controller.name));
    // One entry per controller, even one with no maps, keeps the indices aligned with the core's
    // controllers.
    settings_->controllers.push_back(maps);
}

void ModbusConfig::ReadEntry(const toml::table &t, const ControllerConfig &controller, const ServedRange &range) {
    MapEntry m;
    TableByName(range.kind, &m.table);
    const std::string where = "controller." + range.kind + " of " + controller.name;
    if (t.get("address") == nullptr) {
        throw ConfigError{range.line, where + " needs address"};
    }
    m.address = static_cast<uint32_t>(Integer(t, "address", 0, 0, 65535, where));
    // The address is unsigned 32-bit, so the sum cannot wrap. Address 65530 with count 6 ends at
    // 65535 and passes; count 7 is rejected.
    if (m.address + range.count > 65536) {
        throw ConfigError{range.line, where + ": address + count runs past 65535"};
    }
    // Records how many ranges the controller already holds. This is a valid index in Finish only
    // if the range being read is added to controller.ranges after this call.
    m.range = controller.ranges.size();
    // back() is the controller from the latest ReadController call.
    settings_->controllers.back().maps.push_back(m);
}

void ModbusConfig::Finish(const Config &config) {
    std::set<int> units;
    for (size_t i = 0; i < config.controllers.size(); ++i) {
        const ControllerConfig &c = config.controllers[i];
        const ControllerMaps &cm = settings_->controllers[i];
        if (cm.maps.empty()) {
            continue; // unit ids matter only where there is something to serve
        }
        // Maps of one table must not share a Modbus address.
        std::vector<const MapEntry *> sorted;
        for (const MapEntry &m : cm.maps) {
            sorted.push_back(&m);
        }
        std::sort(sorted.begin(), sorted.end(), [](const MapEntry *a, const MapEntry *b) {
            return a->table != b->table ? a->table < b->table : a->address < b->address;
        });
        for (size_t k = 1; k < sorted.size(); ++k) {
            const MapEntry &a = *sorted[k - 1];
            const MapEntry &b = *sorted[k];
            if (a.table == b.table && b.address < a.address + c.ranges[a.range].count) {
                throw ConfigError{c.ranges[b.range].line,
                                  std::string(TableName(b.table)) + " address " + std::to_string(b.address) + " of " +
                                      c.name + " is mapped twice (also by line " +
                                      std::to_string(c.ranges[a.range].line) + ")"};
            }
        }
        // Only controllers with maps reach this point, so controllers without maps may share a
        // unit id.
        if (!units.insert(cm.unit).second) {
            throw ConfigError{c.line, "unit " + std::to_string(cm.unit) + " is used twice"};
        }
    }
}

} // namespace hg::modbus
