/*
 * Reads and checks the MQTT front's configuration into a caller-owned Settings. ReadSections
 * resets Settings and fills the [mqtt] section from defaults and the file. ReadController appends
 * one ControllerPublish per controller, and ReadEntry appends each publish entry to the last one,
 * so a controller's entries must follow its ReadController call. Finish then walks
 * config.controllers and settings_->controllers side by side by index. It requires [mqtt] whenever
 * any entry exists and refuses two entries that publish the same topic level within one
 * controller.
 */
#include "hostapp/huxgate/mqtt/mqtt_config.h"

#include <map>
#include <unistd.h>

#include "hostapp/huxgate/address.h"

namespace hg::mqtt {

using namespace toml_read;

namespace {

// The zeroed buffer, with one byte kept back, stays terminated even when the name is cut short. A
// failure or an empty name falls back to "localhost".
std::string HostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "localhost";
    }
    return name;
}

// Bytes below 0x20 and DEL count as control characters; the unsigned cast keeps bytes of 0x80 and
// above, such as UTF-8, from counting.
bool HasControl(const std::string &text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            return true;
        }
    }
    return false;
}

// The prefix of every topic: levels of at least one character, no
// wildcards, not a broker's own ($SYS).
std::string TopicProblem(const std::string &topic) {
    // Returns the first problem found, or empty: "huxgate/plant1" passes, while "a//b", "/a" and
    // "$x" do not.
    if (topic.empty()) {
        return "must not be empty";
    }
    if (topic.size() > 512) {
        return "must have at most 512 characters";
    }
    if (topic.find_first_of("+#") != std::string::npos) {
        return "must not hold the wildcards + or #";
    }
    if (topic.front() == '/' || topic.back() == '/' || topic.find("//") != std::string::npos) {
        return "must not have an empty level (a '/' at either end, or '//')";
    }
    if (topic.front() == '$') {
        return "must not start with $ (the broker's own topics)";
    }
    if (HasControl(topic)) {
        return "must not hold control characters";
    }
    return "";
}

} // namespace

// Also used for controller names, which become a topic level; "status", "cmd" and "set" would
// collide with the front's own topics.
std::string TopicLevelProblem(const std::string &name) {
    if (name.empty()) {
        return "is empty";
    }
    if (name.find_first_of("/+#") != std::string::npos) {
        return "holds '/', '+' or '#'";
    }
    if (name == "status" || name == "cmd" || name == "set") {
        return "is one of the names of huxgate's own topics (status, cmd, set)";
    }
    if (HasControl(name)) {
        return "holds a control character";
    }
    return "";
}

// Every kind takes the same keys.
std::vector<std::string> MqttConfig::EntryKeys(const std::string &) const {
    return {"deadband", "writable", "name"};
}

// Settings is reset first, so with no [mqtt] section, present stays false and every default holds.
void MqttConfig::ReadSections(const toml::table &root, Config *) {
    *settings_ = Settings{};
    const toml::node *node = root.get("mqtt");
    if (node == nullptr) {
        return;
    }
    const std::string where = "[mqtt]";
    if (!node->is_table()) {
        throw ConfigError{LineOf(*node), "mqtt must be a table, [mqtt]"};
    }
    const toml::table &t = *node->as_table();
    Settings &s = *settings_;
    s.present = true;
    s.line = LineOf(*node);
    // A password key is refused before OnlyKeys so that it gets this explanation.
    if (const toml::node *password = t.get("password")) {
        throw ConfigError{LineOf(*password),
                          "a password does not go in this file: put it in a file of its own, "
                          "readable by huxgate alone, and name that with password_file"};
    }
    OnlyKeys(t,
             {"broker", "tls", "ca_file", "cert_file", "key_file", "client_id", "topic", "username",
              "password_file", "qos", "heartbeat_s", "queue_max", "protocol", "keepalive_s", "backlog_rate",
              "reconnect_min_ms", "reconnect_max_ms"},
             where);
    if (const toml::node *broker = t.get("broker")) {
        const std::string text = String(t, "broker", "", where, 0);
        HostPort hp;
        std::string why;
        if (!ParseHostPort(text, &hp, &why)) {
            throw ConfigError{LineOf(*broker), "broker must be \"HOST:PORT\": '" + text + "': " + why};
        }
        if (hp.port == 0) {
            throw ConfigError{LineOf(*broker), "broker '" + text + "': port 0 is no broker's port"};
        }
        s.host = hp.host;
        s.port = hp.port;
        s.brokerLine = LineOf(*broker);
    }
    s.tls = Boolean(t, "tls", false, where);
    s.caFile = String(t, "ca_file", "", where, s.line);
    s.certFile = String(t, "cert_file", "", where, s.line);
    s.keyFile = String(t, "key_file", "", where, s.line);
    // TLS files go together: tls needs ca_file, cert_file and key_file come as a pair, and none of
    // them is allowed without tls.
    if (s.tls && s.caFile.empty()) {
        throw ConfigError{LineOf(*t.get("tls")),
                          "tls = true needs ca_file, the certificate authority that signed "
                          "the broker's certificate"};
    }
    if (s.certFile.empty() != s.keyFile.empty()) {
        throw ConfigError{s.line, "cert_file and key_file go together (a client certificate and its key)"};
    }
    if (!s.tls && (!s.caFile.empty() || !s.certFile.empty())) {
        throw ConfigError{s.line, "ca_file, cert_file and key_file are for tls = true"};
    }
    // The host name gives both defaults, for example huxgate-box and huxgate/box.
    const std::string host = HostName();
    s.clientId = String(t, "client_id", "huxgate-" + host, where, s.line);
    if (s.clientId.empty() || s.clientId.size() > 128 || HasControl(s.clientId)) {
        throw ConfigError{t.get("client_id") != nullptr ? LineOf(*t.get("client_id")) : s.line,
                          "client_id '" + s.clientId +
                              "' must have 1 to 128 characters and no control characters"};
    }
    s.topic = String(t, "topic", "huxgate/" + host, where, s.line);
    const std::string problem = TopicProblem(s.topic);
    if (!problem.empty()) {
        throw ConfigError{t.get("topic") != nullptr ? LineOf(*t.get("topic")) : s.line,
                          "topic '" + s.topic + "' " + problem};
    }
    s.username = String(t, "username", "", where, s.line);
    s.passwordFile = String(t, "password_file", "", where, s.line);
    // password_file needs a username.
    if (const toml::node *pf = t.get("password_file")) {
        s.passwordLine = LineOf(*pf);
        if (s.username.empty()) {
            throw ConfigError{s.passwordLine, "password_file without username"};
        }
    }
    // Each integer is read with its default and then its bounds: qos defaults to 1 and must be 0
    // or 1.
    s.qos = static_cast<int>(Integer(t, "qos", 1, 0, 1, where));
    s.heartbeatS = static_cast<int>(Integer(t, "heartbeat_s", 60, 0, 86400, where));
    s.queueMax = static_cast<size_t>(Integer(t, "queue_max", 100000, 0, 10000000, where));
    // "3.1.1" is stored as 4, the protocol level MQTT 3.1.1 uses.
    const std::string protocol = String(t, "protocol", "5", where, s.line);
    if (protocol == "5") {
        s.protocol = 5;
    } else if (protocol == "3.1.1") {
        s.protocol = 4;
    } else {
        throw ConfigError{LineOf(*t.get("protocol")), "protocol must be \"5\" or \"3.1.1\""};
    }
    s.keepaliveS = static_cast<int>(Integer(t, "keepalive_s", 30, 5, 3600, where));
    s.backlogRate = static_cast<int>(Integer(t, "backlog_rate", 1000, 1, 1000000, where));
    s.reconnectMinMs = static_cast<int>(Integer(t, "reconnect_min_ms", 500, 10, 600000, where));
    s.reconnectMaxMs = static_cast<int>(Integer(t, "reconnect_max_ms", 30000, 10, 3600000, where));
    // Equal bounds are allowed and give a constant wait.
    if (s.reconnectMaxMs < s.reconnectMinMs) {
        throw ConfigError{LineOf(*t.get("reconnect_max_ms")), "reconnect_max_ms is below reconnect_min_ms"};
    }
}

// Names are checked only when [mqtt] exists, but a ControllerPublish is always appended so its
// index keeps matching the controller's.
void MqttConfig::ReadController(const toml::table &, const ControllerConfig &controller) {
    if (settings_->present) {
        const std::string problem = TopicLevelProblem(controller.name);
        if (!problem.empty()) {
            throw ConfigError{controller.line, "controller name '" + controller.name + "' " + problem +
                                                   ": it is a level of the MQTT topics"};
        }
    }
    settings_->controllers.emplace_back();
}

void MqttConfig::ReadEntry(const toml::table &t, const ControllerConfig &controller,
                           const ServedRange &range) {
    const std::string where = "controller.publish of " + controller.name;
    PublishEntry e;
    // The index taken is the current size of the controller's ranges, which matches only if this
    // range is appended to them after ReadEntry.
    e.range = controller.ranges.size();
    e.deadband = static_cast<uint32_t>(Integer(t, "deadband", 0, 0, 65535, where));
    e.writable = Boolean(t, "writable", false, where);
    e.name = String(t, "name", "", where, range.line);
    // A name replaces the gate text of a single element, so an entry of count 2 or more cannot
    // have one.
    if (const toml::node *name = t.get("name")) {
        if (range.count != 1) {
            throw ConfigError{LineOf(*name), where + ": name is for an entry of count 1"};
        }
        const std::string problem = TopicLevelProblem(e.name);
        if (!problem.empty()) {
            throw ConfigError{LineOf(*name),
                              "publish name '" + e.name + "' of " + controller.name + " " + problem};
        }
    }
    settings_->controllers.back().entries.push_back(e);
}

// The entry's name and writability, as the other fronts see it (ReadEntry
// checked them).
void MqttConfig::DescribeEntry(const toml::table &t, ServedRange *range) const {
    range->name = String(t, "name", "", "controller.publish", range->line);
    range->writable = Boolean(t, "writable", false, "controller.publish");
}

void MqttConfig::Finish(const Config &config) {
    for (size_t i = 0; i < config.controllers.size(); ++i) {
        const ControllerConfig &c = config.controllers[i];
        const ControllerPublish &cp = settings_->controllers[i];
        // The error points at the controller's first publish entry.
        if (!settings_->present && !cp.entries.empty()) {
            throw ConfigError{c.ranges[cp.entries[0].range].line,
                              "[[controller.publish]] of " + c.name + " needs an [mqtt] section"};
        }
        // Each gate or name one topic of its controller.
        std::map<std::string, int> levels;
        for (const PublishEntry &e : cp.entries) {
            const ServedRange &r = c.ranges[e.range];
            for (uint32_t k = 0; k < r.count; ++k) {
                // Each element of an unnamed entry is a level of its own, its gate text. emplace
                // keeps the first line seen, so a second entry named "pump" is reported with the
                // line of the first.
                const std::string level = e.name.empty() ? r.ElementGate(k) : e.name;
                const auto [at, fresh] = levels.emplace(level, r.line);
                if (!fresh) {
                    throw ConfigError{r.line, level + " of " + c.name + " is published twice (also by line " +
                                                  std::to_string(at->second) + ")"};
                }
            }
        }
    }
}

} // namespace hg::mqtt
