// huxgate: serves the marker memory of PS4-201-MM1 controllers to Modbus TCP
// clients, through the driver library, as configured in a TOML file.
#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "hostapp/huxgate/address.h"
#include "hostapp/huxgate/config.h"
#include "hostapp/huxgate/controller.h"
#include "hostapp/huxgate/gateway.h"
#include "hostapp/huxgate/log.h"
#include "hostapp/huxgate/server.h"
#include "hostapp/huxhost/platform.h"

#if defined(HUXGATE_WITH_SIM)
#include "sim/simulator.h"
#endif

namespace {

enum Exit { kExitOk = 0, kExitUsage = 2, kExitSetup = 3 };

std::atomic<bool> gStop{false};

void OnSignal(int) {
    gStop = true;
}

struct Options {
    std::string config;
    std::string driver;
    std::string listen;
    std::string logLevel = "info";
    bool check = false;
    bool sim = false;
};

// The driver's parsers, with a context of their own (they use none).
struct Parser {
    HuxMainFn entry;
    bool operator()(const std::string &text, bool bit, GateAddr *addr, std::string *why) const {
        ComContext context{};
        GateDef def{};
        def.address = text.c_str();
        def.gateType = bit ? 6 : 0;
        DriverRequest request{};
        request.context = &context;
        request.op = HUX_OP_SINGLE_PARSE;
        request.data = &def;
        if (entry(&request) != HUX_OK) {
            *why = "the driver does not accept it";
            return false;
        }
        *addr = def.gateAddr;
        return true;
    }
};

std::string Describe(const hg::MapEntry &m) {
    const uint32_t last = m.address + m.count - 1;
    std::string line = "  " + std::string(hg::TableName(m.table)) + " " + std::to_string(m.address);
    if (m.count > 1) {
        line += ".." + std::to_string(last);
    }
    line += " <- " + m.gate;
    if (m.count > 1) {
        const std::string end =
            hg::IsBitTable(m.table)
                ? hg::GateText('B', m.LastByte(),
                               static_cast<int>((static_cast<uint32_t>(m.bit) + m.count - 1) % 8))
                : hg::GateText(m.area, m.area == 'W' ? m.LastByte() - 1 : m.LastByte());
        line += ".." + end;
    }
    return line;
}

void PrintPlan(const hg::Gateway &gateway) {
    const hg::Config &config = gateway.GetConfig();
    const hg::HostPort listen{config.server.host, config.server.port};
    std::printf("listen %s, at most %d clients%s, idle timeout %d s, request timeout %d ms\n",
                listen.Text().c_str(), config.server.maxClients, config.server.readOnly ? ", read only" : "",
                config.server.idleTimeoutS, config.server.requestTimeoutMs);
    for (size_t i = 0; i < config.controllers.size(); ++i) {
        const hg::ControllerConfig &c = config.controllers[i];
        std::printf("controller %s: unit %d, port %s, %u baud, timeout %d0 ms, poll every %d ms, "
                    "stale after %d ms, writes dropped after %d ms\n",
                    c.name.c_str(), c.unit, c.port.c_str(), c.settings.baud, c.timeout, c.pollMs, c.maxAgeMs,
                    c.writeTimeoutMs);
        for (const hg::MapEntry &m : c.maps) {
            std::printf("%s\n", Describe(m).c_str());
        }
        uint32_t wire = 0;
        const auto &blocks = gateway.Blocks(static_cast<int>(i));
        for (const hg::PollBlock &b : blocks) {
            wire += hg::WireBytes(b);
            std::printf("  poll block %s, %u bytes\n", hg::GateText('B', b.offset).c_str(), b.bytes);
        }
        std::printf("  poll cycle: %zu block reads, %u bytes on the line\n", blocks.size(), wire);
    }
}

bool ReadFile(const std::string &path, std::string *text, std::string *why) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        *why = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = S_ISDIR(st.st_mode) ? "it is a directory" : "it is not a file";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *why = std::strerror(errno);
        return false;
    }
    std::stringstream s;
    s << in.rdbuf();
    *text = s.str();
    return true;
}

std::optional<int> ParseCommandLine(int argc, char **argv, Options &opt) {
    CLI::App app{"huxgate: the markers of PS4-201-MM1 controllers as a Modbus TCP server"};
    app.add_option("-c,--config", opt.config, "the configuration file (TOML)")->required();
    app.add_flag("--check", opt.check, "check the file, print what would be served and exit");
    app.add_flag("--sim", opt.sim, "serve every controller from an embedded simulated controller");
    app.add_option("--driver", opt.driver,
                   "the driver library (default: ../lib/libhuxdrvr.so beside huxgate, else "
                   "libhuxdrvr.so from the library path)");
    app.add_option("--listen", opt.listen, "ADDRESS:PORT instead of the file's listen (port 0: a free one)");
    app.add_option("--log-level", opt.logLevel, "error, warning, info or debug (default info)")
        ->check(CLI::IsMember({"error", "warning", "info", "debug"}));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app.exit(e) == 0 ? kExitOk : kExitUsage; // --help is no error
    }
    return std::nullopt;
}

// Loads the driver and reads the configuration with its parsers; the exit
// code on failure.
std::optional<int> Load(const Options &opt, hh::DriverLibrary *library, hg::Config *config) {
    std::string error;
    const std::string driverPath = opt.driver.empty() ? hh::DefaultDriverPath() : opt.driver;
    if (!hh::LoadDriver(driverPath, library, &error)) {
        hg::Log(hg::Level::Error, error);
        return kExitSetup;
    }
    std::string text;
    std::string why;
    if (!ReadFile(opt.config, &text, &why)) {
        hg::Log(hg::Level::Error, "cannot read " + opt.config + ": " + why);
        return kExitUsage;
    }
    if (!hg::ParseConfig(text, opt.config, Parser{library->entry}, config, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return kExitUsage;
    }
    if (!opt.listen.empty()) {
        hg::HostPort hp;
        if (!hg::ParseHostPort(opt.listen, &hp, &why)) {
            std::fprintf(stderr, "--listen '%s': %s\n", opt.listen.c_str(), why.c_str());
            return kExitUsage;
        }
        config->server.host = hp.host;
        config->server.port = hp.port;
        config->server.listenLine = 0;
    }
    return std::nullopt;
}

// The addresses to listen on; the exit code when the host does not resolve.
std::optional<int> ResolveListen(const Options &opt, const hg::Config &config,
                                 std::vector<hg::Endpoint> *endpoints) {
    const hg::HostPort hp{config.server.host, config.server.port};
    std::string why;
    if (hg::Resolve(hp, true, endpoints, &why)) {
        return std::nullopt;
    }
    const std::string where = config.server.listenLine > 0 && opt.listen.empty()
                                  ? opt.config + ":" + std::to_string(config.server.listenLine) + ": listen"
                                  : opt.listen.empty() ? "listen" : "--listen";
    std::fprintf(stderr, "%s '%s': %s\n", where.c_str(), hp.Text().c_str(), why.c_str());
    return kExitUsage;
    return std::nullopt;
}

// The ports the driver opens, one per controller, and the embedded simulated
// controllers behind those that are asked to be simulated.
struct Lines {
    std::vector<std::string> ports;
#if defined(HUXGATE_WITH_SIM)
    std::vector<std::unique_ptr<ps4sim::Simulator>> sims;
#endif

    bool Open(const Options &opt, const hg::Config &config) {
        for (const hg::ControllerConfig &c : config.controllers) {
            if (!opt.sim && c.port != "sim") {
                ports.push_back(c.port);
            } else if (!OpenSimulated(c)) {
                return false;
            }
        }
        return true;
    }

    void Stop() {
#if defined(HUXGATE_WITH_SIM)
        for (auto &sim : sims) {
            sim->Stop();
        }
#endif
    }

  private:
    bool OpenSimulated(const hg::ControllerConfig &c) {
#if defined(HUXGATE_WITH_SIM)
        std::string error;
        auto sim = std::make_unique<ps4sim::Simulator>();
        if (!sim->OpenPty(&error) || !sim->Start(&error)) {
            hg::Log(hg::Level::Error, "cannot start the simulated controller: " + error);
            return false;
        }
        ports.push_back(sim->DriverName());
        hg::Log(hg::Level::Info, c.name + ": simulated controller on " + sim->Path());
        sims.push_back(std::move(sim));
        return true;
#else
        (void)c;
        hg::Log(hg::Level::Error, "no embedded simulated controller in this build");
        return false;
#endif
    }
};

using Controllers = std::vector<std::unique_ptr<hg::Controller>>;

// --check: the plan, and a start of every simulated line (real lines are not
// opened by a check).
int CheckOnly(const hg::Gateway &gateway, const hg::Config &config, const Lines &lines,
              Controllers &controllers) {
    std::string error;
    int status = kExitOk;
    PrintPlan(gateway);
    bool started = false;
    for (size_t i = 0; i < controllers.size(); ++i) {
        if (lines.ports[i] == config.controllers[i].port) {
            continue;
        }
        started = true;
        if (!controllers[i]->Start(&error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            status = kExitUsage;
        }
    }
    if (started) { // a real line is not opened by a check: nothing to close or end then
        for (auto &c : controllers) {
            c->Stop();
        }
        controllers.back()->EndDriver();
    }
    return status;
}

void CatchSignals() {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// Serves until a signal; the exit code.
int Serve(hg::Gateway &gateway, const hg::Config &config, const std::vector<hg::Endpoint> &endpoints,
          Controllers &controllers) {
    std::string error;
    CatchSignals();
    hg::Server server(gateway, controllers);
    if (!server.Listen(endpoints, &error)) {
        hg::Log(hg::Level::Error, error);
        return kExitSetup;
    }
    for (auto &c : controllers) {
        if (!c->Start(&error)) {
            hg::Log(hg::Level::Error, error);
            return kExitUsage;
        }
    }
    for (auto &c : controllers) {
        c->Run();
    }
    hg::Log(hg::Level::Info, "serving " + std::to_string(controllers.size()) + " controller" +
                                 (controllers.size() == 1 ? "" : "s") + " on " + server.Addresses() +
                                 (config.server.readOnly ? " (read only)" : ""));
    server.Serve(gStop);
    hg::Log(hg::Level::Info, "stopping");
    for (auto &c : controllers) {
        c->Stop();
        if (c->Confirmations() > 0) {
            hg::Log(hg::Level::Info, c->Name() + ": " + std::to_string(c->Confirmations()) +
                                         " confirmation reads after missed answers");
        }
    }
    // The driver's end is one for the whole library: after every line is closed.
    controllers.back()->EndDriver();
    return kExitOk;
}

} // namespace

int main(int argc, char **argv) {
    Options opt;
    if (const std::optional<int> done = ParseCommandLine(argc, argv, opt)) {
        return *done;
    }
    hg::Level level = hg::Level::Info;
    hg::ParseLevel(opt.logLevel, &level);
    hg::SetLogLevel(level);
    hg::CaptureDriverLog();

    hh::DriverLibrary library;
    hg::Config config;
    if (const std::optional<int> failed = Load(opt, &library, &config)) {
        return *failed;
    }
    std::vector<hg::Endpoint> endpoints;
    if (const std::optional<int> failed = ResolveListen(opt, config, &endpoints)) {
        return *failed;
    }
    hg::Gateway gateway(config);
    Lines lines;
    if (!lines.Open(opt, config)) {
        return kExitSetup;
    }
    hg::Driver driver{library.entry};
    Controllers controllers;
    for (size_t i = 0; i < config.controllers.size(); ++i) {
        controllers.push_back(
            std::make_unique<hg::Controller>(driver, gateway, static_cast<int>(i), lines.ports[i]));
    }
    if (opt.check) {
        return CheckOnly(gateway, config, lines, controllers);
    }
    const int status = Serve(gateway, config, endpoints, controllers);
    if (status != kExitOk) {
        return status;
    }
    lines.Stop();
    hg::Log(hg::Level::Info, "stopped");
    return kExitOk;
}
