// huxgate: serves the marker memory of PS4-201-MM1 controllers to network
// clients (Modbus TCP), through the driver library, as configured in a TOML
// file. main reads the file with every front's part, starts the core's
// lines and the fronts, waits for SIGINT or SIGTERM and stops them.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "hostapp/client/library.h"
#include "hostapp/client/session.h"
#include "hostapp/huxgate/address.h"
#include "hostapp/huxgate/core/config.h"
#include "hostapp/huxgate/core/core.h"
#include "hostapp/huxgate/core/front.h"
#include "hostapp/huxgate/core/log.h"
#include "hostapp/huxgate/modbus/modbus_front.h"
#if defined(HUXGATE_WITH_MQTT)
#include "hostapp/huxgate/mqtt/mqtt_front.h"
#endif
#if defined(HUXGATE_WITH_HTTP)
#include "hostapp/huxgate/http/http_front.h"
#endif

#include "sim/simulator.h"

namespace {

// Usage covers bad arguments, unreadable or invalid configuration and lines that fail to start;
// setup covers the driver library, the simulator and a front's Prepare.
enum Exit { kExitOk = 0, kExitUsage = 2, kExitSetup = 3 };

struct Options {
    std::string config;
    std::string driver;
    std::string listen;
    std::string logLevel = "info";
    bool check = false;
    bool sim = false;
};

// The driver's parsers, with a session of their own (they need no port).
struct Parser {
    // Each call opens a new session on this entry, so parsing needs no open port and leaves no
    // state behind.
    HuxMainFn entry;
    bool operator()(const std::string &text, bool bit, GateAddr *addr, std::string *why) const {
        hc::Session session(entry);
        session.SetLive([](const hc::LogLine &l) { hg::Log(l.level >= HUX_LOG_ERROR ? hg::Level::Error : hg::Level::Info, l.text); },
                        false);
        hc::Gate gate{text, {}};
        // A bit address is parsed as a digital gate, any other as an analog one; on success only
        // the parsed address is handed back.
        if (session.ParseSingle(gate, bit ? HUX_GATE_DIGITAL : HUX_GATE_ANALOG) != HUX_OK) {
            *why = "the driver does not accept it";
            return false;
        }
        *addr = gate.addr;
        return true;
    }
};

// The fronts of this build; each reads its own part of the file.
struct Fronts {
    hg::modbus::ModbusFront modbus;
#if defined(HUXGATE_WITH_MQTT)
    hg::mqtt::MqttFront mqtt;
#endif
#if defined(HUXGATE_WITH_HTTP)
    hg::http::HttpFront http;
#endif

    std::vector<hg::Front *> All() {
        // Modbus is always first; this order is the order fronts are planned, prepared, started
        // and stopped in.
        std::vector<hg::Front *> all = {&modbus};
#if defined(HUXGATE_WITH_MQTT)
        all.push_back(&mqtt);
#endif
#if defined(HUXGATE_WITH_HTTP)
        all.push_back(&http);
#endif
        return all;
    }
    // The pointers lead into the fronts themselves, so ParseConfig fills each front's own
    // configuration in place and the fronts must outlive that use.
    std::vector<hg::FrontConfig *> Configurations() {
        std::vector<hg::FrontConfig *> out;
        for (hg::Front *f : All()) {
            out.push_back(&f->Configuration());
        }
        return out;
    }
};

bool ReadFile(const std::string &path, std::string *text, std::string *why) {
    struct stat st {};
    // Checking the file type first gives a precise reason for a directory or a device before any
    // open is attempted.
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
    // Reads the whole file into memory; binary mode keeps its bytes unchanged.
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
    app.add_option("--listen", opt.listen,
                   "HOST:PORT instead of the file's listen (IPv6 in brackets; port 0: a free one)");
    app.add_option("--log-level", opt.logLevel, "error, warning, info or debug (default info)")
        ->check(CLI::IsMember({"error", "warning", "info", "debug"}));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // app.exit prints the help or the error; it returns 0 only for --help or similar requests,
        // which end the program successfully.
        return app.exit(e) == 0 ? kExitOk : kExitUsage; // --help is no error
    }
    // No value means parsing succeeded and main goes on.
    return std::nullopt;
}

// Loads the driver and reads the configuration with its parsers; the exit
// code on failure.
std::optional<int> Load(const Options &opt, hc::DriverLibrary *library, Fronts &fronts, hg::Config *config) {
    std::string error;
    // The driver is loaded first because the configuration's addresses are parsed by its own
    // parsers through library->entry.
    if (!hc::LoadDriver(opt.driver, library, &error)) {
        hg::Log(hg::Level::Error, error);
        return kExitSetup;
    }
    std::string text;
    std::string why;
    if (!ReadFile(opt.config, &text, &why)) {
        hg::Log(hg::Level::Error, "cannot read " + opt.config + ": " + why);
        return kExitUsage;
    }
    if (!hg::ParseConfig(text, opt.config, Parser{library->entry}, fronts.Configurations(), config, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return kExitUsage;
    }
    // Applied after ParseConfig, so --listen replaces whatever the file set, and only for the
    // Modbus front.
    if (!opt.listen.empty()) {
        hg::HostPort hp;
        if (!hg::ParseHostPort(opt.listen, &hp, &why)) {
            std::fprintf(stderr, "--listen '%s': %s\n", opt.listen.c_str(), why.c_str());
            return kExitUsage;
        }
        fronts.modbus.OverrideListen(hp);
    }
    // Only a wanted front resolves its part; a front the file leaves out is never checked.
    if (fronts.modbus.Wanted(*config) && !fronts.modbus.Resolve(opt.config, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return kExitUsage;
    }
#if defined(HUXGATE_WITH_MQTT)
    if (fronts.mqtt.Wanted(*config) && !fronts.mqtt.Resolve(opt.config, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return kExitUsage;
    }
#endif
#if defined(HUXGATE_WITH_HTTP)
    if (fronts.http.Wanted(*config) && !fronts.http.Load(opt.config, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return kExitUsage;
    }
#endif
    return std::nullopt;
}

// The ports the driver opens, one per controller, and the embedded simulated
// controllers behind those that are asked to be simulated.
struct Lines {
    std::vector<std::string> ports;
    std::vector<bool> simulated;
    std::vector<std::unique_ptr<ps4sim::Simulator>> sims;

    // Fills ports with one entry per controller, in the configuration's order, which the core uses
    // as its line indices; simulated holds, for the same index, whether that line is simulated.
    bool Open(const Options &opt, const hg::Config &config) {
        for (const hg::ControllerConfig &c : config.controllers) {
            // --sim overrides every controller's port; otherwise only a controller whose port is
            // "sim" is simulated.
            const bool sim = opt.sim || c.port == "sim";
            simulated.push_back(sim);
            if (!sim) {
                ports.push_back(c.port);
            } else if (!OpenSimulated(c)) {
                return false;
            }
        }
        return true;
    }

    void Stop() {
        for (auto &sim : sims) {
            sim->Stop();
        }
    }

  private:
    bool OpenSimulated(const hg::ControllerConfig &c) {
        std::string error;
        auto sim = std::make_unique<ps4sim::Simulator>();
        // The pty must exist before Start; any failure ends Open at once, leaving later
        // controllers unprocessed.
        if (!sim->OpenPty(&error) || !sim->Start(&error)) {
            hg::Log(hg::Level::Error, "cannot start the simulated controller: " + error);
            return false;
        }
        // The driver opens the simulator's side under this name, in the slot of this controller.
        ports.push_back(sim->DriverName());
        hg::Log(hg::Level::Info, c.name + ": simulated controller on " + sim->Path());
        // Kept alive here so the simulator keeps answering until Stop, after the core is gone.
        sims.push_back(std::move(sim));
        return true;
    }
};

// --check: the plan, and a start of every simulated line (real lines are not
// opened by a check).
int CheckOnly(Fronts &fronts, const hg::Config &config, const Lines &lines, hg::Core &core) {
    std::string error;
    int status = kExitOk;
    for (hg::Front *front : fronts.All()) {
        if (front->Wanted(config)) {
            front->PrintPlan(config);
        }
    }
    bool started = false;
    // Relies on the core's indices matching the order Lines.Open filled simulated in; a failed
    // start sets the usage status but the remaining simulated lines are still tried.
    for (size_t i = 0; i < core.Size(); ++i) {
        if (!lines.simulated[i]) {
            continue;
        }
        started = true;
        if (!core.Start(i, &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            status = kExitUsage;
        }
    }
    if (started) { // nothing was opened otherwise: nothing to close or end
        core.Stop();
        core.End();
    }
    return status;
}

// SIGINT and SIGTERM are taken by main alone, with sigwait: every thread
// started after this has them blocked.
sigset_t BlockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Threads inherit the calling thread's mask, so this must run before any thread starts.
    // Ignoring SIGPIPE turns a write to a closed socket into an error return instead of ending the
    // process.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return set;
}

// Serves until a signal; the exit code.
int Serve(const std::vector<hg::Front *> &fronts, const hg::Config &config, hg::Core &core,
          const sigset_t &stopSignals) {
    std::string error;
    // Every front is prepared before any line starts, so a front's setup failure returns before a
    // port is opened.
    for (hg::Front *front : fronts) {
        if (!front->Prepare(config, &error)) {
            hg::Log(hg::Level::Error, error);
            return kExitSetup;
        }
    }
    for (size_t i = 0; i < core.Size(); ++i) {
        if (!core.Start(i, &error)) {
            hg::Log(hg::Level::Error, error);
            return kExitUsage;
        }
    }
    // The core runs before any front starts, so a front never serves a core that is not running.
    core.Run();
    for (hg::Front *front : fronts) {
        front->Start(core);
    }
    int signal = 0;
    // Blocks until SIGINT or SIGTERM; this works only because BlockStopSignals masked them, so no
    // handler takes them first.
    sigwait(&stopSignals, &signal);
    hg::Log(hg::Level::Info, "stopping");
    // Fronts stop before the core, then the lines' counters are reported once the core has
    // stopped.
    for (hg::Front *front : fronts) {
        front->Stop();
    }
    core.Stop();
    for (size_t i = 0; i < core.Size(); ++i) {
        const hg::Line &line = core.LineOf(i);
        if (line.Confirmations() > 0) {
            hg::Log(hg::Level::Info, line.Name() + ": " + std::to_string(line.Confirmations()) +
                                         " confirmation reads after missed answers, " +
                                         std::to_string(line.WriteChecks()) + " writes read back");
        }
    }
    // The driver's end is one for the whole library: after every line is closed.
    core.End();
    return kExitOk;
}

} // namespace

int main(int argc, char **argv) {
    Options opt;
    if (const std::optional<int> done = ParseCommandLine(argc, argv, opt)) {
        return *done;
    }
    const sigset_t stopSignals = BlockStopSignals();
    hg::Level level = hg::Level::Info;
    // The result can be ignored: CLI::IsMember already limited the option to the four names
    // ParseLevel knows.
    hg::ParseLevel(opt.logLevel, &level);
    hg::SetLogLevel(level);
    // Driver lines no session claims go to the log with the same mapping as elsewhere: the error
    // level and above as Error, everything else as Info.
    hc::SetUnclaimedLog([](int32_t lineLevel, const char *line) {
        hg::Log(lineLevel >= HUX_LOG_ERROR ? hg::Level::Error : hg::Level::Info, line);
    });

    hc::DriverLibrary library;
    Fronts fronts;
    hg::Config config;
    if (const std::optional<int> failed = Load(opt, &library, fronts, &config)) {
        return *failed;
    }
    Lines lines;
    if (!lines.Open(opt, config)) {
        return kExitSetup;
    }
    std::vector<hg::Front *> wanted;
    for (hg::Front *front : fronts.All()) {
        if (front->Wanted(config)) {
            wanted.push_back(front);
        }
    }
    int status = kExitOk;
    {
        hg::Core core(config, library.entry, lines.ports);
        status = opt.check ? CheckOnly(fronts, config, lines, core) : Serve(wanted, config, core, stopSignals);
    }
    // A check or a failed run returns here with its own status; only a completed serve reaches the
    // simulators' stop below.
    if (opt.check || status != kExitOk) {
        return status;
    }
    lines.Stop();
    hg::Log(hg::Level::Info, "stopped");
    return kExitOk;
}
