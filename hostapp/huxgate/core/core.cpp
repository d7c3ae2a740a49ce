/*
 * Makes one entry per configured controller, whose line shares that controller's cache and stats,
 * and passes Start, Run and Stop on to the lines; End ends the driver through the last line alone.
 */
#include "hostapp/huxgate/core/core.h"

namespace hg {

Core::Core(const Config &config, HuxMainFn driver, const std::vector<std::string> &ports) : config_(config) {
    for (size_t i = 0; i < config_.controllers.size(); ++i) {
        auto c = std::make_unique<Controller>();
        c->cache = std::make_unique<MarkerCache>(config_.controllers[i]);
        // `ports` needs an entry per controller; the cache is made first because the line is
        // handed a reference to it.
        c->line = std::make_unique<Line>(driver, config_.controllers[i], ports[i], *c->cache, c->stats);
        controllers_.push_back(std::move(c));
    }
}

Core::~Core() {
    Stop();
}

bool Core::Start(size_t i, std::string *error) {
    return controllers_[i]->line->Start(error);
}

void Core::Run() {
    for (auto &c : controllers_) {
        c->line->Run();
    }
}

void Core::Stop() {
    for (auto &c : controllers_) {
        c->line->Stop();
    }
}

int32_t Core::End() {
    // With no controllers, this returns HUX_OK.
    return controllers_.empty() ? HUX_OK : controllers_.back()->line->EndDriver();
}

} // namespace hg
