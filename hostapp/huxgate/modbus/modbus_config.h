// The Modbus front's part of the configuration: its section ([modbus], or
// [server], its old name), the unit id of each controller, and the four
// Modbus tables as kinds of [[controller.KIND]] sub-tables, each entry a
// Modbus address for the first element of its served range.
#ifndef HUXGATE_MODBUS_CONFIG_H
#define HUXGATE_MODBUS_CONFIG_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hostapp/huxgate/core/config.h"

namespace hg::modbus {

// The four Modbus tables.
enum class Table { Coils, Discrete, Holding, Input };
const char *TableName(Table table); // "coils", "discrete", "holding", "input"
inline bool IsBitTable(Table t) {
    return t == Table::Coils || t == Table::Discrete;
}

// One map: `count` consecutive Modbus addresses from `address` to the
// elements of one served range of its controller.
struct MapEntry {
    Table table = Table::Holding;
    uint32_t address = 0;
    size_t range = 0; // index into the controller's ranges
};

struct ServerSettings {
    std::string host = "127.0.0.1";
    int port = 1502;
    int maxClients = 16;
    int idleTimeoutS = 60;       // 0: never
    int requestTimeoutMs = 1000; // a request begun must be whole within this
    int listenLine = 0;          // where listen stands in the file; 0: not there
};

struct ControllerMaps {
    int unit = 1;
    std::vector<MapEntry> maps;
};

struct Settings {
    ServerSettings server;
    std::vector<ControllerMaps> controllers; // one per controller of the core's configuration
    bool Serves() const;                     // some controller has a map
};

class ModbusConfig : public FrontConfig {
  public:
    explicit ModbusConfig(Settings *settings) : settings_(settings) {}

    const char *Name() const override { return "modbus"; }
    std::vector<std::string> Sections() const override { return {"modbus", "server"}; }
    std::vector<std::string> ControllerKeys() const override { return {"unit"}; }
    std::vector<Kind> Kinds() const override;
    std::vector<std::string> EntryKeys(const std::string &kind) const override;
    void ReadSections(const toml::table &root, Config *config) override;
    void ReadController(const toml::table &table, const ControllerConfig &controller) override;
    void ReadEntry(const toml::table &table, const ControllerConfig &controller, const ServedRange &range) override;
    void Finish(const Config &config) override;

  private:
    Settings *settings_;
};

} // namespace hg::modbus

#endif // HUXGATE_MODBUS_CONFIG_H
