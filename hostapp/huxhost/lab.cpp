/*
 * Runs up to two simulated controllers, in slots 0 and 1, each serving the driver on its own
 * pseudo-terminal, and lets the host steer them. Start turns SimOptions into a ps4sim::Config,
 * adds fault rules and memory pokes, sets up tracing, then opens the pseudo-terminal and starts
 * the simulator, keeping the name the driver opens in names_. Command maps script words onto
 * simulator calls through the parsing helpers in the anonymous namespace, and RecordTrace and
 * TakeTrace collect frame lines per slot. StopAll, which the destructor also runs, stops each
 * simulator and closes any trace file. Without HUXHOST_WITH_SIM, Available, Start, Running, Sim
 * and Command all report that there is no simulator.
 */
#include "hostapp/huxhost/lab.h"

#include <cstdio>
#include <cstdlib>

#if defined(HUXHOST_WITH_SIM)
#include "sim/simulator.h"
#else
// No simulator in this build; Lab still owns (empty) pointers to one.
namespace ps4sim {
// An empty but complete type lets the std::unique_ptr<ps4sim::Simulator> members of Lab be
// destroyed, since destroying them needs the complete type.
class Simulator {};
} // namespace ps4sim
#endif

namespace hh {

#if defined(HUXHOST_WITH_SIM)

namespace {

// Stores the value in out only if the whole text is a hexadecimal number no larger than maxValue.
// A leading minus is refused explicitly, because strtoul would negate it and -0 would otherwise
// pass as 0.
bool ParseHex(const std::string &text, unsigned long maxValue, unsigned long *out) {
    if (text.empty()) {
        return false;
    }
    char *end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, 16);
    if (*end != '\0' || v > maxValue || text[0] == '-') {
        return false;
    }
    *out = v;
    return true;
}

// sim poke ADDR BB..: the bytes from args[2] on.
bool PokeBytes(ps4sim::Simulator *sim, uint16_t addr, const std::vector<std::string> &args,
               std::string *error) {
    std::vector<uint8_t> bytes;
    // The bytes start at args[2], after the command word and the address. Each must be hexadecimal
    // 00 to FF, and the first bad byte fails the whole poke before anything is written.
    for (size_t i = 2; i < args.size(); ++i) {
        unsigned long b = 0;
        if (!ParseHex(args[i], 0xFF, &b)) {
            *error = "sim poke: bad byte '" + args[i] + "' (hexadecimal)";
            return false;
        }
        bytes.push_back(static_cast<uint8_t>(b));
    }
    sim->Poke(addr, bytes);
    return true;
}

// sim peek ADDR N: 16 bytes a line, "1000: 41 00 ..".
bool PeekLines(ps4sim::Simulator *sim, unsigned long addr, const std::string &count,
               std::vector<std::string> *out, std::string *error) {
    char *end = nullptr;
    // Base 0 accepts decimal, 0x hexadecimal or leading-zero octal counts.
    const long n = std::strtol(count.c_str(), &end, 0);
    if (*end != '\0' || n < 1 || n > 256) {
        *error = "sim peek: count 1 to 256";
        return false;
    }
    const std::vector<uint8_t> bytes = sim->Peek(static_cast<uint16_t>(addr), static_cast<size_t>(n));
    // Prints one line per 16 bytes. For address 1000 and a count of 20, the lines are "1000:" with
    // 16 bytes and "1010:" with 4. The printed address is masked to four hex digits.
    for (size_t i = 0; i < bytes.size(); i += 16) {
        char head[16];
        std::snprintf(head, sizeof head, "%04lX:", (addr + i) & 0xFFFF);
        std::string line = head;
        for (size_t j = i; j < bytes.size() && j < i + 16; ++j) {
            char h[4];
            std::snprintf(h, sizeof h, " %02X", bytes[j]);
            line += h;
        }
        out->push_back(line);
    }
    return true;
}

// sim protect A-B
bool ProtectRange(ps4sim::Simulator *sim, const std::string &range, std::string *error) {
    const auto dash = range.find('-');
    unsigned long a = 0, b = 0;
    if (dash == std::string::npos || !ParseHex(range.substr(0, dash), 0xFFFF, &a) ||
        !ParseHex(range.substr(dash + 1), 0xFFFF, &b) || b < a) {
        *error = "sim protect: A-B in hexadecimal";
        return false;
    }
    // The simulator gets a list holding just this one range; protect off passes an empty list.
    sim->SetProtect({{static_cast<uint16_t>(a), static_cast<uint16_t>(b)}});
    return true;
}

// sim random RATE SEED
bool RandomFaults(ps4sim::Simulator *sim, const std::string &rateText, const std::string &seedText,
                  std::string *error) {
    char *end = nullptr;
    const double rate = std::strtod(rateText.c_str(), &end);
    char *end2 = nullptr;
    // The seed is read with base 0, so decimal and 0x forms both work. The negated range test also
    // refuses a NaN rate.
    const unsigned long long seed = std::strtoull(seedText.c_str(), &end2, 0);
    if (*end != '\0' || *end2 != '\0' || !(rate >= 0 && rate <= 1)) {
        *error = "sim random RATE SEED";
        return false;
    }
    sim->SetRandomFaults(rate, seed);
    return true;
}

} // namespace

Lab::Lab() = default;

Lab::~Lab() {
    StopAll();
}

bool Lab::Available() {
    return true;
}

bool Lab::CheckFault(const std::string &rule, std::string *error) {
    ps4sim::FaultRule parsed;
    return ps4sim::ParseFault(rule, &parsed, error);
}

bool Lab::Start(int which, const SimOptions &options, std::string *driverName, std::string *error) {
    // A slot that is already running keeps its simulator and its options; only its name is
    // returned, and the new options are not applied.
    if (sims_[which]) {
        *driverName = names_[which];
        return true;
    }
    ps4sim::Config config;
    config.pace = options.pace;
    config.baud = options.baud;
    config.randomRate = options.randomRate;
    config.seed = options.seed;
    for (const auto &p : options.protect) {
        config.protect.push_back({p.first, p.second});
    }
    auto sim = std::make_unique<ps4sim::Simulator>(config);
    // Fault rules are added before the pokes and before the simulator starts. The first rule that
    // is refused ends Start, and the unstarted simulator is freed together with the local pointer.
    for (const std::string &ruleText : options.faults) {
        if (!sim->AddFault(ruleText, error)) {
            return false;
        }
    }
    for (const auto &poke : options.pokes) {
        sim->Poke(poke.first, poke.second);
    }
    if (!options.trace.empty()) {
        FILE *f = stderr;
        if (options.trace != "-") {
            // Slot 0 creates the file and slot 1 appends to it, so both controllers' frames can
            // share one trace file. The stderr handle is never stored in traceFiles_, so StopAll
            // never closes it.
            f = std::fopen(options.trace.c_str(), which == 0 ? "w" : "a");
            if (f == nullptr) {
                *error = "cannot create trace file " + options.trace;
                return false;
            }
            traceFiles_[which] = f;
        }
        sim->TraceTo(f, false);
    }
    std::string why;
    if (!sim->OpenPty(&why) || !sim->Start(&why)) {
        *error = "cannot start the simulated controller: " + why;
        return false;
    }
    names_[which] = sim->DriverName();
    *driverName = names_[which];
    // The simulator is moved into the slot only after a successful start, so Running stays false
    // after every failed attempt.
    sims_[which] = std::move(sim);
    return true;
}

bool Lab::Running(int which) const {
    return static_cast<bool>(sims_[which]);
}

const std::string &Lab::DriverName(int which) const {
    return names_[which];
}

ps4sim::Simulator *Lab::Sim(int which) {
    return sims_[which].get();
}

void Lab::RecordTrace(int which, bool on) {
    // The setting is kept even when the slot has no simulator. For a running simulator the old
    // trace is cleared, so TakeTrace returns only the lines that follow.
    recording_[which] = on;
    if (sims_[which]) {
        sims_[which]->RecordTrace(on);
        sims_[which]->ClearTrace();
    }
}

std::vector<std::string> Lab::TakeTrace(int which) {
    // Returns nothing when the slot is empty or recording is off. Otherwise the lines are returned
    // and the simulator's trace is emptied.
    if (!sims_[which] || !recording_[which]) {
        return {};
    }
    std::vector<std::string> lines = sims_[which]->TraceLines();
    sims_[which]->ClearTrace();
    return lines;
}

bool Lab::Command(int which, const std::vector<std::string> &args, std::vector<std::string> *out,
                  std::string *error) {
    ps4sim::Simulator *sim = sims_[which].get();
    if (sim == nullptr) {
        *error = "no simulated controller is running there";
        return false;
    }
    if (args.empty()) {
        *error = "sim: what? (fault, clear, poke, peek, protect, random, trace)";
        return false;
    }
    const std::string &cmd = args[0];
    unsigned long a = 0;
    if (cmd == "fault" && args.size() == 2) {
        return sim->AddFault(args[1], error);
    }
    if (cmd == "clear" && args.size() == 1) {
        sim->ClearFaults();
        // Besides clearing the fault rules, clear turns random faults off, with rate 0 and the
        // default seed 1.
        sim->SetRandomFaults(0, 1);
        return true;
    }
    // A poke or peek whose address is not hexadecimal falls through to the general error message
    // at the end of Command.
    if (cmd == "poke" && args.size() >= 3 && ParseHex(args[1], 0xFFFF, &a)) {
        return PokeBytes(sim, static_cast<uint16_t>(a), args, error);
    }
    if (cmd == "peek" && args.size() == 3 && ParseHex(args[1], 0xFFFF, &a)) {
        return PeekLines(sim, a, args[2], out, error);
    }
    // The off form must be tested before the range form, which would refuse the word off as a bad
    // range.
    if (cmd == "protect" && args.size() == 2 && args[1] == "off") {
        sim->SetProtect({});
        return true;
    }
    if (cmd == "protect" && args.size() == 2) {
        return ProtectRange(sim, args[1], error);
    }
    if (cmd == "random" && args.size() == 3) {
        return RandomFaults(sim, args[1], args[2], error);
    }
    if (cmd == "trace" && args.size() == 2 && (args[1] == "on" || args[1] == "off")) {
        RecordTrace(which, args[1] == "on");
        return true;
    }
    *error = "sim: cannot understand '" + cmd + "' here (fault RULE, clear, poke ADDR BB.., peek ADDR N, " +
             "protect A-B|off, random RATE SEED, trace on|off)";
    return false;
}

void Lab::StopAll() {
    // Goes through both slots. Each simulator is stopped before it is freed, and the pointers are
    // cleared, so a second call does nothing; this covers the destructor running after an explicit
    // StopAll.
    for (int i = 0; i < 2; ++i) {
        if (sims_[i]) {
            sims_[i]->Stop();
            sims_[i].reset();
        }
        if (traceFiles_[i] != nullptr) {
            std::fclose(static_cast<FILE *>(traceFiles_[i]));
            traceFiles_[i] = nullptr;
        }
    }
}

#else // no embedded simulator on this platform

Lab::Lab() = default;
Lab::~Lab() = default;
bool Lab::Available() {
    return false;
}
// Without the simulated controller no rule is used; --port refuses them.
bool Lab::CheckFault(const std::string &, std::string *) {
    return true;
}
bool Lab::Start(int, const SimOptions &, std::string *, std::string *error) {
    *error = "no embedded simulated controller on this platform: give --port";
    return false;
}
bool Lab::Running(int) const {
    return false;
}
const std::string &Lab::DriverName(int which) const {
    return names_[which];
}
ps4sim::Simulator *Lab::Sim(int) {
    return nullptr;
}
bool Lab::Command(int, const std::vector<std::string> &, std::vector<std::string> *, std::string *error) {
    *error = "no embedded simulated controller on this platform";
    return false;
}
std::vector<std::string> Lab::TakeTrace(int) {
    return {};
}
void Lab::RecordTrace(int, bool) {}
void Lab::StopAll() {}

#endif

} // namespace hh
