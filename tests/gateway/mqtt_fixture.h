// What the MQTT front's end-to-end tests share: a mosquitto broker of the
// test's own on a free loopback port, an MQTT client on libmosquitto that
// keeps every message it receives, and huxgate as a child process whose
// log the test reads.
#ifndef TESTS_GATEWAY_MQTT_FIXTURE_H
#define TESTS_GATEWAY_MQTT_FIXTURE_H

#include <gtest/gtest.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/gateway/gate_fixture.h"

namespace mqtttest {

using gatetest::Clock;
using gatetest::ReadAll;

constexpr const char *kMosquitto = "/usr/sbin/mosquitto";

// A port on 127.0.0.1 that was free a moment ago.
inline int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

inline bool Accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

inline pid_t Spawn(const std::vector<std::string> &args, const std::string &out) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char *> argv;
        for (const std::string &a : args) {
            argv.push_back(const_cast<char *>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// A mosquitto broker on 127.0.0.1, its configuration and log in a
// directory of its own; `extra` is added to its configuration (a bridge,
// persistence).
class Broker {
  public:
    explicit Broker(const std::string &extra = "") : extra_(extra) {
        char dir[] = "/tmp/huxgate_brokerXXXXXX";
        dir_ = mkdtemp(dir);
        // Started as root, mosquitto goes on as its own user, which must
        // be able to save its database here.
        chmod(dir_.c_str(), 0777);
        port = FreePort();
    }
    ~Broker() {
        Stop();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    bool Start() {
        const std::string config = dir_ + "/mosquitto.conf";
        std::ofstream(config) << "listener " << port << " 127.0.0.1\nallow_anonymous true\n"
                              << "persistence_location " << dir_ << "/\n"
                              << extra_;
        pid_ = Spawn({kMosquitto, "-c", config}, dir_ + "/log");
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < deadline) {
            if (Accepts(port)) {
                return true;
            }
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    std::string Log() const { return ReadAll(dir_ + "/log"); }
    const std::string &Dir() const { return dir_; }

    int port = 0;

  private:
    std::string extra_;
    std::string dir_;
    pid_t pid_ = -1;
};

struct Message {
    std::string topic;
    std::string payload;
    bool retain = false;
    std::string responseTopic;
    std::string correlation;
    bool hasCorrelation = false;
};

// An MQTT client on libmosquitto with its own network thread: it
// subscribes again after every reconnect and keeps every message.
class Client {
  public:
    // `session`: a client id whose session the broker keeps (clean start
    // off), so that messages published while it is away wait for it.
    Client(int port, int protocol = 5, const std::string &session = "") {
        mosquitto_lib_init();
        mosq_ = mosquitto_new(session.empty() ? nullptr : session.c_str(), session.empty(), this);
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                             protocol == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
        mosquitto_connect_v5_callback_set(mosq_, OnConnect);
        mosquitto_message_v5_callback_set(mosq_, OnMessage);
        mosquitto_subscribe_callback_set(mosq_, OnSubscribe);
        mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
        connected_ = mosquitto_connect(mosq_, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS;
        mosquitto_loop_start(mosq_);
        // Subscriptions wait for the CONNACK, or the callback would make
        // them a second time.
        std::unique_lock<std::mutex> lock(mu_);
        connected_ =
            connected_ && cv_.wait_for(lock, std::chrono::seconds(5), [this] { return acknowledged_; });
    }
    ~Client() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }
    bool Connected() const { return connected_; }

    // Subscribes now and after every reconnect; true once the broker has
    // granted it.
    bool Subscribe(const std::string &topic, int qos = 1) {
        size_t before = 0;
        {
            std::lock_guard<std::mutex> lock(mu_);
            topics_.emplace_back(topic, qos);
            before = granted_;
        }
        mosquitto_subscribe_v5(mosq_, nullptr, topic.c_str(), qos, 0, nullptr);
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return granted_ > before; });
    }
    void Publish(const std::string &topic, const std::string &payload, bool retain = false,
                 const std::string &responseTopic = "", const std::string &correlation = "") {
        mosquitto_property *props = nullptr;
        if (!responseTopic.empty()) {
            mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, responseTopic.c_str());
        }
        if (!correlation.empty()) {
            mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                          static_cast<uint16_t>(correlation.size()));
        }
        mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                             1, retain, props);
        mosquitto_property_free_all(&props);
    }
    std::vector<Message> Messages() const {
        std::lock_guard<std::mutex> lock(mu_);
        return messages_;
    }
    std::vector<Message> On(const std::string &topic) const {
        std::vector<Message> out;
        for (const Message &m : Messages()) {
            if (m.topic == topic) {
                out.push_back(m);
            }
        }
        return out;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mu_);
        messages_.clear();
    }
    // Waits until a message on `topic` satisfies `match`; that message.
    bool WaitFor(const std::string &topic, const std::function<bool(const Message &)> &match, int ms = 5000,
                 Message *found = nullptr) const {
        std::unique_lock<std::mutex> lock(mu_);
        size_t from = 0;
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            for (; from < messages_.size(); ++from) {
                if (messages_[from].topic == topic && match(messages_[from])) {
                    if (found != nullptr) {
                        *found = messages_[from];
                    }
                    return true;
                }
            }
            return false;
        });
    }

  private:
    static void OnConnect(mosquitto *mosq, void *obj, int rc, int flags, const mosquitto_property *) {
        auto *c = static_cast<Client *>(obj);
        if (rc != 0) {
            return;
        }
        const bool sessionPresent = (flags & 1) != 0; // the broker kept the subscriptions
        std::vector<std::pair<std::string, int>> topics;
        {
            std::lock_guard<std::mutex> lock(c->mu_);
            topics = c->topics_;
            c->acknowledged_ = true;
            c->cv_.notify_all();
        }
        for (const auto &[topic, qos] : topics) {
            if (!sessionPresent) {
                mosquitto_subscribe_v5(mosq, nullptr, topic.c_str(), qos, 0, nullptr);
            }
        }
    }
    static void OnMessage(mosquitto *, void *obj, const mosquitto_message *m,
                          const mosquitto_property *props) {
        auto *c = static_cast<Client *>(obj);
        Message msg;
        msg.topic = m->topic;
        msg.payload.assign(static_cast<const char *>(m->payload), static_cast<size_t>(m->payloadlen));
        msg.retain = m->retain;
        char *response = nullptr;
        if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &response, false) != nullptr) {
            msg.responseTopic = response;
            free(response);
        }
        void *data = nullptr;
        uint16_t length = 0;
        if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &length, false) !=
            nullptr) {
            msg.hasCorrelation = true;
            msg.correlation.assign(static_cast<const char *>(data), length);
            free(data);
        }
        std::lock_guard<std::mutex> lock(c->mu_);
        c->messages_.push_back(std::move(msg));
        c->cv_.notify_all();
    }
    static void OnSubscribe(mosquitto *, void *obj, int, int, const int *) {
        auto *c = static_cast<Client *>(obj);
        std::lock_guard<std::mutex> lock(c->mu_);
        ++c->granted_;
        c->cv_.notify_all();
    }

    mosquitto *mosq_ = nullptr;
    bool connected_ = false;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Message> messages_;
    std::vector<std::pair<std::string, int>> topics_;
    size_t granted_ = 0;
    bool acknowledged_ = false;
};

// A number field of a flat JSON object: "v", or -1 when it is not there.
inline long Field(const std::string &json, const std::string &key) {
    const std::string k = "\"" + key + "\":";
    const auto at = json.find(k);
    return at == std::string::npos ? -1 : std::atol(json.c_str() + at + k.size());
}

inline bool Has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// huxgate as a child process on a file of the test's own.
class Gate {
  public:
    ~Gate() {
        if (pid_ > 0) {
            Kill(SIGKILL);
        }
        if (!dir_.empty()) {
            std::system(("rm -rf '" + dir_ + "'").c_str());
        }
    }
    // Starts huxgate and waits until its log has `ready`; false when it
    // ended first or took longer than 20 s.
    bool Start(const std::string &toml, const std::string &ready = "mqtt: connected to broker") {
        char dir[] = "/tmp/huxgate_mqttXXXXXX";
        dir_ = mkdtemp(dir);
        const std::string config = dir_ + "/gate.toml";
        std::ofstream(config) << toml;
        log_ = dir_ + "/log";
        pid_ = Spawn({HUXGATE, "--config", config, "--driver", HUXDRVR}, log_);
        return WaitLog(ready, 20000);
    }
    bool WaitLog(const std::string &text, int ms) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < deadline) {
            if (Has(Log(), text)) {
                return true;
            }
            int status = 0;
            if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
                exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                pid_ = -1;
                return Has(Log(), text);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // The signal; the exit code (-1 for a signal's end).
    int Kill(int signal) {
        if (pid_ <= 0) {
            return exitCode;
        }
        kill(pid_, signal);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exitCode;
    }
    bool Running() {
        int status = 0;
        return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0;
    }
    std::string Log() const { return ReadAll(log_); }
    pid_t Pid() const { return pid_; }
    int exitCode = -1;

  private:
    pid_t pid_ = -1;
    std::string dir_;
    std::string log_;
};

} // namespace mqtttest

#endif // TESTS_GATEWAY_MQTT_FIXTURE_H
