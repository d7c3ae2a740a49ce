// huxhost: the reference host of the HUXDRVR driver.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "hostapp/huxhost/app.h"
#include "sim/fault_kinds.h"

namespace hh {
// Defined elsewhere in huxhost; its text is printed instead of the general help for script --help.
const char *ScriptHelp();
}

namespace {

// The help, in pieces around the lines made from the fault kinds.
const char kHelpTop[] =
    "Usage: huxhost [options] COMMAND [arguments]\n"
    "\n"
    "The reference host of the HUXDRVR driver: it loads the driver, opens the\n"
    "controller's port (cold start, with discovery of the marker area), runs the\n"
    "command and ends the driver. Without --port it starts a simulated PS4-201-MM1\n"
    "controller on a pseudo-terminal, so no hardware is needed.\n"
    "\n"
    "Commands:\n"
    "  demo                       a guided session with the simulated controller\n"
    "  info                       the driver's name, banner and default line settings\n"
    "  parse GATE... [--block N]  check address texts (with the block parser for N elements)\n"
    "  read GATE...               read gates; values in decimal and hexadecimal\n"
    "  write GATE=VALUE...        write gates (a bit takes 0 or 1)\n"
    "  block-read GATE COUNT      read COUNT bytes (MB) or words (MW), at most 64 bytes\n"
    "  block-write GATE VALUE...  write consecutive bytes (MB) or words (MW)\n"
    "  poll GATE...               read the gates again and again as a table\n"
    "                             (--interval MS, default 1000; --count N, default: until Ctrl-C)\n"
    "  script FILE                run the operations in FILE and print a transcript\n"
    "                             (huxhost script --help lists the lines it takes)\n"
    "\n"
    "Gates name the controller's marker memory, counted in bytes from its start:\n"
    "  MBnnnnn     a marker byte                  MB00012    byte 12\n"
    "  MWnnnnn     a marker word (nnnnn even)     MW00040    bytes 40 and 41\n"
    "  MBnnnnn.b   bit b (0-7) of a marker byte   MB00012.3  bit 3 of byte 12\n"
    "  MWnnnnn.b   bit b (0-7) of a marker word   MW00040.7  bit 7 of the word at 40\n"
    "Always five digits. A word's first byte (the lower address) is its low byte.\n"
    "Values: decimal or 0x hexadecimal; bytes -128..255, words -32768..65535.\n"
    "\n"
    "Examples:\n"
    "  huxhost demo\n"
    "  huxhost read MB00012 MW00040\n"
    "  huxhost --port ttyUSB0 write MB00012.3=1      (the controller on /dev/ttyUSB0)\n"
    "  huxhost block-read MW00040 16\n"
    "  huxhost block-write MB00100 1 2 3 0xFF\n"
    "  huxhost poll MB00012 MW00040.7 --interval 500\n"
    "  huxhost --sim-trace - --sim-fault 3:drop read MW00040\n"
    "                       (frames 1 and 2 are the cold start's; the 3rd is the read)\n"
    "\n"
    "Port and line:\n"
    "  --port DEVICE        the controller's port, as the driver names it: ttyUSB0\n"
    "                       (/dev/ttyUSB0), /dev/ttyS1, COM1 (/dev/ttyS0); at most 11\n"
    "                       characters. Default: the embedded simulated controller.\n"
    "  --baud N             line rate, 1 to 65535 (default 9600)\n"
    "  --data-bits N        data bits (default 8)\n"
    "  --stop-bits CODE     0 one, 1 one and a half, 2 two (default 0)\n"
    "  --parity P           none, odd, even, mark, space or the code 0-4 (default none)\n"
    "  --timeout UNITS      read timeout in 10 ms units (default 100: one second)\n"
    "  --flags HEX          the line-control flags word the host keeps in the context,\n"
    "                       used when the port is reopened (default 0303: DTR and RTS on;\n"
    "                       the cold start always uses 0303)\n"
    "  --signed             byte gates are signed (value type 1): read, write, poll\n"
    "\n"
    "Output:\n"
    "  --log-level N        show the driver's log lines of level N and above (default 8:\n"
    "                       all; 32: only the two error lines)\n"
    "  -q, --quiet          show no driver log lines\n"
    "  --json               one JSON object per command on stdout, log lines included\n"
    "                       (all commands but script and demo)\n"
    "  --raw                in script transcripts, do not mask handles, the driver's\n"
    "                       build date and port names\n"
    "  --driver PATH        the driver library (default ../lib/libhuxdrvr.so beside\n"
    "                       huxhost, else libhuxdrvr.so from the library path)\n"
    "\n"
    "Embedded simulated controller (without --port):\n"
    "  --sim-trace FILE|-   trace every frame on the line to FILE or stderr\n";

// Follows the generated --sim-fault entry, which Help places between kHelpTop and this text.
const char kHelpEnd[] =
    "  --sim-random RATE    random faults with this probability per answer (--sim-seed N)\n"
    "  --sim-protect A-B    the controller refuses writes to A..B (hexadecimal addresses)\n"
    "  --sim-poke HEX=BB,.. put bytes into its memory first (marker byte 0 is at 1000)\n"
    "  --sim-pace           pace the line at --baud, 10 bits a byte\n"
    "\n"
    "The options that only some commands use (--signed, --json, --raw, --block,\n"
    "--interval, --count) are refused by the others.\n"
    "\n"
    "Exit status: 0 all went well, 1 the driver refused or failed an operation,\n"
    "2 a usage error or an address the driver refuses, 3 the driver or the port\n"
    "could not be loaded or opened.\n";

std::string Help() {
    // The prefix "  --sim-fault RULE     " is 23 characters wide, so wrapping the description at
    // column 23 lines it up with the other options' descriptions.
    constexpr size_t kTextColumn = 23; // where the options' descriptions start
    constexpr size_t kWidth = 92;      // as wide as the widest lines above
    // The KIND list is whatever ps4sim::FaultKindNames returns, joined with commas, so it is
    // produced when the help is built rather than written into the text.
    return kHelpTop + std::string("  --sim-fault RULE     ") +
           ps4sim::WrapHelpText(
               "a fault, repeatable: [WHEN:]KIND[=ARG][*TIMES], WHEN any, read, permit, data or "
               "a frame number; KIND " +
                   ps4sim::FaultKindNames(", ") + " (see ps4sim --help)",
               kTextColumn, kTextColumn, kWidth) +
           kHelpEnd;
}

// A command line huxhost cannot follow; the text names what is wrong.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// --help: shown as soon as it is read, for the command given before it.
struct HelpAsked {
    bool script;
};

// Reports a command-line mistake on stderr and returns the usage exit code, which the help lists
// as status 2.
int Usage(const std::string &message) {
    std::fprintf(stderr, "huxhost: %s (see huxhost --help)\n", message.c_str());
    return hh::kExitUsage;
}

// Gets an integer within the given range through hh::ParseInt. A failure throws UsageError, which
// ParseCommandLine catches because option callbacks run during parsing.
long long IntIn(const std::string &text, long long minValue, long long maxValue, const std::string &message) {
    long long n = 0;
    if (!hh::ParseInt(text, minValue, maxValue, &n)) {
        throw UsageError(message);
    }
    return n;
}

// A hexadecimal word, 0 to FFFF.
uint16_t HexWord(const std::string &text, const std::string &message) {
    char *end = nullptr;
    // strtoul turns a leading minus into a huge value, so -1 is refused by the FFFF limit. Empty
    // text is refused explicitly, since it would parse as 0.
    const unsigned long v = std::strtoul(text.c_str(), &end, 16);
    if (text.empty() || *end != '\0' || v > 0xFFFF) {
        throw UsageError(message);
    }
    return static_cast<uint16_t>(v);
}

uint16_t ParityCode(const std::string &text) {
    static const char *const kNames[] = {"none", "odd", "even", "mark", "space"};
    for (uint16_t c = 0; c < 5; ++c) {
        // Accepts a name or its position given as a digit: even and 2 both give code 2.
        if (text == kNames[c] || text == std::to_string(c)) {
            return c;
        }
    }
    throw UsageError("parity is none, odd, even, mark or space (or 0 to 4)");
}

double FaultRate(const std::string &text) {
    char *end = nullptr;
    const double rate = std::strtod(text.c_str(), &end);
    // The negated test also refuses NaN, which fails every comparison.
    if (*end != '\0' || !(rate >= 0 && rate <= 1)) {
        throw UsageError("the fault rate lies between 0 and 1");
    }
    return rate;
}

// --sim-protect A-B
std::pair<uint16_t, uint16_t> ProtectedRange(const std::string &text) {
    const std::string message = "--sim-protect A-B, hexadecimal addresses";
    const auto dash = text.find('-');
    if (dash == std::string::npos) {
        throw UsageError(message);
    }
    const uint16_t first = HexWord(text.substr(0, dash), message);
    const uint16_t last = HexWord(text.substr(dash + 1), message);
    // A range of one address, such as 1000-1000, is accepted; only a reversed range is refused.
    if (last < first) {
        throw UsageError(message);
    }
    return {first, last};
}

// --sim-poke HEX=BB,BB..
std::pair<uint16_t, std::vector<uint8_t>> Poke(const std::string &text) {
    const auto eq = text.find('=');
    if (eq == std::string::npos) {
        throw UsageError("--sim-poke HEX=BB,BB..");
    }
    const uint16_t addr = HexWord(text.substr(0, eq), "--sim-poke HEX=BB,BB..");
    std::vector<uint8_t> bytes;
    // Walks the comma-separated bytes after the '='. For 1000=41,0A the pieces are 41 and 0A, and
    // the loop ends once pos passes the end of the text. An empty piece, as in 1000= or a trailing
    // comma, fails HexWord.
    for (size_t pos = eq + 1; pos <= text.size();) {
        const size_t comma = std::min(text.find(',', pos), text.size());
        const uint16_t b =
            HexWord(text.substr(pos, comma - pos), "--sim-poke HEX=BB,BB.. (hexadecimal bytes)");
        // HexWord allows values up to FFFF, so a byte needs this tighter check.
        if (b > 0xFF) {
            throw UsageError("--sim-poke HEX=BB,BB.. (hexadecimal bytes)");
        }
        bytes.push_back(static_cast<uint8_t>(b));
        pos = comma + 1;
    }
    return {addr, bytes};
}

// Every option takes effect where it stands on the command line, so a later
// one wins and the first mistake is the one reported.
void Flag(CLI::App &app, const std::string &names, std::function<void()> set) {
    // trigger_on_parse runs the callback as soon as the option is read, not after the whole line,
    // so a UsageError escapes from app.parse at the first bad option.
    app.add_flag_callback(names, std::move(set))->trigger_on_parse();
}

void Value(CLI::App &app, const std::string &name, std::function<void(const std::string &)> set) {
    app.add_option_function<std::string>(name, std::move(set))->trigger_on_parse();
}

void AddLineOptions(CLI::App &app, hh::Options &o) {
    Value(app, "--port", [&o](const std::string &v) {
        // At most 11 characters, the limit the help gives for the driver's port names.
        if (v.empty() || v.size() > 11) {
            throw UsageError("the port name must have 1 to 11 characters");
        }
        o.port = v;
    });
    Value(app, "--baud", [&o](const std::string &v) {
        const long long n = IntIn(v, 1, 65535, "the rate must lie between 1 and 65535");
        o.settings.baud = static_cast<uint16_t>(n);
        // The rate goes both to the driver's line settings and to the simulator's options, whose
        // pacing with --sim-pace uses --baud.
        o.sim.baud = static_cast<uint32_t>(n);
    });
    Value(app, "--data-bits", [&o](const std::string &v) {
        o.settings.dataBits = static_cast<uint16_t>(IntIn(v, 5, 8, "data bits must be 5 to 8"));
    });
    Value(app, "--stop-bits", [&o](const std::string &v) {
        o.settings.stopBits = static_cast<uint16_t>(
            IntIn(v, 0, 2, "the stop-bit code is 0 (one), 1 (one and a half) or 2 (two)"));
    });
    Value(app, "--parity", [&o](const std::string &v) { o.settings.parity = ParityCode(v); });
    Value(app, "--timeout", [&o](const std::string &v) {
        o.timeout =
            static_cast<int32_t>(IntIn(v, 1, 100000, "the timeout is a number of 10 ms units, 1 to 100000"));
    });
    Value(app, "--flags", [&o](const std::string &v) {
        o.flags = HexWord(v, "the flags word is hexadecimal, 0000 to FFFF");
        o.flagsGiven = true;
    });
    Flag(app, "--signed", [&o] {
        // Value type 1 makes byte gates signed. The option's name is recorded for the per-command
        // check in Run.
        o.valueKind = 1;
        o.commandOptions.push_back("--signed");
    });
}

// --json and --raw are recorded in commandOptions, like the command options. --log-level, --quiet
// and --driver belong to every command.
void AddOutputOptions(CLI::App &app, hh::Options &o) {
    Value(app, "--log-level",
          [&o](const std::string &v) { o.logLevel = static_cast<int>(IntIn(v, 0, 1000, "bad log level")); });
    // Sets the same level as --log-level 1000, the highest value that option accepts; whichever of
    // the two comes later wins.
    Flag(app, "-q,--quiet", [&o] { o.logLevel = 1000; });
    Flag(app, "--json", [&o] {
        o.json = true;
        o.commandOptions.push_back("--json");
    });
    Flag(app, "--raw", [&o] {
        o.raw = true;
        o.commandOptions.push_back("--raw");
    });
    Value(app, "--driver", [&o](const std::string &v) { o.driver = v; });
}

// Options that only some commands take; each one records its name in commandOptions so that Run
// can refuse it for the other commands.
void AddCommandOptions(CLI::App &app, hh::Options &o) {
    Value(app, "--interval", [&o](const std::string &v) {
        o.intervalMs = static_cast<int>(
            IntIn(v, 0, 3600000, "--interval is 0 to 3600000 milliseconds, not '" + v + "'"));
        o.commandOptions.push_back("--interval");
    });
    Value(app, "--count", [&o](const std::string &v) {
        o.count = static_cast<int>(
            IntIn(v, 0, 100000000,
                  "--count is a number of rounds, 0 (until Ctrl-C) to 100000000, not '" + v + "'"));
        o.commandOptions.push_back("--count");
    });
    // Any size, as the driver's block parser is asked to judge it.
    Value(app, "--block", [&o](const std::string &v) {
        o.blockSize = static_cast<int32_t>(
            IntIn(v, -1000000, 1000000, "--block is a whole number, -1000000 to 1000000, not '" + v + "'"));
        o.blockGiven = true;
        o.commandOptions.push_back("--block");
    });
}

void AddSimOptions(CLI::App &app, hh::SimOptions &sim) {
    Value(app, "--sim-trace", [&sim](const std::string &v) { sim.trace = v; });
    Value(app, "--sim-fault", [&sim](const std::string &v) {
        std::string error;
        // Fault rules are checked as they are read, before any driver or simulator is loaded.
        // Without the simulator, CheckFault accepts every rule, and Run refuses --sim-... options
        // together with --port.
        if (!hh::Lab::CheckFault(v, &error)) {
            throw UsageError(error);
        }
        sim.faults.push_back(v);
    });
    Value(app, "--sim-random", [&sim](const std::string &v) { sim.randomRate = FaultRate(v); });
    Value(app, "--sim-seed", [&sim](const std::string &v) {
        // The seed lies between 0 and 2 to the power 40.
        sim.seed = static_cast<uint64_t>(IntIn(v, 0, 1LL << 40, "bad seed"));
    });
    // Both options are repeatable: each --sim-protect and each --sim-poke adds an entry.
    Value(app, "--sim-protect", [&sim](const std::string &v) { sim.protect.push_back(ProtectedRange(v)); });
    Value(app, "--sim-poke", [&sim](const std::string &v) { sim.pokes.push_back(Poke(v)); });
    Flag(app, "--sim-pace", [&sim] { sim.pace = true; });
}

// The command line into `o` and the command with its arguments; an exit
// code when huxhost has nothing more to do (help shown, or a usage error).
std::optional<int> ParseCommandLine(int argc, char **argv, hh::Options &o,
                                    std::vector<std::string> *positional) {
    CLI::App app("huxhost");
    // Called without arguments, set_help_flag removes CLI11's own help flag, so -h and --help can
    // become huxhost's flag below.
    app.set_help_flag();
    // Unknown options do not throw. They stay in remaining() and are reported after parsing with
    // huxhost's own message.
    app.allow_extras();
    // Collects the command and all its arguments, in order.
    CLI::Option *words = app.add_option("command", *positional);
    Flag(app, "-h,--help",
         [words] { throw HelpAsked{!words->results().empty() && words->results()[0] == "script"}; });
    AddLineOptions(app, o);
    AddOutputOptions(app, o);
    AddCommandOptions(app, o);
    AddSimOptions(app, o.sim);
    try {
        app.parse(argc, argv);
    } catch (const HelpAsked &help) {
        std::fputs(help.script ? hh::ScriptHelp() : Help().c_str(), stdout);
        return hh::kExitOk;
    } catch (const UsageError &e) {
        return Usage(e.what());
    } catch (const CLI::ArgumentMismatch &e) {
        // "--baud: 1 required TEXT missing"
        const std::string what = e.what();
        // Only the option name before the colon is kept, so "--baud: 1 required TEXT missing"
        // becomes "--baud needs a value". ArgumentMismatch is a CLI::ParseError, so it has to be
        // caught before the general case.
        return Usage(what.substr(0, what.find(':')) + " needs a value");
    } catch (const CLI::ParseError &e) {
        return Usage(e.what());
    }
    if (!app.remaining().empty()) {
        return Usage("unknown option " + app.remaining().front());
    }
    return std::nullopt;
}

// The options each command takes of those that only some use; the port,
// line, log, driver and simulator options belong to the session and every
// command takes them.
const std::map<std::string, std::vector<std::string>> kCommandOptions = {
    {"demo", {}},
    {"info", {"--json"}},
    {"parse", {"--json", "--block"}},
    {"read", {"--json", "--signed"}},
    {"write", {"--json", "--signed"}},
    {"block-read", {"--json"}},
    {"block-write", {"--json"}},
    {"poll", {"--json", "--signed", "--interval", "--count"}},
    {"script", {"--raw"}},
};

// The first option given that `command` does not use, or "".
std::string UnusedOption(const std::string &command, const std::vector<std::string> &given) {
    const auto takes = kCommandOptions.find(command);
    if (takes == kCommandOptions.end()) {
        return ""; // an unknown command, reported as such
    }
    // Checks the options in the order they were given: for info with --json and then --signed,
    // --json is in the list and --signed is returned.
    for (const std::string &option : given) {
        if (std::find(takes->second.begin(), takes->second.end(), option) == takes->second.end()) {
            return option;
        }
    }
    return "";
}

bool SimOptionsGiven(const hh::SimOptions &sim) {
    // Only options with a visible effect on the simulator count. A seed given alone does not
    // count, and neither does --baud, which also sets the line.
    return !sim.faults.empty() || !sim.trace.empty() || sim.randomRate > 0 || !sim.protect.empty() ||
           !sim.pokes.empty() || sim.pace;
}

// Checks what the command needs before the driver is loaded, then runs it.
int Run(hh::Host &host, const std::vector<std::string> &positional) {
    // With no command, the full help goes to stderr and the usage exit code is returned.
    if (positional.empty()) {
        std::fputs(Help().c_str(), stderr);
        return hh::kExitUsage;
    }
    if (!host.opt.port.empty() && SimOptionsGiven(host.opt.sim)) {
        return Usage("the --sim-... options are for the embedded simulated controller, not for --port");
    }
    const std::string &command = positional[0];
    const std::vector<std::string> args(positional.begin() + 1, positional.end());
    // All usage checks come before LoadDriver, so a mistaken command line fails with the usage
    // code without loading the library.
    if (command == "script" && args.size() != 1) {
        return Usage("script FILE");
    }
    if (command == "demo" && !args.empty()) {
        return Usage("demo takes no arguments");
    }
    if (const std::string unused = UnusedOption(command, host.opt.commandOptions); !unused.empty()) {
        return Usage(command + " does not take " + unused);
    }
    if (!hh::LoadDriver(host)) {
        return hh::kExitSetup;
    }
    if (command == "script") {
        return hh::RunScript(host, args[0]);
    }
    if (command == "demo") {
        return hh::RunDemo(host);
    }
    // All other commands, unknown ones included, go to RunCommand.
    return hh::RunCommand(host, command, args);
}

} // namespace

// The options and positional words are parsed first. A returned code means the help was shown or
// the command line was refused, and nothing runs.
int main(int argc, char **argv) {
    hh::Host host;
    std::vector<std::string> positional;
    if (const std::optional<int> done = ParseCommandLine(argc, argv, host.opt, &positional)) {
        return *done;
    }
    return Run(host, positional);
}
