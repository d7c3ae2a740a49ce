// The MQTT front: the controllers' markers published to a broker through
// libmosquitto, changes as they happen, /set messages written back through
// the core, and the changes of an outage kept until the broker is back.
// One thread of its own runs the client's network loop beside the
// front's work, woken by the broker's socket, by the core's caches when a
// poll stored something, and by the lines when a write finished.
#ifndef HUXGATE_MQTT_FRONT_H
#define HUXGATE_MQTT_FRONT_H

#include <memory>
#include <string>
#include <thread>

#include "hostapp/huxgate/core/front.h"
#include "hostapp/huxgate/mqtt/mqtt_config.h"

namespace hg::mqtt {

class Session;

class MqttFront : public Front {
  public:
    MqttFront();
    ~MqttFront() override;

    FrontConfig &Configuration() override { return config_; }
    bool Wanted(const Config &config) const override;
    void PrintPlan(const Config &config) const override;
    // Checks what the file names outside itself: the broker's address
    // resolves, the TLS files and the password file can be read (the
    // password is read now). False with the line to show (exit 2).
    bool Resolve(const std::string &source, std::string *error);
    bool Prepare(const Config &config, std::string *error) override;
    void Start(Core &core) override;
    // Publishes the gateway's status as offline, disconnects and stops.
    void Stop() override;

    const Settings &GetSettings() const { return settings_; }

  private:
    Settings settings_;
    MqttConfig config_{&settings_};
    std::string password_;
    std::unique_ptr<Session> session_;
    std::thread thread_;
};

} // namespace hg::mqtt

#endif // HUXGATE_MQTT_FRONT_H
