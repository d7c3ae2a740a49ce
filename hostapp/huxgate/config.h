// huxgate's configuration: the server, the controllers and their maps from
// Modbus addresses to marker gates, read from a TOML file and checked.
#ifndef HUXGATE_CONFIG_H
#define HUXGATE_CONFIG_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/host/huxdrvr.h"

namespace hg {

// The four Modbus tables.
enum class Table { Coils, Discrete, Holding, Input };
const char *TableName(Table table); // "coils", "discrete", "holding", "input"
inline bool IsBitTable(Table t) {
    return t == Table::Coils || t == Table::Discrete;
}

// One map: `count` consecutive Modbus addresses from `address` to gates from
// `gate` on. Registers take one marker word (MW) or one marker byte (MB)
// each; bits take one marker bit each, running on into the next bytes.
struct MapEntry {
    Table table = Table::Holding;
    uint32_t address = 0;
    uint32_t count = 1;
    std::string gate;
    char area = 'B';     // 'B' or 'W': the gate's marker area
    uint32_t offset = 0; // marker byte offset of the first element
    int bit = -1;        // bit tables: bit of the first element, 0..7
    int line = 0;        // where it stands in the file

    // Marker bytes the map covers: [FirstByte, LastByte].
    uint32_t FirstByte() const { return offset; }
    uint32_t LastByte() const;
};

struct ControllerConfig {
    std::string name;
    int unit = 1;
    std::string port;
    LineSettings settings{9600, 8, 0, 0};
    int32_t timeout = 100; // 10 ms units
    int pollMs = 500;
    int maxAgeMs = 0; // left out of the file: three poll intervals; 0 or below poll_ms is refused
    int retryMs = 1000;
    int writeTimeoutMs = 2000; // a write not started on the line by then is dropped
    int line = 0;
    std::vector<MapEntry> maps;

    uint32_t LastByte() const; // the highest marker byte any map covers
};

struct ServerConfig {
    std::string host = "127.0.0.1";
    int port = 1502;
    int maxClients = 16;
    bool readOnly = false;
    int idleTimeoutS = 60; // 0: never
    int requestTimeoutMs = 1000; // a request begun must be whole within this
    int line = 0;                // of the [server] table, for errors found later
    int listenLine = 0;
};

struct Config {
    ServerConfig server;
    std::vector<ControllerConfig> controllers;
};

// Checks a gate text with the driver's own parsers and fills its address:
// `bit` true for a bit gate (digital), false for a byte or word gate. False
// with the reason when refused.
using GateParser = std::function<bool(const std::string &text, bool bit, GateAddr *addr, std::string *why)>;

// Reads a configuration. On failure `error` is "SOURCE:LINE: what is wrong".
bool ParseConfig(std::string_view text, const std::string &source, const GateParser &parseGate,
                 Config *config, std::string *error);

// A gate parser that needs no driver: the same grammar (MBnnnnn, MWnnnnn with
// an even offset, an optional .b of 0..7). For tests and the fuzzer.
bool ParseGateLocally(const std::string &text, bool bit, GateAddr *addr, std::string *why);

// The address text of a marker byte, word or bit: "MB00012", "MW00040", "MB00012.3".
std::string GateText(char area, uint32_t offset, int bit = -1);

} // namespace hg

#endif // HUXGATE_CONFIG_H
