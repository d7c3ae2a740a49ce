/*
 * Publishes the configured controller gates to an MQTT broker as retained JSON values and
 * statuses, and turns messages on "<topic>/<controller>/<gate>/set" into writes on the controller
 * lines. A Session owns one libmosquitto client and runs a single poll loop over the client's
 * socket and an eventfd. The library callbacks only record flags, confirmations and incoming
 * messages; Run acts on them after each network step. Cache stores and write outcomes reach the
 * loop through the shared Waker, because they come from other threads. Values go from Scan through
 * Check and Emit, either straight to the broker or into the outbox, which Pump drains within a
 * window of unconfirmed messages. MqttFront resolves the settings, starts the Session on its own
 * thread and stops it by flag and join.
 */
#include "hostapp/huxgate/mqtt/mqtt_front.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/eventfd.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "hostapp/huxgate/address.h"
#include "hostapp/huxgate/core/log.h"
#include "hostapp/huxgate/core/writes.h"
#include "hostapp/huxgate/mqtt/mqtt_outbox.h"
#include "hostapp/huxgate/mqtt/mqtt_payload.h"

#ifndef HUXGATE_VERSION
// Used only in the gateway's online status payload.
#define HUXGATE_VERSION "unknown"
#endif

namespace hg::mqtt {

namespace {

// Value messages handed to the client library and not yet confirmed by the
// broker; the rest wait in the outbox, so that the library's own queue
// stays small whatever the broker does.
constexpr size_t kWindow = 256;
// Write results and statuses handed over and not yet confirmed; results
// beyond this are dropped (a flood of /set messages cannot grow it).
constexpr size_t kMaxOther = 256;
// /set messages with the controllers' lines at once, over all controllers.
constexpr size_t kMaxPendingWrites = 64;
// A connection attempt that brought no CONNACK by then is given up.
constexpr int kConnectTimeoutMs = 10000;
// Line states are looked at this often.
constexpr int kStatusEveryMs = 200;
// At a stop, the offline status is given this long to be acknowledged.
constexpr int kStopWaitMs = 2000;
// The longest the loop sleeps: the client's keep-alive is served this often.
constexpr int kTickMs = 1000;
// Refused writes logged in one window of kRefusalWindowMs; the rest are counted.
constexpr int kRefusalLines = 10;
constexpr int kRefusalWindowMs = 10000;

// Makes mosquitto_lib_init run once per process, however many times Prepare is called.
std::once_flag gLibrary;

// Four upper-case hex digits and an "h", e.g. 0x1A2B gives "1A2Bh"; the buffer holds those five
// characters and the terminator.
std::string Hex4(uint16_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04Xh", v);
    return text;
}

// Tests only read permission via access(2), at the time of the call; on failure the errno text
// goes to *why.
bool ReadableFile(const std::string &path, std::string *why) {
    if (access(path.c_str(), R_OK) != 0) {
        *why = std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

// The lines' write outcomes and the caches' store signals, handed to the
// front's thread through an eventfd. Shared with the callbacks it gives
// out, so that a line that finishes a write after the front stopped still
// has a place to put it.
struct Waker {
    // -1 when eventfd failed; the wake and drain calls then do nothing useful.
    int fd = -1;
    // Set by the store listeners so that a burst of stores causes one wake; Scan clears it before
    // it looks at the caches.
    std::atomic<bool> stored{false};
    std::mutex mu;
    // Pairs of write id and outcome, guarded by mu; filled from whatever thread finishes a write
    // and taken whole by Completions.
    std::vector<std::pair<uint64_t, WriteOutcome>> done;

    // Non-blocking, so a Drain on an empty counter returns at once instead of stalling the loop.
    Waker() { fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }
    ~Waker() {
        if (fd >= 0) {
            close(fd);
        }
    }
    // Adds one to the eventfd counter; the result is discarded, and the "(void)!" form silences
    // the unused-result warning.
    void Wake() const {
        const uint64_t one = 1;
        (void)!write(fd, &one, sizeof one);
    }
    // One read returns and zeroes the whole counter, so any number of Wakes since the last Drain
    // is cleared by a single call.
    void Drain() const {
        uint64_t n = 0;
        (void)!read(fd, &n, sizeof n);
    }
};

// All members other than stop_ and the Waker are touched only by the thread in Run after
// construction; libmosquitto calls the static callbacks from inside the loop calls that this
// thread makes.
class Session {
  public:
    Session(const Settings &settings, const std::string &password, Core &core);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    void Run();
    // Called from another thread: the atomic flag is set before the wake, so the poll that returns
    // sees it and the loop ends after that pass.
    void RequestStop() {
        stop_ = true;
        waker_->Wake();
    }

  private:
    // One published element: its place in the cache, its topic and the last value and quality
    // given to the broker.
    struct Gate {
        size_t controller = 0;
        Element element;
        uint32_t deadband = 0;
        bool writable = false;
        // A /set value above max is refused.
        uint32_t max = 65535; // 1 for a bit, 255 for a byte
        std::string level;    // the topic's last level: the gate text or the entry's name
        std::string topic;
        // What the broker was last given (or will be, by the next republish).
        bool known = false;
        uint16_t value = 0;
        Quality quality = Quality::kNever;
        // Zero until Check sees the gate's first value.
        int64_t sentMs = 0; // monotonic: the last time it was handed over
    };
    // One publish entry's byte span in the cache and the half-open range of gate indices built
    // from it, so Scan can test for changes run by run.
    struct GateRun {
        uint32_t firstByte = 0;
        uint32_t lastByte = 0;
        uint32_t firstGate = 0;
        uint32_t endGate = 0;
    };
    // Per-controller state; its gates are the contiguous index range [firstGate, endGate).
    struct Controller {
        std::string name;
        std::string statusTopic;
        std::vector<GateRun> runs;
        uint32_t firstGate = 0;
        uint32_t endGate = 0;
        uint64_t seen = 0;                // the cache's version looked at last
        int64_t staleCheckMs = INT64_MAX; // the earliest time a good value may turn stale
        size_t notGood = 0;               // gates whose quality given is not good, or not given yet
        bool statusKnown = false;
        // The line state last given (or recorded while down); Statuses compares the line's
        // snapshot against it together with sinceWallMs and markerEnd.
        LineState state = LineState::kStarting;
        int64_t sinceWallMs = 0;
        uint16_t markerEnd = 0;
    };
    // A copy of a received message, taken in OnMessage because the library's message only lasts
    // for the callback.
    struct Incoming {
        std::string topic;
        std::string payload; // empty with `size` beyond kMaxSetPayload
        size_t size = 0;
        bool retain = false;
        std::string responseTopic;
        std::string correlation;
        // Set when the correlation property is present, even if its data is empty, so the reply
        // can carry an empty correlation back.
        bool hasCorrelation = false;
    };
    // Kept per submitted write id until Completions gets its outcome and replies.
    struct PendingWrite {
        std::string topic; // the /set topic, for the log
        std::string replyTopic;
        std::string correlation;
        bool hasCorrelation = false;
    };
    // kDown: no client, waiting for reconnectAtMs_; kConnecting: client made, waiting for CONNACK
    // until connectDeadlineMs_; kUp: CONNACK accepted.
    enum class State { kDown, kConnecting, kUp };

    // libmosquitto's callbacks, all on this thread (the loop is ours).
    static void OnConnect(mosquitto *, void *obj, int rc, int flags, const mosquitto_property *props);
    static void OnDisconnect(mosquitto *, void *obj, int rc, const mosquitto_property *props);
    static void OnPublish(mosquitto *, void *obj, int mid, int reason, const mosquitto_property *props);
    static void OnMessage(mosquitto *, void *obj, const mosquitto_message *m,
                          const mosquitto_property *props);

    void BuildGates();
    int64_t NextWake(int64_t now) const;
    void Network(short revents);

    // The connection.
    void Connect(int64_t now);
    void Connected(int64_t now);
    void Lost(int64_t now, const std::string &why);
    int Backoff();
    std::string Broker() const { return HostPort{settings_.host, settings_.port}.Text(); }

    // Publishing.
    bool Publish(const std::string &topic, const std::string &payload, int qos, bool retain,
                 const mosquitto_property *props, int *mid);
    void SendValue(const ValueMessage &m);
    void Emit(Gate &g, const ElementValue &v, int64_t now);
    void Refresh(Gate &g, int64_t now);
    void Pump(int64_t now);
    void PublishGatewayStatus(bool online);
    void PublishControllerStatus(size_t c);
    void PublishOther(const std::string &topic, const std::string &payload, int qos, bool retain,
                      const mosquitto_property *props);
    void StartRebirth();

    // The caches.
    void Scan(int64_t now);
    void Check(Gate &g, int64_t now);
    void FullCheck(size_t c, int64_t now, bool onlyNotGood);
    void Statuses(int64_t now);
    void Heartbeats(int64_t now);

    // Writes.
    void Handle(const Incoming &m, int64_t now);
    void HandleSet(const Incoming &m, const std::string &controller, const std::string &level, int64_t now);
    void Refuse(const Incoming &m, const std::string &why, int64_t now);
    void Reply(const std::string &topic, const std::string &responseTopic, const std::string &correlation,
               bool hasCorrelation, bool ok, const std::string &error);
    void Completions();
    void LogRefusal(const std::string &text, int64_t now);
    void Counters();

    void Stopping();

    const Settings &settings_;
    std::string password_;
    Core &core_;
    // Shared so that the listeners and write callbacks, which hold weak pointers, can outlive the
    // Session without touching freed memory.
    std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
    std::atomic<bool> stop_{false};
    std::vector<int> listeners_; // per controller: its cache's store listener

    std::vector<Gate> gates_;
    std::vector<Controller> controllers_;
    // Built in BuildGates; when two gates give the same key, the later gate's index wins.
    std::unordered_map<std::string, uint32_t> bySet_; // "<controller>/<level>" -> gate
    std::string gatewayStatus_;
    std::string prefix_; // "<topic>/"
    int64_t startedWallMs_ = 0;

    mosquitto *mosq_ = nullptr;
    State state_ = State::kDown;
    bool everUp_ = false;
    bool failureLogged_ = false;
    bool lostFlag_ = false;
    std::string lostWhy_;
    int connackRc_ = -1;
    bool connackSeen_ = false;
    int64_t reconnectAtMs_ = 0;
    int64_t connectDeadlineMs_ = 0;
    int backoffMs_ = 0;
    std::minstd_rand random_;

    Outbox outbox_;
    std::vector<int> early_; // mids confirmed while their publish call ran
    int unsentMid_ = -1;     // below every real mid: changes whose publish call failed
    // True only while mosquitto_publish_v5 runs, so OnPublish can tell a confirmation that came
    // before the call returned its mid.
    bool publishing_ = false;
    std::vector<int> others_; // mids of statuses and results not confirmed yet
    // The mid of the offline status sent by Stopping; OnPublish sets stopAcked_ when it is
    // confirmed.
    int stopMid_ = -1;
    bool stopAcked_ = false;
    // True after a reconnect with a backlog: the outbox is sent at backlog_rate, and new changes
    // are queued as history until it is empty.
    bool draining_ = false;
    // Token bucket for the backlog: tokens_ counts sends allowed now and tokensMs_ is when it was
    // last topped up.
    double tokens_ = 0;
    int64_t tokensMs_ = 0;
    size_t rebirth_ = 0; // the next gate to republish; gates_.size(): none
    bool statusesDue_ = false;
    int64_t nextHeartbeatMs_ = 0;
    int64_t nextStatusMs_ = 0;
    // Monotonic time at which an up connection was lost, for the "back after" log.
    int64_t outageMs_ = 0;
    // The outbox's drop count at the loss, so the reconnect log reports only drops during this
    // outage.
    uint64_t droppedBefore_ = 0;
    bool overflowLogged_ = false;

    std::vector<Incoming> inbox_;
    std::unordered_map<uint64_t, PendingWrite> pending_;
    // Write ids start at 1 and only grow; each Submit gets a fresh one.
    uint64_t nextWrite_ = 1;
    int64_t refusalWindowMs_ = 0;
    int refusalLines_ = 0;
    uint64_t refusalsUnlogged_ = 0;

    uint64_t published_ = 0;
    uint64_t writesOk_ = 0;
    uint64_t writesRefused_ = 0;
    uint64_t resultsDropped_ = 0;
    uint64_t unsendable_ = 0;
    uint64_t reconnects_ = 0;
};

Session::Session(const Settings &settings, const std::string &password, Core &core)
    : settings_(settings), password_(password), core_(core), outbox_(settings.queueMax) {
    // Seeds the backoff jitter from time and pid, so gateways started together draw different
    // waits.
    random_.seed(static_cast<unsigned>(NowMs() ^ getpid()));
    prefix_ = settings_.topic + "/";
    gatewayStatus_ = prefix_ + "status";
    startedWallMs_ = WallMs();
    BuildGates();
    // No republish is due until the first connection.
    rebirth_ = gates_.size();
    std::weak_ptr<Waker> weak = waker_;
    for (size_t c = 0; c < core_.Size(); ++c) {
        // Each listener captures only a weak pointer; a store after the Session is gone finds
        // nothing and returns.
        listeners_.push_back(core_.Cache(c).AddStoreListener([weak] {
            if (const auto w = weak.lock()) {
                // Only the first store since the last Scan writes to the eventfd; later ones see
                // the flag already set.
                if (!w->stored.exchange(true)) {
                    w->Wake();
                }
            }
        }));
    }
}

// Listeners are removed before the members go, so no new store callbacks start; one already
// running holds its own strong reference to the Waker.
Session::~Session() {
    for (size_t c = 0; c < listeners_.size(); ++c) {
        core_.Cache(c).RemoveStoreListener(listeners_[c]);
    }
    if (mosq_ != nullptr) {
        mosquitto_destroy(mosq_);
    }
}

// Lays out gates controller by controller and entry by entry, so each controller's and each run's
// gates are contiguous indices. It reads settings_.controllers by the same index as
// config.controllers, so both must list the controllers in the same order.
void Session::BuildGates() {
    const Config &config = core_.GetConfig();
    for (size_t c = 0; c < config.controllers.size(); ++c) {
        const ControllerConfig &cc = config.controllers[c];
        Controller ctl;
        ctl.name = cc.name;
        ctl.statusTopic = prefix_ + cc.name + "/status";
        ctl.firstGate = static_cast<uint32_t>(gates_.size());
        for (const PublishEntry &e : settings_.controllers[c].entries) {
            const ServedRange &r = cc.ranges[e.range];
            GateRun run;
            run.firstByte = r.FirstByte();
            run.lastByte = r.LastByte();
            run.firstGate = static_cast<uint32_t>(gates_.size());
            for (uint32_t k = 0; k < r.count; ++k) {
                Gate g;
                g.controller = c;
                g.element.area = r.area;
                g.element.maxAgeMs = r.maxAgeMs;
                r.Element(k, &g.element.byte, &g.element.bit);
                // A deadband only applies to bytes and words; a bit reports every change.
                g.deadband = r.bits ? 0 : e.deadband;
                g.writable = e.writable;
                // Example: a bit range gives max 1, a 'W' area 65535, any other area 255.
                g.max = r.bits ? 1 : r.area == 'W' ? 65535 : 255;
                g.level = e.name.empty() ? r.ElementGate(k) : e.name;
                g.topic = prefix_ + cc.name + "/" + g.level;
                bySet_[cc.name + "/" + g.level] = static_cast<uint32_t>(gates_.size());
                gates_.push_back(std::move(g));
            }
            run.endGate = static_cast<uint32_t>(gates_.size());
            ctl.runs.push_back(run);
        }
        ctl.endGate = static_cast<uint32_t>(gates_.size());
        // Every gate starts as not good (its quality is kNever), so Scan's not-good pass covers
        // all of them until each has a good value.
        ctl.notGood = ctl.endGate - ctl.firstGate;
        controllers_.push_back(std::move(ctl));
    }
}

// ---- the connection ----

void Session::OnConnect(mosquitto *, void *obj, int rc, int, const mosquitto_property *) {
    auto *s = static_cast<Session *>(obj);
    s->connackSeen_ = true;
    s->connackRc_ = rc;
}

void Session::OnDisconnect(mosquitto *, void *obj, int rc, const mosquitto_property *) {
    auto *s = static_cast<Session *>(obj);
    s->lostFlag_ = true;
    // The first reason is kept, so a connection error recorded by Publish is not replaced by the
    // generic one from this callback.
    if (s->lostWhy_.empty()) {
        s->lostWhy_ = rc == MOSQ_ERR_SUCCESS ? "disconnected" : mosquitto_strerror(rc);
    }
}

// Looks the mid up in the outbox first, then among statuses and results; a mid in neither during a
// publish call is remembered as early.
void Session::OnPublish(mosquitto *, void *obj, int mid, int, const mosquitto_property *) {
    auto *s = static_cast<Session *>(obj);
    // A refusal by the broker (a reason code of 0x80 or above) is an answer
    // too: sending the message again would be refused again.
    if (s->outbox_.Confirmed(mid)) {
        return;
    }
    const auto it = std::find(s->others_.begin(), s->others_.end(), mid);
    if (it != s->others_.end()) {
        s->others_.erase(it);
    } else if (s->publishing_) {
        s->early_.push_back(mid); // QoS 0, written before its publish call returned
    }
    if (mid == s->stopMid_) {
        s->stopAcked_ = true;
    }
}

// Copies the message so Run can handle it later; a negative payload length counts as zero.
void Session::OnMessage(mosquitto *, void *obj, const mosquitto_message *m, const mosquitto_property *props) {
    auto *s = static_cast<Session *>(obj);
    Incoming in;
    in.topic = m->topic != nullptr ? m->topic : "";
    in.size = m->payloadlen > 0 ? static_cast<size_t>(m->payloadlen) : 0;
    // A payload over kMaxSetPayload is not copied; its size is kept so HandleSet can refuse it
    // with the number of bytes.
    if (in.size <= kMaxSetPayload && m->payload != nullptr) {
        in.payload.assign(static_cast<const char *>(m->payload), in.size);
    }
    in.retain = m->retain;
    char *response = nullptr;
    // The property read allocates the string, which is freed once copied.
    if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &response, false) != nullptr &&
        response != nullptr) {
        in.responseTopic = response;
        free(response);
    }
    void *correlation = nullptr;
    uint16_t length = 0;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &correlation, &length, false) !=
        nullptr) {
        // Present but empty correlation data still counts as present.
        in.hasCorrelation = true;
        if (correlation != nullptr) {
            in.correlation.assign(static_cast<const char *>(correlation), length);
            free(correlation);
        }
    }
    // Handled by Run after Network returns, and only while the connection is up.
    s->inbox_.push_back(std::move(in));
}

// Makes a new client for each attempt, with a clean session and this Session as the callbacks'
// object.
void Session::Connect(int64_t now) {
    mosq_ = mosquitto_new(settings_.clientId.c_str(), true, this);
    if (mosq_ == nullptr) {
        Lost(now, "cannot make a client: " + std::string(std::strerror(errno)));
        return;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                         settings_.protocol == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_v5_callback_set(mosq_, OnConnect);
    mosquitto_disconnect_v5_callback_set(mosq_, OnDisconnect);
    mosquitto_publish_v5_callback_set(mosq_, OnPublish);
    mosquitto_message_v5_callback_set(mosq_, OnMessage);
    // The will is the retained QoS 1 offline status; the broker publishes it if the connection
    // ends without a clean disconnect.
    const std::string will = "{\"online\":false}";
    int rc = mosquitto_will_set_v5(mosq_, gatewayStatus_.c_str(), static_cast<int>(will.size()), will.data(),
                                   1, true, nullptr);
    if (rc == MOSQ_ERR_SUCCESS && !settings_.username.empty()) {
        // A username without a password file sends no password.
        rc = mosquitto_username_pw_set(mosq_, settings_.username.c_str(),
                                       settings_.passwordFile.empty() ? nullptr : password_.c_str());
    }
    if (rc == MOSQ_ERR_SUCCESS && settings_.tls) {
        rc = mosquitto_tls_set(mosq_, settings_.caFile.c_str(), nullptr,
                               settings_.certFile.empty() ? nullptr : settings_.certFile.c_str(),
                               settings_.keyFile.empty() ? nullptr : settings_.keyFile.c_str(), nullptr);
    }
    // Clears the previous attempt's flags before the connect, so a stale loss or CONNACK cannot be
    // taken for this attempt.
    lostFlag_ = false;
    lostWhy_.clear();
    connackSeen_ = false;
    if (rc == MOSQ_ERR_SUCCESS) {
        // Asynchronous: the connection completes in later Network calls and the CONNACK arrives
        // through OnConnect.
        rc = mosquitto_connect_bind_async(mosq_, settings_.host.c_str(), settings_.port, settings_.keepaliveS,
                                          nullptr);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        // MOSQ_ERR_ERRNO means the cause is in errno.
        Lost(now, rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
        return;
    }
    state_ = State::kConnecting;
    connectDeadlineMs_ = now + kConnectTimeoutMs;
}

void Session::Connected(int64_t now) {
    state_ = State::kUp;
    backoffMs_ = 0;
    failureLogged_ = false;
    // "+/set" is subscribed so that a /set one level short arrives and is refused by Handle with
    // the expected topic form.
    const std::string subs[] = {prefix_ + "+/+/set", prefix_ + "+/set", prefix_ + "cmd/rebirth"};
    for (const std::string &sub : subs) {
        // Under MQTT 5 a retained message keeps its flag (so that it is
        // recognised and refused) and none is sent at the subscription.
        const int options =
            settings_.protocol == 5
                ? MQTT_SUB_OPT_NO_LOCAL | MQTT_SUB_OPT_RETAIN_AS_PUBLISHED | MQTT_SUB_OPT_SEND_RETAIN_NEVER
                : 0;
        // QoS 1 subscriptions; the result is not checked.
        mosquitto_subscribe_v5(mosq_, nullptr, sub.c_str(), 1, options, nullptr);
    }
    // Pump publishes the gateway status before any value, then each controller's status.
    statusesDue_ = true; // the gateway's status first, whatever follows
    const size_t queued = outbox_.Size();
    const uint64_t dropped = outbox_.Dropped() - droppedBefore_;
    if (everUp_) {
        ++reconnects_;
        char away[32];
        // Seconds with one decimal, e.g. an outage of 12 345 ms prints "12.3".
        std::snprintf(away, sizeof away, "%.1f", static_cast<double>(now - outageMs_) / 1000.0);
        Log(Level::Info, "mqtt: broker " + Broker() + " back after " + away +
                             " s: " + std::to_string(queued) + " queued change" + (queued == 1 ? "" : "s") +
                             " to send" +
                             (dropped > 0 ? ", " + std::to_string(dropped) + " oldest dropped (queue_max " +
                                                std::to_string(outbox_.Max()) + ")"
                                          : ""));
    } else {
        Log(Level::Info, "mqtt: connected to broker " + Broker() + " as " + settings_.clientId + " (MQTT " +
                             (settings_.protocol == 5 ? "5" : "3.1.1") + (settings_.tls ? ", TLS" : "") +
                             "), topic " + settings_.topic);
    }
    everUp_ = true;
    // With a backlog, the queued changes go first at backlog_rate and the republish of every value
    // follows once it is empty; otherwise the republish starts now.
    if (!outbox_.Empty()) {
        draining_ = true;
        tokens_ = 1;
        tokensMs_ = now;
    } else {
        StartRebirth();
    }
}

// Doubles the wait from reconnect_min up to reconnect_max and returns a value in [half, wait].
// Example with min 1000 and max 30000: the first wait is 500..1000 ms, then 1000..2000, and once
// 32000 is capped, 15000..30000.
int Session::Backoff() {
    backoffMs_ =
        backoffMs_ == 0 ? settings_.reconnectMinMs : std::min(backoffMs_ * 2, settings_.reconnectMaxMs);
    // Half of the wait is fixed, the other half random: gateways that lost
    // the same broker do not all come back at the same moment.
    const int half = backoffMs_ / 2;
    return half + static_cast<int>(random_() % static_cast<unsigned>(backoffMs_ - half + 1));
}

// Ends the current client and resets all per-connection bookkeeping: mids of a destroyed client
// mean nothing, so the unconfirmed lists are cleared and messages not yet handled are dropped.
void Session::Lost(int64_t now, const std::string &why) {
    const bool wasUp = state_ == State::kUp;
    if (mosq_ != nullptr) {
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
    }
    state_ = State::kDown;
    others_.clear();
    early_.clear();
    inbox_.clear();
    draining_ = false;
    rebirth_ = gates_.size();
    statusesDue_ = false;
    // Only the loss of an up connection starts an outage; failed attempts after it keep its start
    // time and drop count.
    if (wasUp) {
        outageMs_ = now;
        droppedBefore_ = outbox_.Dropped();
        overflowLogged_ = false;
    }
    // The queue size in the log below is read after this call.
    outbox_.Requeue();
    // The backoff keeps growing over consecutive failures and is reset only by Connected.
    const int wait = Backoff();
    reconnectAtMs_ = now + wait;
    if (wasUp) {
        failureLogged_ = true; // the failed attempts of this outage go to the debug log
        Log(Level::Warning, "mqtt: broker " + Broker() + " lost (" + why + "); " +
                                std::to_string(outbox_.Size()) + " change" +
                                (outbox_.Size() == 1 ? "" : "s") + " queued; reconnecting in " +
                                std::to_string(wait) + " ms");
    } else if (!failureLogged_) {
        failureLogged_ = true;
        Log(Level::Warning,
            "mqtt: cannot connect to broker " + Broker() + " (" + why + "); trying again in the background");
    } else {
        Log(Level::Debug,
            "mqtt: broker " + Broker() + ": " + why + "; next try in " + std::to_string(wait) + " ms");
    }
}

// ---- publishing ----

bool Session::Publish(const std::string &topic, const std::string &payload, int qos, bool retain,
                      const mosquitto_property *props, int *mid) {
    early_.clear();
    publishing_ = true;
    const int rc = mosquitto_publish_v5(mosq_, mid, topic.c_str(), static_cast<int>(payload.size()),
                                        payload.data(), qos, retain, props);
    publishing_ = false;
    if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO) {
        if (!lostFlag_) {
            lostFlag_ = true;
            lostWhy_ = mosquitto_strerror(rc);
        }
        return false;
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        // This message cannot be sent (a topic a client made too long, say);
        // the connection is as good as before.
        ++unsendable_;
        Log(Level::Debug, "mqtt: cannot publish on " + topic.substr(0, 200) + ": " + mosquitto_strerror(rc));
        return false;
    }
    ++published_;
    return true;
}

// Historical messages (changes queued while the broker was away or the backlog drained) are not
// retained, so the retained value at a topic is one published live or by the republish.
void Session::SendValue(const ValueMessage &m) {
    Gate &g = gates_[m.gate];
    int mid = 0;
    const std::string payload =
        ValuePayload(m.value, QualityName(static_cast<Quality>(m.quality)), m.tsWallMs, m.hist);
    if (!Publish(g.topic, payload, settings_.qos, !m.hist, nullptr, &mid)) {
        // Only a change whose send failed with the connection is handed back to the outbox under a
        // fake mid; a refresh is dropped, as the republish after reconnecting brings it again.
        if (m.change && lostFlag_) {
            outbox_.Sent(unsentMid_--, m); // goes back to the queue with the connection
        }
        return;
    }
    // Stamps the send for the heartbeat, which counts from the last handover.
    g.sentMs = NowMs();
    // A mid already confirmed during the call is not recorded as in flight.
    if (std::find(early_.begin(), early_.end(), mid) == early_.end()) {
        outbox_.Sent(mid, m);
    }
}

// Statuses and results are not queued: while the connection is not up they are dropped, and beyond
// kMaxOther unconfirmed they are dropped and counted.
void Session::PublishOther(const std::string &topic, const std::string &payload, int qos, bool retain,
                           const mosquitto_property *props) {
    if (state_ != State::kUp) {
        return;
    }
    if (others_.size() >= kMaxOther) {
        ++resultsDropped_;
        return;
    }
    int mid = 0;
    if (Publish(topic, payload, qos, retain, props, &mid) &&
        std::find(early_.begin(), early_.end(), mid) == early_.end()) {
        others_.push_back(mid);
    }
}

// Not limited by kMaxOther or by state_, so Stopping can send the offline status whatever the
// result queue holds. Online payload: {"online":true,"version":"...","started":"<ISO time>"}.
void Session::PublishGatewayStatus(bool online) {
    const std::string payload = online ? "{\"online\":true,\"version\":" + JsonString(HUXGATE_VERSION) +
                                             ",\"started\":\"" + IsoTime(startedWallMs_) + "\"}"
                                       : "{\"online\":false}";
    int mid = 0;
    if (Publish(gatewayStatus_, payload, 1, true, nullptr, &mid)) {
        if (!online) {
            stopMid_ = mid;
        }
        others_.push_back(mid);
    }
}

// Records the snapshot before the state check, so Statuses does not keep retrying while the broker
// is away; the statuses published after connecting bring the current one.
void Session::PublishControllerStatus(size_t c) {
    Controller &ctl = controllers_[c];
    const LineSnapshot s = core_.Stats(c).Snapshot();
    ctl.statusKnown = true;
    ctl.state = s.state;
    ctl.sinceWallMs = s.sinceWallMs;
    ctl.markerEnd = s.markerEnd;
    if (state_ != State::kUp) {
        return;
    }
    const std::string area =
        s.markerEnd == 0 ? "null" : "\"" + Hex4(s.markerStart) + ".." + Hex4(s.markerEnd) + "\"";
    const std::string payload = std::string("{\"state\":\"") + LineStateName(s.state) + "\",\"since\":\"" +
                                IsoTime(s.sinceWallMs) + "\",\"marker_area\":" + area + ",\"last_error\":" +
                                (s.lastError.empty() ? "null" : JsonString(s.lastError)) + "}";
    PublishOther(ctl.statusTopic, payload, 1, true, nullptr);
}

void Session::StartRebirth() {
    statusesDue_ = true;
    rebirth_ = 0;
}

// A gate's value as it is now: a change queued or sent, or nothing when it
// is as the broker was given it.
void Session::Emit(Gate &g, const ElementValue &v, int64_t now) {
    const bool first = !g.known;
    g.known = true;
    g.value = v.value;
    Controller &ctl = controllers_[g.controller];
    if (g.quality != Quality::kGood && v.quality == Quality::kGood) {
        --ctl.notGood;
    } else if (g.quality == Quality::kGood && v.quality != Quality::kGood) {
        ++ctl.notGood;
    }
    g.quality = v.quality;
    ValueMessage m;
    // The index comes from the gate's address, so g must be an element of gates_.
    m.gate = static_cast<uint32_t>(&g - gates_.data());
    m.value = v.value;
    m.quality = static_cast<uint8_t>(v.quality);
    m.tsWallMs = v.readWallMs;
    // A live change is sent directly only when nothing is queued and the window has room, so it
    // never overtakes queued changes; a gate the republish has not reached is left to it.
    if (state_ == State::kUp && !draining_) {
        if (rebirth_ <= m.gate) {
            return; // the republish under way brings it
        }
        if (outbox_.Empty() && outbox_.InFlight() < kWindow) {
            SendValue(m);
            return;
        }
    } else {
        // While the connection is down or the backlog drains, changes are queued as history; a
        // gate's first value is not one.
        if (first) {
            return; // a gate's first value is no change: the republish after connecting brings it
        }
        m.hist = true;
    }
    // A failed push means the outbox dropped its oldest change; the warning is given once until
    // the outbox empties in Pump or the connection is lost.
    if (!outbox_.Push(m) && !overflowLogged_) {
        overflowLogged_ = true;
        Log(Level::Warning, "mqtt: queue full (queue_max " + std::to_string(outbox_.Max()) +
                                "): dropping the oldest changes" +
                                (state_ == State::kUp ? "" : " while the broker is away"));
    }
    (void)now;
}

// Republishes a gate as it is now (heartbeat, rebirth), retained.
void Session::Refresh(Gate &g, int64_t now) {
    const ElementValue v = core_.Cache(g.controller).Value(g.element, now);
    if (v.quality == Quality::kNever) {
        return;
    }
    if (!g.known || v.quality != g.quality || v.value != g.value) {
        Emit(g, v, now); // a change after all: it goes out as one
        return;
    }
    ValueMessage m;
    m.gate = static_cast<uint32_t>(&g - gates_.data());
    m.value = v.value;
    m.quality = static_cast<uint8_t>(v.quality);
    m.tsWallMs = v.readWallMs;
    m.change = false;
    SendValue(m);
}

// Each pass sends, in order: statuses when due, the backlog at its rate, other queued changes up
// to the window, the republish, and heartbeats only once all of those are done. Any loss during
// the pass stops it.
void Session::Pump(int64_t now) {
    if (state_ != State::kUp || lostFlag_) {
        return;
    }
    if (statusesDue_) {
        statusesDue_ = false;
        PublishGatewayStatus(true);
        for (size_t c = 0; c < controllers_.size(); ++c) {
            PublishControllerStatus(c);
        }
    }
    if (draining_) {
        // The backlog at backlog_rate, in bursts of at most a twentieth of a second's worth.
        const double burst = std::max(1.0, settings_.backlogRate / 20.0);
        tokens_ =
            std::min(burst, tokens_ + static_cast<double>(now - tokensMs_) * settings_.backlogRate / 1000.0);
        tokensMs_ = now;
        while (!outbox_.Empty() && outbox_.InFlight() < kWindow && tokens_ >= 1 && !lostFlag_) {
            const ValueMessage m = outbox_.Front();
            outbox_.Pop();
            SendValue(m);
            tokens_ -= 1;
        }
        // The republish waits until the backlog is fully sent.
        if (!outbox_.Empty() || lostFlag_) {
            return;
        }
        draining_ = false;
        Log(Level::Info, "mqtt: queued changes sent; republishing every value");
        StartRebirth();
    }
    // Changes queued because the window was full go out as confirmations free it.
    while (!outbox_.Empty() && outbox_.InFlight() < kWindow && !lostFlag_) {
        const ValueMessage m = outbox_.Front();
        outbox_.Pop();
        SendValue(m);
    }
    if (outbox_.Empty()) {
        overflowLogged_ = false;
    }
    // The republish runs only while the outbox is empty: a Refresh that finds a change queues it
    // through Emit, which stops this loop until the change is sent.
    while (rebirth_ < gates_.size() && outbox_.Empty() && outbox_.InFlight() < kWindow && !lostFlag_) {
        Refresh(gates_[rebirth_++], now);
    }
    if (rebirth_ >= gates_.size() && outbox_.Empty()) {
        Heartbeats(now);
    }
}

// Republishes each known gate not handed over for heartbeat_s and sets the next check to the
// earliest due time. Example with 60 s: a gate sent at 10 000 ms and seen at 50 000 ms is not due
// and makes the next check 70 000.
void Session::Heartbeats(int64_t now) {
    if (settings_.heartbeatS == 0 || now < nextHeartbeatMs_) {
        return;
    }
    const int64_t every = static_cast<int64_t>(settings_.heartbeatS) * 1000;
    int64_t next = INT64_MAX;
    for (Gate &g : gates_) {
        if (!g.known) {
            continue;
        }
        if (now - g.sentMs >= every) {
            if (outbox_.InFlight() >= kWindow || lostFlag_) {
                // With the window full or the connection lost, the rest waits for the next pass.
                next = now; // on as the broker confirms
                break;
            }
            Refresh(g, now);
        }
        next = std::min(next, g.sentMs + every);
    }
    // Gates that become known later are looked at within one period.
    nextHeartbeatMs_ = std::min(next, now + every);
}

// ---- the caches ----

void Session::Check(Gate &g, int64_t now) {
    const ElementValue v = core_.Cache(g.controller).Value(g.element, now);
    if (v.quality == Quality::kNever) {
        return;
    }
    Controller &ctl = controllers_[g.controller];
    if (v.quality == Quality::kGood) {
        // The earliest time a good value can turn stale, one millisecond past its age limit: read
        // at 1000 with a max age of 5000, the check is at 6001.
        ctl.staleCheckMs = std::min(ctl.staleCheckMs, v.readMs + core_.Cache(g.controller).MaxAgeMs() + 1);
    }
    bool changed = !g.known || v.quality != g.quality;
    if (!changed) {
        const uint32_t d = v.value > g.value ? v.value - g.value : g.value - v.value;
        changed = d > g.deadband;
    }
    if (changed) {
        Emit(g, v, now);
    }
    // Starts the heartbeat clock at the first value for a gate not yet sent.
    if (g.known && g.sentMs == 0) {
        g.sentMs = now; // the heartbeat counts from the first value
    }
}

// A full pass recomputes staleCheckMs from scratch through Check; a not-good pass leaves it, as it
// skips the good gates that set it.
void Session::FullCheck(size_t c, int64_t now, bool onlyNotGood) {
    Controller &ctl = controllers_[c];
    if (!onlyNotGood) {
        ctl.staleCheckMs = INT64_MAX;
    }
    for (uint32_t i = ctl.firstGate; i < ctl.endGate; ++i) {
        if (!onlyNotGood || gates_[i].quality != Quality::kGood) {
            Check(gates_[i], now);
        }
    }
}

void Session::Scan(int64_t now) {
    // Cleared before reading the caches, so a store during the scan wakes the loop again.
    waker_->stored = false;
    for (size_t c = 0; c < controllers_.size(); ++c) {
        Controller &ctl = controllers_[c];
        if (ctl.firstGate == ctl.endGate) {
            continue;
        }
        const MarkerCache &cache = core_.Cache(c);
        const uint64_t version = cache.Version();
        // Only the runs whose bytes the cache reports changed since the version last seen are
        // checked; a controller without gates is skipped.
        if (version != ctl.seen) {
            for (const GateRun &run : ctl.runs) {
                if (cache.Changed(run.firstByte, run.lastByte, ctl.seen)) {
                    for (uint32_t i = run.firstGate; i < run.endGate; ++i) {
                        Check(gates_[i], now);
                    }
                }
            }
            ctl.seen = version;
            if (ctl.notGood > 0) {
                FullCheck(c, now, true); // values read again, or for the first time
            }
        }
        // When a good value may have aged out, every gate of the controller is checked.
        if (now >= ctl.staleCheckMs) {
            FullCheck(c, now, false);
        }
    }
}

// Runs at most every kStatusEveryMs. While statusesDue_ is set the checks are skipped, as Pump
// publishes every status anyway; the counters are updated on the same schedule.
void Session::Statuses(int64_t now) {
    if (now < nextStatusMs_) {
        return;
    }
    nextStatusMs_ = now + kStatusEveryMs;
    for (size_t c = 0; c < controllers_.size(); ++c) {
        const LineSnapshot s = core_.Stats(c).Snapshot();
        const Controller &ctl = controllers_[c];
        if (!statusesDue_ && (!ctl.statusKnown || s.state != ctl.state || s.sinceWallMs != ctl.sinceWallMs ||
                              s.markerEnd != ctl.markerEnd)) {
            PublishControllerStatus(c);
        }
    }
    Counters();
}

void Session::Counters() {
    FrontCounters &counters = core_.Counters();
    counters.Set("mqtt.connected", state_ == State::kUp ? 1 : 0);
    counters.Set("mqtt.published", static_cast<int64_t>(published_));
    counters.Set("mqtt.queue", static_cast<int64_t>(outbox_.Size()));
    counters.Set("mqtt.queue.dropped", static_cast<int64_t>(outbox_.Dropped()));
    counters.Set("mqtt.reconnects", static_cast<int64_t>(reconnects_));
    counters.Set("mqtt.writes.ok", static_cast<int64_t>(writesOk_));
    counters.Set("mqtt.writes.refused", static_cast<int64_t>(writesRefused_));
    counters.Set("mqtt.results.dropped", static_cast<int64_t>(resultsDropped_));
    counters.Set("mqtt.unsendable", static_cast<int64_t>(unsendable_));
}

// ---- writes ----

void Session::Handle(const Incoming &m, int64_t now) {
    if (m.topic.compare(0, prefix_.size(), prefix_) != 0) {
        return;
    }
    const std::string rel = m.topic.substr(prefix_.size());
    if (rel == "cmd/rebirth") {
        if (!m.retain) {
            Log(Level::Info, "mqtt: rebirth asked for: republishing every status and value");
            if (!draining_) {
                StartRebirth(); // after a backlog one follows anyway
            }
        }
        return;
    }
    std::vector<std::string> levels;
    std::stringstream s(rel);
    std::string level;
    // "a/b/set" splits into three levels; a trailing slash gives no empty last level.
    while (std::getline(s, level, '/')) {
        levels.push_back(level);
    }
    if (levels.size() == 3 && levels[2] == "set") {
        HandleSet(m, levels[0], levels[1], now);
    } else {
        Refuse(m, "a /set goes to " + settings_.topic + "/<controller>/<gate or name>/set", now);
    }
}

// Checks in order: retained flag, known gate, read-only gateway, writable gate, payload size,
// parse, range and capacity; each refusal gets a reply. Example: 300 on a byte gate is refused as
// out of range for a byte.
void Session::HandleSet(const Incoming &m, const std::string &controller, const std::string &level,
                        int64_t now) {
    if (m.retain) {
        Refuse(m, "a retained message is never obeyed", now);
        return;
    }
    const auto it = bySet_.find(controller + "/" + level);
    if (it == bySet_.end()) {
        Refuse(m, "no such controller and published gate", now);
        return;
    }
    const Gate &g = gates_[it->second];
    if (core_.GetConfig().readOnly) {
        Refuse(m, "the gateway is read only", now);
        return;
    }
    if (!g.writable) {
        Refuse(m, "not writable", now);
        return;
    }
    uint32_t value = 0;
    std::string why;
    if (m.size > kMaxSetPayload) {
        Refuse(m,
               "payload of " + std::to_string(m.size) + " bytes; at most " + std::to_string(kMaxSetPayload),
               now);
        return;
    }
    if (!ParseSetValue(m.payload.data(), m.payload.size(), &value, &why)) {
        Refuse(m, why, now);
        return;
    }
    if (value > g.max) {
        Refuse(m,
               std::string("out of range for a ") + (g.max == 1     ? "bit (0 or 1)"
                                                     : g.max == 255 ? "byte (0..255)"
                                                                    : "word"),
               now);
        return;
    }
    // Counts writes submitted and not yet answered over all controllers.
    if (pending_.size() >= kMaxPendingWrites) {
        Refuse(m, "busy: " + std::to_string(kMaxPendingWrites) + " writes are waiting already", now);
        return;
    }
    // A single element write; the value fits uint16 after the range check.
    ElementWrite e{g.element.area, g.element.byte, g.element.bit, static_cast<uint16_t>(value)};
    const uint64_t id = nextWrite_++;
    std::weak_ptr<Waker> weak = waker_;
    const Line::Queued queued =
        core_.LineOf(g.controller).Submit(MergeWrites({e}), now, [weak, id](WriteOutcome outcome) {
            if (const auto w = weak.lock()) {
                std::lock_guard<std::mutex> lock(w->mu);
                w->done.emplace_back(id, outcome);
                w->Wake();
            }
        });
    // A refused submit leaves no pending entry, and the id is not reused.
    if (queued == Line::Queued::kFull) {
        Refuse(m, "busy: the controller's write queue is full", now);
        return;
    }
    if (queued == Line::Queued::kStopped) {
        Refuse(m, "the gateway is stopping", now);
        return;
    }
    PendingWrite p;
    p.topic = m.topic;
    p.replyTopic = m.topic + "/result";
    p.correlation = m.correlation;
    p.hasCorrelation = m.hasCorrelation;
    // A response topic is taken only outside the gateway's prefix and without wildcards; otherwise
    // the reply goes to "<set topic>/result".
    if (!m.responseTopic.empty() && m.responseTopic.compare(0, prefix_.size(), prefix_) != 0 &&
        m.responseTopic.find_first_of("+#") == std::string::npos) {
        p.replyTopic = m.responseTopic;
    }
    // Inserted after Submit even if the outcome is already waiting, as outcomes are matched only
    // in Completions on this thread.
    pending_[id] = std::move(p);
}

// Logs at most kRefusalLines refusals per kRefusalWindowMs and counts the rest; the count is
// logged when the next refusal after the window opens a new one. Example: 15 refusals in 10 s log
// 10 lines, and a later one first logs "5 more writes refused".
void Session::LogRefusal(const std::string &text, int64_t now) {
    if (now - refusalWindowMs_ >= kRefusalWindowMs) {
        if (refusalsUnlogged_ > 0) {
            Log(Level::Warning,
                "mqtt: " + std::to_string(refusalsUnlogged_) + " more writes refused, not logged");
        }
        refusalWindowMs_ = now;
        refusalLines_ = 0;
        refusalsUnlogged_ = 0;
    }
    if (refusalLines_ < kRefusalLines) {
        ++refusalLines_;
        Log(Level::Warning, text);
    } else {
        ++refusalsUnlogged_;
    }
}

// The reply goes to "<set topic>/result" unless the client's response topic passes the same checks
// as in HandleSet.
void Session::Refuse(const Incoming &m, const std::string &why, int64_t now) {
    ++writesRefused_;
    LogRefusal("mqtt: write refused on " + m.topic.substr(0, 200) + ": " + why, now);
    // A response topic under the gateway's own prefix is not taken: a client
    // must not be able to make the gateway publish on its value topics.
    const bool useResponse = !m.responseTopic.empty() &&
                             m.responseTopic.compare(0, prefix_.size(), prefix_) != 0 &&
                             m.responseTopic.find_first_of("+#") == std::string::npos;
    Reply(m.topic + "/result", useResponse ? m.responseTopic : "", m.correlation, m.hasCorrelation, false,
          why);
}

// Without a response topic it publishes on topic with no properties; with one it adds the
// correlation data, freed right after the publish call returns.
void Session::Reply(const std::string &topic, const std::string &responseTopic,
                    const std::string &correlation, bool hasCorrelation, bool ok, const std::string &error) {
    const std::string payload = ResultPayload(ok, error);
    if (responseTopic.empty()) {
        PublishOther(topic, payload, settings_.qos, false, nullptr);
        return;
    }
    mosquitto_property *props = nullptr;
    if (hasCorrelation) {
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                      static_cast<uint16_t>(correlation.size()));
    }
    PublishOther(responseTopic, payload, settings_.qos, false, props);
    mosquitto_property_free_all(&props);
}

// Takes the outcomes under the lock by swapping, so the lock is held only briefly. Outcomes with
// no pending entry are skipped, and pending_ survives a lost connection, though the reply is
// dropped if the broker is not up.
void Session::Completions() {
    std::vector<std::pair<uint64_t, WriteOutcome>> done;
    {
        std::lock_guard<std::mutex> lock(waker_->mu);
        done.swap(waker_->done);
    }
    const int64_t now = NowMs();
    for (const auto &[id, outcome] : done) {
        const auto it = pending_.find(id);
        if (it == pending_.end()) {
            continue;
        }
        const PendingWrite &p = it->second;
        const bool ok = outcome == WriteOutcome::kConfirmed;
        if (ok) {
            ++writesOk_;
        } else {
            ++writesRefused_;
            LogRefusal("mqtt: write on " + p.topic.substr(0, 200) + ": " + WriteOutcomeName(outcome), now);
        }
        // A reply topic other than the default one means a response topic was accepted.
        const bool direct = p.replyTopic != p.topic + "/result";
        Reply(p.topic + "/result", direct ? p.replyTopic : "", p.correlation, p.hasCorrelation, ok,
              ok ? "" : WriteOutcomeName(outcome));
        pending_.erase(it);
    }
}

// ---- the loop ----

int64_t Session::NextWake(int64_t now) const {
    int64_t next = now + kTickMs;
    if (state_ == State::kDown) {
        next = std::min(next, reconnectAtMs_);
    }
    if (state_ == State::kConnecting) {
        next = std::min(next, connectDeadlineMs_);
    }
    for (const Controller &ctl : controllers_) {
        next = std::min(next, ctl.staleCheckMs);
    }
    if (state_ == State::kUp) {
        if (draining_ && !outbox_.Empty() && outbox_.InFlight() < kWindow) {
            // One backlog message's interval, at least 10 ms: rate 50 gives 20 ms. backlog_rate is
            // a divisor here.
            next = std::min(next, now + std::max<int64_t>(10, 1000 / settings_.backlogRate));
        }
        if (settings_.heartbeatS > 0 && !draining_ && rebirth_ >= gates_.size() && outbox_.Empty()) {
            next = std::min(next, nextHeartbeatMs_);
        }
    }
    return next;
}

// Runs one step of the client: read, write when the socket is writable, then the library's
// housekeeping (keep-alive and retries). A socket closed without a callback is also taken as a
// loss.
void Session::Network(short revents) {
    if (mosq_ == nullptr) {
        return;
    }
    // The TLS handshake moves on in the read call whichever way the socket
    // became ready.
    if ((revents & (POLLIN | POLLOUT | POLLERR | POLLHUP)) != 0) {
        // With no events (poll timed out) nothing is read, but the housekeeping still runs.
        mosquitto_loop_read(mosq_, 1);
    }
    if (!lostFlag_ && mosq_ != nullptr && mosquitto_socket(mosq_) >= 0 && (revents & POLLOUT) != 0) {
        mosquitto_loop_write(mosq_, 1);
    }
    if (!lostFlag_ && mosquitto_socket(mosq_) >= 0) {
        mosquitto_loop_misc(mosq_);
    }
    if (!lostFlag_ && mosquitto_socket(mosq_) < 0) {
        lostFlag_ = true;
        lostWhy_ = "connection closed";
    }
}

// Each pass: wait for the eventfd, the socket or the next deadline, run the client, act on the
// CONNACK, handle messages, write outcomes, cache changes, statuses and sending, then deal with a
// loss, a timeout or a due reconnect.
void Session::Run() {
    std::vector<pollfd> fds;
    Connect(NowMs());
    while (!stop_) {
        int64_t now = NowMs();
        fds.clear();
        fds.push_back({waker_->fd, POLLIN, 0});
        const int sock = mosq_ != nullptr ? mosquitto_socket(mosq_) : -1;
        if (sock >= 0) {
            fds.push_back(
                {sock, static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0});
        }
        const int64_t wait = std::clamp<int64_t>(NextWake(now) - now, 0, kTickMs);
        const int n = poll(fds.data(), fds.size(), static_cast<int>(wait));
        // An interrupted poll is taken as a timeout.
        if (n < 0 && errno != EINTR) {
            Log(Level::Error, std::string("mqtt: poll: ") + std::strerror(errno));
            break;
        }
        // Drained before the work, so a wake during the work is seen by the next poll.
        if (n > 0 && fds[0].revents != 0) {
            waker_->Drain();
        }
        if (fds.size() > 1) {
            Network(n > 0 ? fds[1].revents : 0);
        }
        now = NowMs();
        // The CONNACK is acted on here, after OnConnect ran inside Network.
        if (connackSeen_ && state_ == State::kConnecting) {
            connackSeen_ = false;
            if (connackRc_ == 0) {
                Connected(now);
            } else {
                Lost(now, std::string("the broker refused the connection: ") +
                              (settings_.protocol == 5 ? mosquitto_reason_string(connackRc_)
                                                       : mosquitto_connack_string(connackRc_)));
            }
        }
        std::vector<Incoming> inbox;
        inbox.swap(inbox_);
        for (const Incoming &m : inbox) {
            // Messages that arrive before the connection is up or after a loss in this pass are
            // dropped.
            if (state_ == State::kUp && !lostFlag_) {
                Handle(m, now);
            }
        }
        Completions();
        Scan(now);
        Statuses(now);
        Pump(now);
        now = NowMs();
        // A loss flagged anywhere in the pass, Pump included, is handled once here.
        if (lostFlag_ && state_ != State::kDown) {
            Lost(now, lostWhy_);
        } else if (state_ == State::kConnecting && now >= connectDeadlineMs_) {
            Lost(now,
                 "no answer to the connection within " + std::to_string(kConnectTimeoutMs / 1000) + " s");
        }
        if (state_ == State::kDown && now >= reconnectAtMs_ && !stop_) {
            Connect(now);
        }
    }
    Stopping();
}

// The offline status, acknowledged or not within kStopWaitMs, then a clean
// disconnect (after which the broker does not send the will).
void Session::Stopping() {
    Counters();
    if (state_ != State::kUp || lostFlag_) {
        return;
    }
    stopAcked_ = false;
    stopMid_ = -1;
    PublishGatewayStatus(false);
    const int64_t deadline = NowMs() + kStopWaitMs;
    while (!stopAcked_ && !lostFlag_ && NowMs() < deadline) {
        const int sock = mosquitto_socket(mosq_);
        if (sock < 0) {
            break;
        }
        pollfd fd{sock, static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0};
        const int n = poll(&fd, 1, static_cast<int>(std::max<int64_t>(1, deadline - NowMs())));
        Network(n > 0 ? fd.revents : 0);
    }
    // Up to 10 rounds of 100 ms to write out the DISCONNECT.
    if (!lostFlag_ && mosquitto_socket(mosq_) >= 0) {
        mosquitto_disconnect(mosq_);
        for (int i = 0; i < 10 && mosquitto_want_write(mosq_) && mosquitto_socket(mosq_) >= 0; ++i) {
            pollfd fd{mosquitto_socket(mosq_), POLLOUT, 0};
            if (poll(&fd, 1, 100) > 0) {
                mosquitto_loop_write(mosq_, 1);
            }
        }
    }
    Log(Level::Info, std::string("mqtt: disconnected from broker ") + Broker() + ": " +
                         std::to_string(published_) + " messages published, " +
                         std::to_string(outbox_.Dropped()) + " queued changes dropped" +
                         (stopAcked_ ? "" : " (the offline status was not acknowledged)"));
}

// ---- the front ----

MqttFront::MqttFront() = default;

// Stops and joins the session thread if still running.
MqttFront::~MqttFront() {
    Stop();
}

bool MqttFront::Wanted(const Config &) const {
    return settings_.present;
}

// Checks before start that the broker resolves, that the TLS files can be read and that the
// password file opens; errors read "<source>:<line>: ...". The password is the file's first line
// without a trailing CR, and Start copies it into the Session.
bool MqttFront::Resolve(const std::string &source, std::string *error) {
    const auto at = [&source](int line) { return source + ":" + std::to_string(line) + ": "; };
    std::vector<Endpoint> endpoints;
    std::string why;
    const HostPort hp{settings_.host, settings_.port};
    if (!hg::Resolve(hp, false, &endpoints, &why)) {
        *error = at(settings_.brokerLine > 0 ? settings_.brokerLine : settings_.line) + "broker '" +
                 hp.Text() + "': " + why;
        return false;
    }
    for (const std::string *file : {&settings_.caFile, &settings_.certFile, &settings_.keyFile}) {
        if (!file->empty() && !ReadableFile(*file, &why)) {
            *error = at(settings_.line) + "[mqtt] cannot read " + *file + ": " + why;
            return false;
        }
    }
    if (!settings_.passwordFile.empty()) {
        std::ifstream in(settings_.passwordFile, std::ios::binary);
        if (!in) {
            *error = at(settings_.passwordLine) + "cannot read password_file " + settings_.passwordFile +
                     ": " + std::strerror(errno);
            return false;
        }
        std::getline(in, password_); // the first line, without its end
        if (!password_.empty() && password_.back() == '\r') {
            password_.pop_back();
        }
    }
    return true;
}

// Prints one line per publish entry; "writable" appears only when the gateway is not read only.
void MqttFront::PrintPlan(const Config &config) const {
    const Settings &s = settings_;
    std::printf(
        "mqtt: broker %s (MQTT %s%s), client id %s, topic %s, qos %d, heartbeat %s, queue %zu changes\n",
        HostPort{s.host, s.port}.Text().c_str(), s.protocol == 5 ? "5" : "3.1.1", s.tls ? ", TLS" : "",
        s.clientId.c_str(), s.topic.c_str(), s.qos,
        s.heartbeatS == 0 ? "never" : (std::to_string(s.heartbeatS) + " s").c_str(), s.queueMax);
    for (size_t i = 0; i < config.controllers.size(); ++i) {
        const ControllerConfig &c = config.controllers[i];
        std::printf("controller %s: %s/%s/status\n", c.name.c_str(), s.topic.c_str(), c.name.c_str());
        for (const PublishEntry &e : s.controllers[i].entries) {
            const ServedRange &r = c.ranges[e.range];
            const char *what = r.bits ? "bit" : r.area == 'W' ? "word" : "byte";
            std::string line = "  " + s.topic + "/" + c.name + "/";
            if (!e.name.empty()) {
                line += e.name + " <- " + r.gate;
            } else if (r.count > 1) {
                line += r.gate + ".." + r.ElementGate(r.count - 1);
            } else {
                line += r.gate;
            }
            line += ": " + std::to_string(r.count) + " " + what + (r.count == 1 ? "" : "s");
            if (!r.bits && e.deadband > 0) {
                line += ", deadband " + std::to_string(e.deadband);
            }
            line += e.writable && !config.readOnly ? ", writable" : "";
            std::printf("%s\n", line.c_str());
        }
    }
}

bool MqttFront::Prepare(const Config &, std::string *) {
    std::call_once(gLibrary, [] { mosquitto_lib_init(); });
    return true;
}

// The gate count matches BuildGates; each entry's controller index comes from its place in
// settings_.controllers. The thread uses the session through this front, so Stop must run before
// the front is destroyed.
void MqttFront::Start(Core &core) {
    session_ = std::make_unique<Session>(settings_, password_, core);
    size_t gates = 0;
    for (const ControllerPublish &c : settings_.controllers) {
        for (const PublishEntry &e : c.entries) {
            gates += core.GetConfig().controllers[&c - settings_.controllers.data()].ranges[e.range].count;
        }
    }
    Log(Level::Info, "mqtt: publishing " + std::to_string(gates) + " gate" + (gates == 1 ? "" : "s") +
                         " of " + std::to_string(core.Size()) + " controller" +
                         (core.Size() == 1 ? "" : "s") + " to broker " +
                         HostPort{settings_.host, settings_.port}.Text() + " under " + settings_.topic +
                         (core.GetConfig().readOnly ? " (read only)" : ""));
    thread_ = std::thread([this] { session_->Run(); });
}

// After the first call the session is gone and the thread not joinable, so the destructor's later
// call does nothing.
void MqttFront::Stop() {
    if (session_ != nullptr) {
        session_->RequestStop();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    session_.reset();
}

} // namespace hg::mqtt
