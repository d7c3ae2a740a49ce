// The MQTT front's part of the configuration: its section [mqtt] (the
// broker, the session, the topic prefix, the outage queue) and the
// [[controller.publish]] entries, each a run of gates published under
// <topic>/<controller>/<gate or name>.
#ifndef HUXGATE_MQTT_CONFIG_H
#define HUXGATE_MQTT_CONFIG_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hostapp/huxgate/core/config.h"

namespace hg::mqtt {

// One [[controller.publish]] entry: the served range it became, and how its
// gates are published.
struct PublishEntry {
    size_t range = 0;      // index into the controller's ranges
    uint32_t deadband = 0; // a word or byte is published when it moved by more than this
    bool writable = false; // <gate>/set is obeyed
    std::string name;      // count 1 only: the topic's last level instead of the gate text
};

struct ControllerPublish {
    std::vector<PublishEntry> entries;
};

struct Settings {
    bool present = false; // the file has [mqtt]
    int line = 0;         // where [mqtt] stands

    std::string host = "127.0.0.1";
    int port = 1883;
    int brokerLine = 0; // where broker stands; 0: not there

    bool tls = false;
    std::string caFile;
    std::string certFile;
    std::string keyFile;

    std::string clientId; // default huxgate-<hostname>
    std::string topic;    // default huxgate/<hostname>
    std::string username;
    std::string passwordFile;
    int passwordLine = 0;

    int qos = 1;         // values and write results; status is always QoS 1
    int heartbeatS = 60; // 0: never
    size_t queueMax = 100000;
    int protocol = 5; // 5 or 4 (3.1.1)
    int keepaliveS = 30;
    int backlogRate = 1000;   // queued changes sent per second after a reconnect
    int reconnectMinMs = 500; // the first wait after a broker is lost; it doubles
    int reconnectMaxMs = 30000;

    std::vector<ControllerPublish> controllers; // one per controller of the core's configuration
};

// A controller or publish name that cannot be a topic level of its own: it
// holds '/', '+', '#' or a control character, is empty, or is one of the
// names the front's own topics use ("status", "cmd", "set"). The reason, or
// empty when it can be one.
std::string TopicLevelProblem(const std::string &name);

class MqttConfig : public FrontConfig {
  public:
    explicit MqttConfig(Settings *settings) : settings_(settings) {}

    const char *Name() const override { return "mqtt"; }
    std::vector<std::string> Sections() const override { return {"mqtt"}; }
    std::vector<Kind> Kinds() const override { return {{"publish", false, true}}; }
    std::vector<std::string> EntryKeys(const std::string &kind) const override;
    void ReadSections(const toml::table &root, Config *config) override;
    void ReadController(const toml::table &table, const ControllerConfig &controller) override;
    void ReadEntry(const toml::table &table, const ControllerConfig &controller,
                   const ServedRange &range) override;
    void DescribeEntry(const toml::table &table, ServedRange *range) const override;
    void Finish(const Config &config) override;

  private:
    Settings *settings_;
};

} // namespace hg::mqtt

#endif // HUXGATE_MQTT_CONFIG_H
