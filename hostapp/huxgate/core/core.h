// huxgate's core: the controllers of the configuration, each with its marker
// cache, its line and the line's statistics, and the counters the fronts
// keep. It knows no front's protocol and no sockets; fronts read and write
// through it.
#ifndef HUXGATE_CORE_CORE_H
#define HUXGATE_CORE_CORE_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "hostapp/huxgate/core/cache.h"
#include "hostapp/huxgate/core/config.h"
#include "hostapp/huxgate/core/line.h"
#include "hostapp/huxgate/core/stats.h"

namespace hg {

class Core {
  public:
    // `ports`: the port each controller's line opens, in the configuration's
    // order (a simulated controller's pseudo-terminal in place of the file's).
    Core(const Config &config, HuxMainFn driver, const std::vector<std::string> &ports);
    ~Core();
    Core(const Core &) = delete;
    Core &operator=(const Core &) = delete;

    const Config &GetConfig() const { return config_; }
    size_t Size() const { return controllers_.size(); }
    MarkerCache &Cache(size_t i) { return *controllers_[i]->cache; }
    const MarkerCache &Cache(size_t i) const { return *controllers_[i]->cache; }
    Line &LineOf(size_t i) { return *controllers_[i]->line; }
    const LineStats &Stats(size_t i) const { return controllers_[i]->stats; }
    FrontCounters &Counters() { return counters_; }

    // Opens line `i` and learns its marker area; false with `error` when its
    // ranges run past it.
    bool Start(size_t i, std::string *error);
    // Starts every line's thread.
    void Run();
    // Stops every line (queued writes end kStopped) and closes it.
    void Stop();
    // Ends the driver, once, after every line is closed: its end is one for
    // the whole library.
    int32_t End();

  private:
    struct Controller {
        LineStats stats;
        std::unique_ptr<MarkerCache> cache;
        std::unique_ptr<Line> line;
    };
    Config config_;
    std::vector<std::unique_ptr<Controller>> controllers_;
    FrontCounters counters_;
};

} // namespace hg

#endif // HUXGATE_CORE_CORE_H
