// The Modbus TCP front: its part of the file, its plan for --check, and the
// server thread that serves the core's controllers to Modbus TCP clients.
#ifndef HUXGATE_MODBUS_FRONT_H
#define HUXGATE_MODBUS_FRONT_H

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hostapp/huxgate/address.h"
#include "hostapp/huxgate/core/front.h"
#include "hostapp/huxgate/modbus/modbus_config.h"

namespace hg::modbus {

class Server;
class Tables;

class ModbusFront : public Front {
  public:
    ModbusFront();
    ~ModbusFront() override;

    FrontConfig &Configuration() override { return config_; }
    bool Wanted(const Config &config) const override;
    void PrintPlan(const Config &config) const override;
    bool Prepare(const Config &config, std::string *error) override;
    void Start(Core &core) override;
    void Stop() override;

    // The command line's listen address in place of the file's.
    void OverrideListen(const HostPort &listen);
    // Resolves the listen address; false with the line to show (exit 2).
    bool Resolve(const std::string &source, std::string *error);
    const Settings &GetSettings() const { return settings_; }

  private:
    Settings settings_;
    ModbusConfig config_{&settings_};
    bool overridden_ = false;
    std::vector<Endpoint> endpoints_;
    const Config *core_config_ = nullptr;
    std::unique_ptr<Tables> tables_;
    std::unique_ptr<Server> server_;
    Core *core_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace hg::modbus

#endif // HUXGATE_MODBUS_FRONT_H
