// ps4sim: serves a simulated PS4-201-MM1 controller until interrupted.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include <CLI/CLI.hpp>

#include "sim/simulator.h"

namespace {

// The usage, in pieces around the lines made from the fault kinds.
const char kUsageTop[] =
    "Usage: ps4sim [options]\n"
    "\n"
    "Serves a simulated PS4-201-MM1 controller on a new pseudo-terminal (default)\n"
    "or on a serial device, until interrupted (Ctrl-C). The first line on stdout\n"
    "is the path the host opens; give the driver that path (or, when longer than\n"
    "11 characters, the part after /dev/).\n"
    "\n"
    "Line:\n"
    "  --device PATH        serve on this serial device instead of a pseudo-terminal\n"
    "  --baud N             line rate (default 9600); also the rate --pace keeps\n"
    "  --data-bits N        5 to 8 (default 8)\n"
    "  --parity P           none, odd, even, mark or space (default none)\n"
    "  --stop-bits N        1 or 2 (default 1)\n"
    "  --pace               pace the line at the rate, 10 bits a byte, both ways\n"
    "  --frame-timeout MS   drop a partial frame after MS of silence (default 100)\n"
    "  --link PATH          also create PATH as a symbolic link to the pseudo-terminal\n"
    "\n"
    "Memory (64 KiB, all zero at first):\n"
    "  --marker-start HEX   word at 0040: first address of the marker area (default 1000)\n"
    "  --marker-size N      bytes in the marker area (default 4096); the word at 004A\n"
    "                       becomes start + size + 1, since the host takes that word\n"
    "                       minus 2 as the last address it may touch\n"
    "  --end-word HEX       set the word at 004A directly instead\n"
    "  --load FILE[@HEX]    load a memory image at address HEX (default 0); the marker\n"
    "                       words given on the command line are applied afterwards\n"
    "  --poke HEX=BB,BB..   put bytes at an address, e.g. --poke 100C=41\n"
    "  --dump FILE          write all 64 KiB to FILE when the simulator stops\n"
    "\n"
    "Refusals and faults:\n"
    "  --protect A-B        refuse (NACK) write requests that touch A..B (hex), repeatable\n"
    "  --nack-code HEX      the refusal code (default 15)\n"
    "  --fault RULE         a scripted fault, repeatable (below)\n"
    "  --random RATE        give each answer a random fault with probability RATE (0..1)\n"
    "  --seed N             seed of the random faults (default 1)\n";

// Goes between the --random-kinds line, which names the default random kinds, and the lines
// KindUsage makes for each fault kind.
const char kUsageMiddle[] =
    "\n"
    "Trace:\n"
    "  --trace FILE|-       one decoded line per frame to FILE, or - for stderr\n"
    "  --trace-time         prefix each trace line with milliseconds since the start\n"
    "  --quiet              no messages on stderr besides the trace\n"
    "  --help\n"
    "\n"
    "Fault RULE: [WHEN:]KIND[=ARG][*TIMES]\n"
    "  WHEN   any (the default), read (a read request), permit (a write request),\n"
    "         data (a write data frame), or N: the N-th frame received, from 1\n";

// Ends the usage, after the lines for the fault kinds.
const char kUsageEnd[] = "  TIMES  apply to that many matching frames (default 1)\n"
                         "  e.g.   --fault read:drop*6   --fault permit:nack=0x15   --fault 3:lrc\n"
                         "\n"
                         "Except for nack, a fault changes only the answer: the controller still does\n"
                         "what the frame asked (a write whose confirmation is dropped is written).\n";

// A fault kind in the usage: "short[=N]" and what it does, wrapped.
std::string KindUsage(const ps4sim::FaultKindInfo &k, bool first) {
    // Each kind's name is padded to this column, and its description is wrapped at kWidth.
    constexpr size_t kTextColumn = 26; // where the descriptions start
    constexpr size_t kWidth = 80;
    // Only the first kind carries the KIND label; the later ones get the same nine-column indent.
    std::string line = std::string(first ? "  KIND   " : "         ") + k.name;
    std::string text = k.does;
    if (k.argName != nullptr) {
        line += std::string("[=") + k.argName + "]";
        // A kind with an ARG states its default, in the table's wording when it has one and as the
        // number otherwise: noise gets "(default 3)".
        text += std::string(" (default ") +
                (k.byDefault != nullptr ? k.byDefault : std::to_string(k.defaultArg)) + ")";
    }
    text += k.more;
    // Pads the name to column 26, or adds a single space when it is already that long. Example: "
    // KIND   short[=N]" is 18 columns and gets 8 spaces.
    line.resize(std::max(line.size() + 1, kTextColumn), ' ');
    // WrapHelpText continues the padded line and indents any wrapped lines to column 26.
    return line + ps4sim::WrapHelpText(text, line.size(), kTextColumn, kWidth);
}

std::string Usage() {
    std::string s = kUsageTop;
    // The list comes from the table's random flags, so it reads
    // drop,short,corrupt,lrc,count,nack,noise and follows any change to kFaultKinds.
    s += "  --random-kinds LIST  kinds to draw from (default " + ps4sim::FaultKindNames(",", true) + ")\n";
    s += kUsageMiddle;
    for (const ps4sim::FaultKindInfo &k : ps4sim::kFaultKinds) {
        // Comparing the entry's address with the table's first entry picks out the row that gets
        // the KIND label.
        s += KindUsage(k, &k == &ps4sim::kFaultKinds[0]);
    }
    return s + kUsageEnd;
}

// The simulator the signal handler stops. main sets it in CatchSignals and clears it once Serve
// returns.
ps4sim::Simulator *gSim = nullptr;

// A signal that arrives while gSim is null does nothing.
void OnSignal(int) {
    if (gSim != nullptr) {
        gSim->RequestStop();
    }
}

// A command line ps4sim cannot follow; the text names what is wrong.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Thrown from the help flag's callback to leave the parse at once; ParseCommandLine turns it into
// the usage on stdout and exit code 0.
struct HelpAsked {};

// Empty text fails at once. strtoull accepts a leading minus and negates the value, so text
// starting with '-' is refused separately. Overflow sets errno, and trailing text leaves end short
// of the terminator.
bool ParseU(const std::string &text, int base, unsigned long long maxValue, unsigned long long *out) {
    if (text.empty()) {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, base);
    if (errno != 0 || *end != '\0' || v > maxValue || text[0] == '-') {
        return false;
    }
    *out = v;
    return true;
}

// An unsigned number from 1 (or 0 when zero is allowed) to maxValue.
unsigned long long Number(const std::string &text, int base, unsigned long long maxValue, bool zeroAllowed,
                          const std::string &message) {
    // Zero passes only with zeroAllowed, and every failure throws the caller's message.
    unsigned long long n = 0;
    if (!ParseU(text, base, maxValue, &n) || (n == 0 && !zeroAllowed)) {
        throw UsageError(message);
    }
    return n;
}

// Takes hexadecimal 0..FFFF; like strtoull in base 16, it accepts an optional 0x prefix.
uint16_t HexWord(const std::string &text, const std::string &message) {
    return static_cast<uint16_t>(Number(text, 16, 0xFFFF, true, message));
}

// Exit code 2 is used for command-line and setup failures; Finish returns 1 when the dump fails.
int Fail(const std::string &message) {
    std::fprintf(stderr, "ps4sim: %s\n", message.c_str());
    return 2;
}

// Bytes to write starting at addr once the images are loaded.
struct Poke {
    uint16_t addr;
    ps4sim::Bytes bytes;
};

// An image file and the address its first byte goes to.
struct Load {
    std::string path;
    uint16_t addr;
};

// Everything the command line asks for.
struct Settings {
    // Option callbacks fill this as they run, and main passes it whole to the Simulator.
    ps4sim::Config config;
    // Used only with --device; a pseudo-terminal is opened without it.
    ps4sim::LineConfig line;
    std::string device, link, dump, traceTarget;
    bool traceTime = false, quiet = false;
    // Set by any marker option; only then does Prepare write the marker words again after the
    // loads.
    bool markerGiven = false;
    std::vector<Load> loads;
    std::vector<Poke> pokes;
    std::vector<ps4sim::FaultRule> faults;
    // ParseCommandLine turns it into the end word, start + size + 1.
    unsigned long long markerSize = 4096;
    // Keeps that sum from being computed, so a given end word stands whatever order the options
    // came in.
    bool endWordGiven = false;
};

// --load FILE[@HEX]
Load LoadOption(const std::string &v) {
    // The last '@' splits off the address, so a path with an earlier '@' keeps it: "img@2000"
    // loads img at 2000, and "img" loads at 0.
    Load l{v, 0};
    const auto at = v.rfind('@');
    if (at != std::string::npos) {
        l.addr = HexWord(v.substr(at + 1), "bad load address in '" + v + "'");
        l.path = v.substr(0, at);
    }
    return l;
}

// --poke HEX=BB,BB..
Poke PokeOption(const std::string &v) {
    // Example: "100C=41,42" gives address 100C with the bytes 41 and 42.
    const auto eq = v.find('=');
    if (eq == std::string::npos) {
        throw UsageError("bad poke '" + v + "' (HEX=BB,BB..)");
    }
    Poke p{HexWord(v.substr(0, eq), "bad poke '" + v + "' (HEX=BB,BB..)"), {}};
    const std::string rest = v.substr(eq + 1);
    // The loop runs while pos <= size, so an empty list, a doubled comma or a trailing comma gives
    // an empty item, which Number refuses.
    for (size_t pos = 0; pos <= rest.size();) {
        const size_t comma = std::min(rest.find(',', pos), rest.size());
        p.bytes.push_back(static_cast<uint8_t>(
            Number(rest.substr(pos, comma - pos), 16, 0xFF, true, "bad poke byte in '" + v + "'")));
        pos = comma + 1;
    }
    return p;
}

// --protect A-B
ps4sim::Range ProtectOption(const std::string &v) {
    // Splits at the first '-', and both ends count: "0100-01FF", or "0100-0100" for a single
    // address.
    const std::string message = "bad range '" + v + "' (A-B in hexadecimal, A <= B)";
    const auto dash = v.find('-');
    if (dash == std::string::npos) {
        throw UsageError(message);
    }
    const uint16_t a = HexWord(v.substr(0, dash), message);
    const uint16_t b = HexWord(v.substr(dash + 1), message);
    if (b < a) {
        throw UsageError(message);
    }
    return {a, b};
}

// Every option takes effect where it stands on the command line, so a later
// one wins and the first mistake is the one reported.
void Flag(CLI::App &app, const std::string &names, std::function<void()> set) {
    // Because a UsageError thrown in the callback leaves app.parse, no later option is read.
    app.add_flag_callback(names, std::move(set))->trigger_on_parse();
}

// Each valued option arrives as text and is converted by its own callback, which gives each
// mistake its own message.
void Value(CLI::App &app, const std::string &name, std::function<void(const std::string &)> set) {
    app.add_option_function<std::string>(name, std::move(set))->trigger_on_parse();
}

void AddLineOptions(CLI::App &app, Settings &s) {
    Value(app, "--device", [&s](const std::string &v) { s.device = v; });
    // The rate goes to both the line settings and the config, so --pace keeps it on a
    // pseudo-terminal too.
    Value(app, "--baud", [&s](const std::string &v) {
        s.line.baud = static_cast<uint32_t>(Number(v, 10, 4000000, false, "bad rate '" + v + "'"));
        s.config.baud = s.line.baud;
    });
    Value(app, "--data-bits", [&s](const std::string &v) {
        // Number caps the value at 8; the lower bound 5 is checked below under the same message.
        const auto n = Number(v, 10, 8, true, "data bits must be 5 to 8");
        if (n < 5) {
            throw UsageError("data bits must be 5 to 8");
        }
        s.line.dataBits = static_cast<int>(n);
    });
    Value(app, "--parity", [&s](const std::string &v) {
        if (!ps4sim::ParseParity(v, &s.line.parity)) {
            throw UsageError("parity must be none, odd, even, mark or space");
        }
    });
    Value(app, "--stop-bits", [&s](const std::string &v) {
        // Only the exact texts 1 and 2 are taken, so "01" is refused.
        if (v != "1" && v != "2") {
            throw UsageError("stop bits must be 1 or 2");
        }
        s.line.stopBits = v == "2" ? 2 : 1;
    });
    Flag(app, "--pace", [&s] { s.config.pace = true; });
    Value(app, "--frame-timeout", [&s](const std::string &v) {
        // From 1 to 600000 ms; zero is refused.
        s.config.frameTimeoutMs =
            static_cast<int>(Number(v, 10, 600000, false, "bad frame timeout '" + v + "'"));
    });
    Value(app, "--link", [&s](const std::string &v) { s.link = v; });
}

void AddMemoryOptions(CLI::App &app, Settings &s) {
    Value(app, "--marker-start", [&s](const std::string &v) {
        s.config.markerStartWord = HexWord(v, "bad marker start '" + v + "' (hexadecimal)");
        s.markerGiven = true;
    });
    Value(app, "--marker-size", [&s](const std::string &v) {
        // Base 0 takes decimal, 0x hexadecimal or leading-zero octal, from 1 up to 0x10000.
        s.markerSize = Number(v, 0, 0x10000, false, "bad marker size '" + v + "'");
        s.markerGiven = true;
    });
    // Counts as a marker option too, so Prepare writes both words.
    Value(app, "--end-word", [&s](const std::string &v) {
        s.config.markerEndWord = HexWord(v, "bad end word '" + v + "' (hexadecimal)");
        s.endWordGiven = true;
        s.markerGiven = true;
    });
    Value(app, "--load", [&s](const std::string &v) { s.loads.push_back(LoadOption(v)); });
    Value(app, "--poke", [&s](const std::string &v) { s.pokes.push_back(PokeOption(v)); });
    Value(app, "--dump", [&s](const std::string &v) { s.dump = v; });
}

void AddFaultOptions(CLI::App &app, Settings &s) {
    Value(app, "--protect", [&s](const std::string &v) { s.config.protect.push_back(ProtectOption(v)); });
    Value(app, "--nack-code", [&s](const std::string &v) {
        s.config.nackCode = static_cast<uint8_t>(
            Number(v, 16, 0xFF, true, "bad refusal code '" + v + "' (hexadecimal byte)"));
    });
    // The rule is parsed at once. Rules keep the order given, and PickFault takes the first that
    // matches.
    Value(app, "--fault", [&s](const std::string &v) {
        ps4sim::FaultRule rule;
        std::string error;
        if (!ps4sim::ParseFault(v, &rule, &error)) {
            throw UsageError(error);
        }
        s.faults.push_back(rule);
    });
    // strtod has to use up the whole text, and the negated range test refuses NaN as well.
    Value(app, "--random", [&s](const std::string &v) {
        char *end = nullptr;
        const double rate = std::strtod(v.c_str(), &end);
        if (*end != '\0' || !(rate >= 0.0 && rate <= 1.0)) {
            throw UsageError("the random fault rate must lie between 0 and 1");
        }
        s.config.randomRate = rate;
    });
    // Base 0, like the marker size; any 64-bit value, 0 included.
    Value(app, "--seed",
          [&s](const std::string &v) { s.config.seed = Number(v, 0, ~0ull, true, "bad seed '" + v + "'"); });
    // Replaces the whole list, since ParseFaultKinds clears it first.
    Value(app, "--random-kinds", [&s](const std::string &v) {
        std::string error;
        if (!ps4sim::ParseFaultKinds(v, &s.config.randomKinds, &error)) {
            throw UsageError(error);
        }
    });
}

void AddTraceOptions(CLI::App &app, Settings &s) {
    Value(app, "--trace", [&s](const std::string &v) { s.traceTarget = v; });
    Flag(app, "--trace-time", [&s] { s.traceTime = true; });
    Flag(app, "--quiet", [&s] { s.quiet = true; });
}

// The command line into `s`; an exit code when ps4sim has nothing more to
// do (help shown, or a usage error).
std::optional<int> ParseCommandLine(int argc, char **argv, Settings &s) {
    CLI::App app("ps4sim");
    // Removes CLI11's own help flag, so -h and --help go through the callback below and print this
    // program's usage.
    app.set_help_flag();
    // Unknown arguments are kept in remaining() instead of ending the parse, and they are reported
    // below in ps4sim's wording.
    app.allow_extras();
    Flag(app, "-h,--help", [] { throw HelpAsked{}; });
    AddLineOptions(app, s);
    AddMemoryOptions(app, s);
    AddFaultOptions(app, s);
    AddTraceOptions(app, s);
    // The callbacks run inside parse, so their UsageError and HelpAsked arrive at these handlers.
    try {
        app.parse(argc, argv);
    } catch (const HelpAsked &) {
        std::fputs(Usage().c_str(), stdout);
        return 0;
    } catch (const UsageError &e) {
        return Fail(e.what());
    } catch (const CLI::ArgumentMismatch &e) {
        // "--baud: 1 required TEXT missing"
        const std::string what = e.what();
        // Keeps the text before the first colon of CLI11's message, which is the option's name.
        return Fail(what.substr(0, what.find(':')) + " needs a value (see --help)");
    } catch (const CLI::ParseError &e) {
        return Fail(std::string(e.what()) + " (see --help)");
    }
    // Only the first leftover argument is reported, and a lone "-" counts as an argument, not an
    // option.
    if (!app.remaining().empty()) {
        const std::string arg = app.remaining().front();
        return Fail(arg.size() > 1 && arg[0] == '-' ? "unknown option '" + arg + "' (see --help)"
                                                    : "unexpected argument '" + arg + "' (see --help)");
    }
    if (!s.endWordGiven) {
        // Example: start 1000 and size 4096 give 1000 + 1000 + 1 = 2001, and Announce shows the
        // last address 2001 - 2 = 1FFF. The sum is cut to 16 bits, so start 0 with size 0x10000
        // gives 0001.
        s.config.markerEndWord = static_cast<uint16_t>(s.config.markerStartWord + s.markerSize + 1);
    }
    return std::nullopt;
}

// Memory images, marker words, pokes and faults, in that order.
bool Prepare(ps4sim::Simulator &sim, const Settings &s, std::string *error) {
    // Loads come first, so the marker words and the pokes land on top of the images.
    for (const Load &l : s.loads) {
        if (!sim.LoadImage(l.path, l.addr, error)) {
            return false;
        }
    }
    // Without a marker option the words stay as the loads left them.
    if (s.markerGiven) {
        sim.SetMarkerWords(s.config.markerStartWord, s.config.markerEndWord);
    }
    // Pokes come after the marker words and can overwrite them.
    for (const Poke &p : s.pokes) {
        sim.Poke(p.addr, p.bytes);
    }
    // Rules are added in command-line order.
    for (const auto &rule : s.faults) {
        sim.AddFault(rule);
    }
    return true;
}

// The trace's file: stderr for "-", none for "".
bool OpenTrace(const Settings &s, FILE **trace, std::string *error) {
    *trace = nullptr;
    // main never closes stderr. A named trace file is created, or truncated when it exists.
    if (s.traceTarget == "-") {
        *trace = stderr;
    } else if (!s.traceTarget.empty()) {
        *trace = std::fopen(s.traceTarget.c_str(), "w");
        if (*trace == nullptr) {
            *error = "cannot create trace file " + s.traceTarget + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// The pseudo-terminal or the device, and the link to it.
bool OpenLine(ps4sim::Simulator &sim, const Settings &s, std::string *error) {
    // With --device, the given device is opened with the line settings; otherwise a new
    // pseudo-terminal is opened.
    const bool opened = s.device.empty() ? sim.OpenPty(error) : sim.OpenDevice(s.device, s.line, error);
    if (!opened) {
        return false;
    }
    if (!s.link.empty()) {
        // Whatever exists at the link path is removed first, so symlink does not fail on an
        // existing name. A failed unlink is ignored and shows up as a symlink error.
        unlink(s.link.c_str());
        if (symlink(sim.Path().c_str(), s.link.c_str()) != 0) {
            *error = "cannot create link " + s.link + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// Interrupt, termination and hang-up end the service; a vanished reader of
// the trace does not.
void CatchSignals(ps4sim::Simulator &sim) {
    gSim = &sim;
    // Value-initialized, so sa_flags is empty.
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    // Otherwise a trace reader that closes its pipe would kill the process on the next write.
    signal(SIGPIPE, SIG_IGN);
}

void Announce(ps4sim::Simulator &sim, const Settings &s) {
    // The path is written to stdout alone and flushed at once, because stdout is buffered when it
    // is a pipe and a script reading the first line would otherwise wait.
    std::printf("%s\n", sim.Path().c_str());
    std::fflush(stdout);
    if (!s.quiet) {
        // The host's last address is the end word minus 2, wrapping in 16 bits.
        const uint16_t last = static_cast<uint16_t>(s.config.markerEndWord - 2);
        std::fprintf(stderr,
                     "ps4sim: serving on %s (driver name \"%s\"), marker area %04X..%04X%s; Ctrl-C ends\n",
                     sim.Path().c_str(), sim.DriverName().c_str(), s.config.markerStartWord, last,
                     s.config.pace ? ", paced" : "");
    }
}

// After the service: the memory dump, the link removed, the figures.
int Finish(ps4sim::Simulator &sim, const Settings &s) {
    int rc = 0;
    std::string error;
    // A failed dump makes the exit code 1, but the link is still removed and the figures are still
    // printed.
    if (!s.dump.empty() && !sim.DumpImage(s.dump, &error)) {
        std::fprintf(stderr, "ps4sim: %s\n", error.c_str());
        rc = 1;
    }
    if (!s.link.empty()) {
        // Removes the link made in OpenLine.
        unlink(s.link.c_str());
    }
    if (!s.quiet) {
        const ps4sim::Stats st = sim.GetStats();
        std::fprintf(
            stderr,
            "ps4sim: %llu frames, %llu answers, %llu bytes in, %llu bytes out, %llu dropped, "
            "%llu faults\n",
            static_cast<unsigned long long>(st.frames), static_cast<unsigned long long>(st.answers),
            static_cast<unsigned long long>(st.bytesIn), static_cast<unsigned long long>(st.bytesOut),
            static_cast<unsigned long long>(st.droppedBytes), static_cast<unsigned long long>(st.faults));
    }
    return rc;
}

} // namespace

int main(int argc, char **argv) {
    Settings s;
    // A value means the run ended during parsing: 0 after help, 2 after an error.
    if (const std::optional<int> done = ParseCommandLine(argc, argv, s)) {
        return *done;
    }
    ps4sim::Simulator sim(s.config);
    std::string error;
    FILE *trace = nullptr;
    // Memory and faults are set before the line opens, so the first frame already sees them.
    // Because of the short-circuit, a failed load creates no trace file.
    if (!Prepare(sim, s, &error) || !OpenTrace(s, &trace, &error)) {
        return Fail(error);
    }
    sim.TraceTo(trace, s.traceTime);
    if (!OpenLine(sim, s, &error)) {
        return Fail(error);
    }
    // The handlers go in only after the line is open; an interrupt before that ends the process by
    // the default action.
    CatchSignals(sim);
    Announce(sim, s);
    sim.Serve();
    // Cleared before Finish so that a late signal finds no simulator.
    gSim = nullptr;
    const int rc = Finish(sim, s);
    // stderr, used for "-", stays open.
    if (trace != nullptr && trace != stderr) {
        std::fclose(trace);
    }
    return rc;
}
