/*
 * Connects the Modbus settings to the front's lifecycle. The config reader fills settings_,
 * Resolve turns the listen address into endpoints_, and Prepare binds the server on them. Start
 * builds the tables from the core's caches and runs Server::Serve on its own thread, and Stop
 * raises the flag and joins. Resolve must come before Prepare, and Prepare before Start, because
 * each step uses what the one before it produced.
 */
#include "hostapp/huxgate/modbus/modbus_front.h"

#include <cstdio>

#include "hostapp/huxgate/core/log.h"
#include "hostapp/huxgate/core/plan.h"
#include "hostapp/huxgate/modbus/modbus_server.h"
#include "hostapp/huxgate/modbus/modbus_tables.h"

namespace hg::modbus {

namespace {

std::string Describe(const MapEntry &m, const ServedRange &r) {
    // Holding 100 with count 3 prints as "holding 100..102" followed by the gates of the first and
    // last elements.
    const uint32_t last = m.address + r.count - 1;
    std::string line = "  " + std::string(TableName(m.table)) + " " + std::to_string(m.address);
    if (r.count > 1) {
        line += ".." + std::to_string(last) + " <- " + r.gate + ".." + r.ElementGate(r.count - 1);
    } else {
        line += " <- " + r.gate;
    }
    return line;
}

} // namespace

ModbusFront::ModbusFront() = default;

ModbusFront::~ModbusFront() {
    // A std::thread still joinable when destroyed terminates the program. Joining here also ends
    // the thread's use of server_ and tables_ before they are destroyed.
    Stop();
}

bool ModbusFront::Wanted(const Config &) const {
    return settings_.Serves();
}

void ModbusFront::OverrideListen(const HostPort &listen) {
    settings_.server.host = listen.host;
    settings_.server.port = listen.port;
    // Makes a failed Resolve name --listen rather than the file.
    overridden_ = true;
}

bool ModbusFront::Resolve(const std::string &source, std::string *error) {
    const HostPort hp{settings_.server.host, settings_.server.port};
    std::string why;
    // Cleared so that a repeated call does not add to the old endpoints.
    endpoints_.clear();
    if (hg::Resolve(hp, true, &endpoints_, &why)) {
        return true;
    }
    // The message names --listen, the file and line of listen, or just listen when the default
    // address was in use.
    const std::string where = overridden_                           ? "--listen"
                              : settings_.server.listenLine > 0 ? source + ":" +
                                                                      std::to_string(settings_.server.listenLine) +
                                                                      ": listen"
                                                                : "listen";
    *error = where + " '" + hp.Text() + "': " + why;
    return false;
}

void ModbusFront::PrintPlan(const Config &config) const {
    const ServerSettings &s = settings_.server;
    const HostPort listen{s.host, s.port};
    std::printf("listen %s, at most %d clients%s, idle timeout %d s, request timeout %d ms\n", listen.Text().c_str(),
                s.maxClients, config.readOnly ? ", read only" : "", s.idleTimeoutS, s.requestTimeoutMs);
    for (size_t i = 0; i < config.controllers.size(); ++i) {
        const ControllerConfig &c = config.controllers[i];
        // Indexed in parallel with config.controllers, as ReadController appended them.
        const ControllerMaps &cm = settings_.controllers[i];
        // The literal 0 after %d prints the timeout in tens of milliseconds: a timeout of 5 shows
        // as "50 ms".
        std::printf("controller %s: unit %d, port %s, %u baud, timeout %d0 ms, poll every %d ms, "
                    "stale after %d ms, writes dropped after %d ms\n",
                    c.name.c_str(), cm.unit, c.port.c_str(), c.settings.baud, c.timeout, c.pollMs, c.maxAgeMs,
                    c.writeTimeoutMs);
        for (const MapEntry &m : cm.maps) {
            std::printf("%s\n", Describe(m, c.ranges[m.range]).c_str());
        }
        PrintPollPlan(c);
    }
}

bool ModbusFront::Prepare(const Config &config, std::string *error) {
    core_config_ = &config;
    server_ = std::make_unique<Server>(settings_.server);
    return server_->Listen(endpoints_, error);
}

void ModbusFront::Start(Core &core) {
    core_ = &core;
    std::vector<const MarkerCache *> caches;
    // One cache per controller, at the same index as its controller.
    for (size_t i = 0; i < core.Size(); ++i) {
        caches.push_back(&core.Cache(i));
    }
    tables_ = std::make_unique<Tables>(core.GetConfig(), settings_, caches);
    const size_t n = core.Size();
    Log(Level::Info, "serving " + std::to_string(n) + " controller" + (n == 1 ? "" : "s") + " on " +
                         server_->Addresses() + (core.GetConfig().readOnly ? " (read only)" : ""));
    // The thread reads server_, tables_ and core_, which must stay alive until Stop joins it.
    thread_ = std::thread([this] { server_->Serve(*tables_, *core_, stop_); });
}

void ModbusFront::Stop() {
    // The serve loop checks the flag at least once per tick, so the join waits at most about one
    // tick plus the work in progress.
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

} // namespace hg::modbus
