// The gateway's metrics in the Prometheus text format, through
// prometheus-cpp's data model and serializer: the lines' statistics and the
// fronts' counters as the core keeps them (read at each scrape), and the
// HTTP front's own counters, kept live in a registry. Labels are few and
// bounded: controller, operation, result, front; never one per gate.
#ifndef HUXGATE_HTTP_METRICS_H
#define HUXGATE_HTTP_METRICS_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hostapp/huxgate/core/config.h"
#include "hostapp/huxgate/core/stats.h"
#include "hostapp/huxgate/http/http_api.h"

namespace prometheus {
class Registry;
template <typename T>
class Family;
class Counter;
class Gauge;
struct MetricFamily;
} // namespace prometheus

namespace hg::http {

class Metrics {
  public:
    // `counters`: the fronts' counters (the core's); may be null.
    Metrics(const Config &config, const Api &api, std::vector<const LineStats *> stats,
            const FrontCounters *counters, const std::string &version);
    ~Metrics();

    // The text a scrape gets at `nowMs` (monotonic).
    std::string Scrape(int64_t nowMs) const;

    // The HTTP front's own events.
    void Answered(int status);
    void Refused();       // a connection turned away: every worker busy and the queue full
    void Dropped();       // a connection closed for its time or size limits
    void Busy(int delta); // workers serving a connection

  private:
    void AddLineFamilies(int64_t nowMs, std::vector<prometheus::MetricFamily> *families) const;
    // The fronts' own counters, by the names they publish them under.
    void AddFrontFamilies(std::vector<prometheus::MetricFamily> *families) const;

    const Config &config_;
    const Api &api_;
    std::vector<const LineStats *> stats_;
    const FrontCounters *counters_;
    std::shared_ptr<prometheus::Registry> registry_;
    prometheus::Family<prometheus::Counter> *answered_;
    // The counter of each status code once it has been answered: found
    // without a lock on every request after the first of its code.
    std::atomic<prometheus::Counter *> byStatus_[600] = {};
    std::mutex byStatusMu_;
    prometheus::Counter *refused_;
    prometheus::Counter *dropped_;
    prometheus::Gauge *busy_;
};

} // namespace hg::http

#endif // HUXGATE_HTTP_METRICS_H
