/*
 * Builds the text a Prometheus scrape gets. A registry holds the HTTP front's own series: the
 * build info, answers by status code, refused and dropped connections, and busy workers, each
 * updated live through the event methods. At each Scrape the registry is collected, then fresh
 * families are built from a snapshot of each line's statistics and of the fronts' counters, and
 * everything is serialized together. Entry i of stats_ is paired with config_.controllers[i] and
 * with controller i of the Api, so those three must line up.
 */
#include "hostapp/huxgate/http/http_metrics.h"

#include <algorithm>
#include <limits>
#include <map>
#include <sstream>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

namespace hg::http {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// An empty family with its name, help and type; the Add helpers below append its series.
MetricFamily Family(const std::string &name, const std::string &help, MetricType type) {
    MetricFamily f;
    f.name = name;
    f.help = help;
    f.type = type;
    return f;
}

// A series carrying only its labels; the caller fills in the gauge, counter or histogram value.
ClientMetric Labelled(std::vector<ClientMetric::Label> labels) {
    ClientMetric m;
    m.label = std::move(labels);
    return m;
}

// A histogram from counts per bucket (not cumulative, the last one above
// the highest of `bounds`), as the text format wants it: cumulative.
void AddHistogram(MetricFamily &family, std::vector<ClientMetric::Label> labels, const uint64_t *buckets,
                  const double *bounds, int count, uint64_t samples, double sum) {
    // Example: buckets {2, 3, 1}, bounds {0.1, 0.5} and count 3 give the cumulative buckets 2 at
    // le=0.1, 5 at le=0.5 and 6 at le=+Inf. `bounds` needs count-1 entries, because the last
    // bucket always takes +Inf.
    ClientMetric m = Labelled(std::move(labels));
    m.histogram.sample_count = samples;
    m.histogram.sample_sum = sum;
    uint64_t cumulative = 0;
    for (int b = 0; b < count; ++b) {
        cumulative += buckets[b];
        // The last bucket is always +Inf, whatever `bounds` holds there.
        m.histogram.bucket.push_back({cumulative, b < count - 1 ? bounds[b] : std::numeric_limits<double>::infinity()});
    }
    family.metric.push_back(std::move(m));
}

void AddGauge(MetricFamily &f, std::vector<ClientMetric::Label> labels, double value) {
    ClientMetric m = Labelled(std::move(labels));
    m.gauge.value = value;
    f.metric.push_back(std::move(m));
}

void AddCounter(MetricFamily &f, std::vector<ClientMetric::Label> labels, double value) {
    ClientMetric m = Labelled(std::move(labels));
    m.counter.value = value;
    f.metric.push_back(std::move(m));
}

// "modbus.requests.fc3.answered": function 3, result answered.
bool ModbusRequests(const std::string &name, std::string *function, std::string *result) {
    static const std::string kPrefix = "modbus.requests.fc";
    // rfind at position 0 is a starts-with test: it never searches past the start of the name.
    if (name.rfind(kPrefix, 0) != 0) {
        return false;
    }
    const size_t dot = name.find('.', kPrefix.size());
    // A dot right after the prefix means an empty function code, as in
    // "modbus.requests.fc.answered", which is rejected.
    if (dot == std::string::npos || dot == kPrefix.size()) {
        return false;
    }
    *function = name.substr(kPrefix.size(), dot - kPrefix.size());
    *result = name.substr(dot + 1);
    // The result must be exactly one word. "modbus.requests.fc3.answered.x" yields the result
    // "answered.x" and is rejected. `function` and `result` are written even when false is
    // returned.
    return function->find_first_not_of("0123456789") == std::string::npos &&
           (*result == "answered" || *result == "refused");
}

} // namespace

// All registry series are created once, here. The Family, Counter and Gauge pointers kept below
// are owned by registry_, so they stay valid as long as this object lives.
Metrics::Metrics(const Config &config, const Api &api, std::vector<const LineStats *> stats,
                 const FrontCounters *counters, const std::string &version)
    : config_(config), api_(api), stats_(std::move(stats)), counters_(counters),
      registry_(std::make_shared<prometheus::Registry>()) {
    // A constant 1 whose only information is its version label.
    prometheus::BuildGauge()
        .Name("huxgate_build_info")
        .Help("The running huxgate: always 1, its version as a label")
        .Register(*registry_)
        .Add({{"version", version}})
        .Set(1);
    // Only the family is kept here; Answered adds a child per status code the first time that code
    // occurs.
    answered_ = &prometheus::BuildCounter()
                     .Name("huxgate_http_requests_total")
                     .Help("HTTP requests answered, by status code")
                     .Register(*registry_);
    // Unlabelled single series: Add({}) creates the one child that refused_, dropped_ and busy_
    // point at.
    refused_ = &prometheus::BuildCounter()
                    .Name("huxgate_http_connections_refused_total")
                    .Help("HTTP connections answered 503 at once: every worker busy and the queue full")
                    .Register(*registry_)
                    .Add({});
    dropped_ = &prometheus::BuildCounter()
                    .Name("huxgate_http_connections_dropped_total")
                    .Help("HTTP connections closed for a request or answer past its time or size limit")
                    .Register(*registry_)
                    .Add({});
    busy_ = &prometheus::BuildGauge()
                 .Name("huxgate_http_workers_busy")
                 .Help("HTTP workers serving a connection")
                 .Register(*registry_)
                 .Add({});
}

Metrics::~Metrics() = default;

void Metrics::Answered(int status) {
    // The range check also keeps the index inside byStatus_, which has 600 slots.
    if (status < 100 || status >= 600) {
        return;
    }
    // Fast path: the acquire load pairs with the release store below, so a non-null pointer is
    // always a fully built counter. On a miss the lock serializes the Add calls for new codes.
    prometheus::Counter *counter = byStatus_[status].load(std::memory_order_acquire);
    if (counter == nullptr) {
        std::lock_guard<std::mutex> lock(byStatusMu_);
        counter = &answered_->Add({{"code", std::to_string(status)}});
        byStatus_[status].store(counter, std::memory_order_release);
    }
    counter->Increment();
}

void Metrics::Refused() {
    refused_->Increment();
}

void Metrics::Dropped() {
    dropped_->Increment();
}

// A positive delta raises the gauge and a negative one lowers it; the sum of all deltas is the
// count of busy workers.
void Metrics::Busy(int delta) {
    busy_->Increment(delta);
}

// The controllers' lines: state, transactions, the line's load, the poll
// classes, and the served gates by quality.
void Metrics::AddLineFamilies(int64_t nowMs, std::vector<MetricFamily> *families) const {

    // All twenty-two families are built from scratch on each scrape and moved into `families` at
    // the end, so no state carries over between scrapes.
    MetricFamily up = Family("huxgate_line_up", "1 while the controller's line is online, else 0", MetricType::Gauge);
    MetricFamily state = Family("huxgate_line_state",
                                "The line's state: 1 for the one it is in (starting, online, lost), 0 for the others",
                                MetricType::Gauge);
    MetricFamily since = Family("huxgate_line_state_since_seconds",
                                "When the line entered its state, seconds since the epoch", MetricType::Gauge);
    MetricFamily tx = Family("huxgate_transactions_total", "Driver transactions by operation and result",
                             MetricType::Counter);
    MetricFamily durations =
        Family("huxgate_transaction_duration_seconds",
               "Time of one driver transaction, the driver's own attempts included, by operation",
               MetricType::Histogram);
    MetricFamily bytes = Family("huxgate_line_bytes_total",
                                "Bytes on the serial line by direction (out: the host's requests and data, in: the "
                                "controller's answers), retries included, estimated from the frames' sizes",
                                MetricType::Counter);
    MetricFamily rate = Family("huxgate_line_bytes_per_second",
                               "Bytes on the serial line per second over the last seconds", MetricType::Gauge);
    MetricFamily capacity = Family("huxgate_line_capacity_bytes_per_second",
                                   "Bytes per second the line carries at its settings", MetricType::Gauge);
    MetricFamily retries =
        Family("huxgate_line_retries_total", "Transfers the driver made again after a missed answer",
               MetricType::Counter);
    MetricFamily errors = Family("huxgate_line_errors_total", "Error lines the driver logged", MetricType::Counter);
    MetricFamily confirmations =
        Family("huxgate_line_confirmation_reads_total",
               "Block reads made again to confirm one after a missed answer", MetricType::Counter);
    MetricFamily lost = Family("huxgate_lines_lost_total", "Times the line was taken as lost", MetricType::Counter);
    MetricFamily lastError = Family("huxgate_line_last_error_seconds",
                                    "When the driver last logged an error or a retry, seconds since the epoch; 0 never",
                                    MetricType::Gauge);
    MetricFamily cycles = Family("huxgate_poll_cycles_total", "Poll cycles completed", MetricType::Counter);
    MetricFamily cycle =
        Family("huxgate_poll_cycle_seconds", "Length of the last whole poll cycle", MetricType::Gauge);
    MetricFamily interval =
        Family("huxgate_poll_interval_seconds", "The configured poll interval (poll_ms)", MetricType::Gauge);
    MetricFamily gates = Family("huxgate_gates", "Served gates by the quality of their cached value",
                                MetricType::Gauge);
    MetricFamily classAge =
        Family("huxgate_class_age_seconds",
               "How old a poll class's data were each time its blocks were read again, by class (its interval)",
               MetricType::Histogram);
    MetricFamily classRound = Family("huxgate_class_round_seconds",
                                     "Length of the last round of a poll class's blocks, by class", MetricType::Gauge);
    MetricFamily utilisation =
        Family("huxgate_line_utilisation",
               "Bytes on the line per second over what it carries at its settings, 0 to 1", MetricType::Gauge);
    MetricFamily pollShare = Family("huxgate_poll_line_share",
                                    "What the poll's classes need of the line at their intervals, over what it "
                                    "carries (above 1: they cannot all be kept)",
                                    MetricType::Gauge);
    MetricFamily overloaded = Family("huxgate_line_overloaded",
                                     "1 once a poll class was read well less often than asked", MetricType::Gauge);

    for (size_t i = 0; i < stats_.size(); ++i) {
        // Indexes config_.controllers by the same i as stats_, so the configuration must list at
        // least as many controllers as there are statistics.
        const ControllerConfig &c = config_.controllers[i];
        // One snapshot per controller, so all of a controller's values come from the same moment.
        const LineSnapshot s = stats_[i]->Snapshot();
        const ClientMetric::Label controller{"controller", c.name};
        AddGauge(up, {controller}, s.state == LineState::kOnline ? 1 : 0);
        // One series per state, exactly one of them 1. A lost line gives starting=0, online=0 and
        // lost=1.
        for (LineState st : {LineState::kStarting, LineState::kOnline, LineState::kLost}) {
            AddGauge(state, {controller, {"state", LineStateName(st)}}, s.state == st ? 1 : 0);
        }
        AddGauge(since, {controller}, static_cast<double>(s.sinceWallMs) / 1000);
        // Every operation and result pair is emitted, zeros included, so the set of series does
        // not change from scrape to scrape.
        for (int k = 0; k < static_cast<int>(TxKind::kCount); ++k) {
            const ClientMetric::Label op{"op", TxKindName(static_cast<TxKind>(k))};
            for (int r = 0; r < static_cast<int>(TxResult::kCount); ++r) {
                AddCounter(tx, {controller, op, {"result", TxResultName(static_cast<TxResult>(r))}},
                           static_cast<double>(s.transactions[k][r]));
            }
            const DurationHistogram &h = s.durations[k];
            AddHistogram(durations, {controller, op}, h.buckets, kDurationBounds, kDurationBuckets, h.count,
                         h.sumSeconds);
        }
        AddCounter(bytes, {controller, {"direction", "out"}}, static_cast<double>(s.lineBytesOut));
        AddCounter(bytes, {controller, {"direction", "in"}}, static_cast<double>(s.lineBytesIn));
        AddGauge(rate, {controller}, s.lineBytesPerSecond);
        AddGauge(capacity, {controller}, LineCapacity(c.settings));
        AddCounter(retries, {controller}, static_cast<double>(s.retries));
        AddCounter(errors, {controller}, static_cast<double>(s.errors));
        AddCounter(confirmations, {controller}, static_cast<double>(s.confirmations));
        AddCounter(lost, {controller}, static_cast<double>(s.linesLost));
        AddGauge(lastError, {controller}, static_cast<double>(s.lastErrorWallMs) / 1000);
        AddCounter(cycles, {controller}, static_cast<double>(s.cycles));
        // A negative length, meaning no whole cycle yet, is shown as 0.
        AddGauge(cycle, {controller}, s.pollCycleMs >= 0 ? static_cast<double>(s.pollCycleMs) / 1000 : 0);
        AddGauge(interval, {controller}, static_cast<double>(c.pollMs) / 1000);
        // Example: 480 bytes per second on a line that carries 960 gives 0.5. A capacity of 0
        // gives 0 instead of a division by zero.
        const double carries = LineCapacity(c.settings);
        AddGauge(utilisation, {controller}, carries > 0 ? s.lineBytesPerSecond / carries : 0);
        AddGauge(pollShare, {controller}, s.pollShare);
        AddGauge(overloaded, {controller}, s.overloaded ? 1 : 0);
        for (const ClassSnapshot &k : s.classes) {
            const ClientMetric::Label cls{"class", k.name};
            AddHistogram(classAge, {controller, cls}, k.ageBuckets, kAgeBounds, kAgeBuckets, k.ageCount,
                         k.ageSumSeconds);
            AddGauge(classRound, {controller, cls}, k.roundMs >= 0 ? static_cast<double>(k.roundMs) / 1000 : 0);
        }
        // Each served gate's cached value is judged at nowMs and counted by its quality. A gauge
        // is then emitted for each of the three qualities, even when its count is 0.
        uint64_t byQuality[3] = {};
        for (const GateInfo &g : api_.Gates(i)) {
            ++byQuality[static_cast<int>(api_.Cache(i).Value(g.element, nowMs).quality)];
        }
        for (Quality q : {Quality::kGood, Quality::kStale, Quality::kNever}) {
            AddGauge(gates, {controller, {"quality", QualityName(q)}},
                     static_cast<double>(byQuality[static_cast<int>(q)]));
        }
    }
    // The families are pushed even with no controllers, in which case they hold no series.
    for (MetricFamily *f : {&up, &state, &since, &tx, &durations, &bytes, &rate, &capacity, &retries, &errors,
                            &confirmations, &lost, &lastError, &cycles, &cycle, &interval, &gates, &classAge,
                            &classRound, &utilisation, &pollShare, &overloaded}) {
        families->push_back(std::move(*f));
    }
}

void Metrics::AddFrontFamilies(std::vector<MetricFamily> *families) const {
    // The fronts' own counters, by the names they publish them under: the
    // Modbus front's requests and clients, the MQTT front's connection,
    // queue and writes; any other as a value of its front, by its name.
    struct Known {
        const char *counter;
        const char *metric;
        const char *help;
        MetricType type;
        ClientMetric::Label label;
    };
    // Maps counter names to metrics. Both mqtt.writes entries name the same metric and differ only
    // by their result label, so they become two series of one family.
    static const Known kKnown[] = {
        {"mqtt.connected", "huxgate_mqtt_connected", "1 while the MQTT front is connected to its broker",
         MetricType::Gauge, {}},
        {"mqtt.published", "huxgate_mqtt_published_total", "MQTT messages published", MetricType::Counter, {}},
        {"mqtt.queue", "huxgate_mqtt_queue_depth", "Changes held for the broker while it is away",
         MetricType::Gauge, {}},
        {"mqtt.queue.dropped", "huxgate_mqtt_dropped_total",
         "Changes dropped, the oldest first, while the broker was away and the queue was full",
         MetricType::Counter, {}},
        {"mqtt.reconnects", "huxgate_mqtt_reconnects_total", "Connections to the broker made again",
         MetricType::Counter, {}},
        {"mqtt.writes.ok", "huxgate_mqtt_writes_total", "Writes asked for over MQTT, by result", MetricType::Counter,
         {"result", "ok"}},
        {"mqtt.writes.refused", "huxgate_mqtt_writes_total", "Writes asked for over MQTT, by result",
         MetricType::Counter, {"result", "refused"}},
        {"mqtt.results.dropped", "huxgate_mqtt_results_dropped_total",
         "Write results that could not be published", MetricType::Counter, {}},
    };
    MetricFamily modbus = Family("huxgate_modbus_requests_total",
                                 "Modbus requests by function code, answered or refused with an exception",
                                 MetricType::Counter);
    MetricFamily clients = Family("huxgate_clients", "Clients connected, by front", MetricType::Gauge);
    MetricFamily other = Family("huxgate_front_value", "A front's own count, by front and name", MetricType::Gauge);
    std::vector<MetricFamily> known; // in the order first seen
    if (counters_ != nullptr) {
        for (const auto &[name, value] : counters_->Snapshot()) {
            std::string function;
            std::string result;
            // The front is the text before the first dot and the rest is what follows. For
            // example, "modbus.clients" gives front "modbus" and rest "clients". A name with no
            // dot is taken whole as the front, with an empty rest.
            const size_t dot = name.find('.');
            const std::string front = name.substr(0, dot);
            const std::string rest = dot == std::string::npos ? "" : name.substr(dot + 1);
            const Known *k = nullptr;
            for (const Known &candidate : kKnown) {
                if (name == candidate.counter) {
                    k = &candidate;
                }
            }
            if (k != nullptr) {
                // Looks for an already created family first, so counters sharing a metric name
                // land in one family instead of producing duplicate families.
                auto f = std::find_if(known.begin(), known.end(),
                                      [k](const MetricFamily &m) { return m.name == k->metric; });
                if (f == known.end()) {
                    known.push_back(Family(k->metric, k->help, k->type));
                    f = known.end() - 1;
                }
                std::vector<ClientMetric::Label> labels;
                // An empty label name in the table means the series has no labels.
                if (!k->label.name.empty()) {
                    labels.push_back(k->label);
                }
                if (k->type == MetricType::Counter) {
                    AddCounter(*f, labels, static_cast<double>(value));
                } else {
                    AddGauge(*f, labels, static_cast<double>(value));
                }
            } else if (ModbusRequests(name, &function, &result)) {
                AddCounter(modbus, {{"function", function}, {"result", result}}, static_cast<double>(value));
            } else if (rest == "clients") {
                AddGauge(clients, {{"front", front}}, static_cast<double>(value));
            } else {
                AddGauge(other, {{"front", front}, {"name", rest}}, static_cast<double>(value));
            }
        }
    }
    // Unlike the line families, these three are left out when empty; for example, with no Modbus
    // request counters there is no huxgate_modbus_requests_total family.
    for (MetricFamily *f : {&modbus, &clients, &other}) {
        if (!f->metric.empty()) {
            families->push_back(std::move(*f));
        }
    }
    // The known families follow, in the order their counters first appeared in the snapshot.
    for (MetricFamily &f : known) {
        families->push_back(std::move(f));
    }
}

std::string Metrics::Scrape(int64_t nowMs) const {
    // The registry's live series come first, then the lines', then the fronts'. nowMs is used only
    // to judge the quality of the cached gate values.
    std::vector<MetricFamily> families = registry_->Collect();
    AddLineFamilies(nowMs, &families);
    AddFrontFamilies(&families);
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families);
    return out.str();
}

} // namespace hg::http
