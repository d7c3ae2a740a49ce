// The one-shot commands: info, parse, read, write, block-read, block-write,
// poll. Each runs one session: cold start, its operations, end.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hostapp/huxhost/app.h"
#include "hostapp/client/port.h"
#include "hostapp/huxhost/platform.h"

namespace hh {

namespace {

// Objects keep their members in the order they are added.
using Json = nlohmann::ordered_json;

// One line of JSON. Text that is not UTF-8 (a device name, say) shows its
// bad bytes as U+FFFD.
void PrintJson(const Json &j) {
    // An indent of -1 puts everything on one line, and ensure_ascii false leaves valid UTF-8
    // unescaped.
    std::printf("%s\n", j.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
}

// Set only by the SIGINT handler; volatile sig_atomic_t lets the handler's write be seen by the
// waiting loop in PollRounds, which clears it before each poll.
volatile std::sig_atomic_t gInterrupted = 0;

void OnInterrupt(int) {
    gInterrupted = 1;
}

// Collects a command's JSON output, or prints as it goes.
struct Report {
    Host &host;
    Json items = Json::array();  // the results
    Json extra = Json::object(); // further members, between "ok" and "results"

    // In text mode, driver log lines at or above the log level go to stderr as they arrive. JSON
    // mode sets no live handler, and Finish gathers the lines with TakeLog into the single JSON
    // line.
    explicit Report(Host &h) : host(h) {
        if (!host.opt.json) {
            const int level = host.opt.logLevel;
            host.session.SetLive([level](const LogLine &line) {
                if (line.level >= level) {
                    std::fprintf(stderr, "log[%d] %s\n", line.level, line.text.c_str());
                }
            });
        }
    }

    // Only JSON mode prints here, since text mode has printed as it went. ok is true only for
    // kExitOk. Returns that report nothing to results, such as a usage error, leave before Finish,
    // so they print no JSON.
    int Finish(const std::string &command, int exitCode) {
        if (host.opt.json) {
            Json log = Json::array();
            for (const LogLine &l : host.session.TakeLog()) {
                if (l.level >= host.opt.logLevel) {
                    log.push_back({{"level", l.level}, {"text", l.text}});
                }
            }
            // ordered_json keeps this order: command, ok, any extra members, then results and log.
            Json out = {{"command", command}, {"ok", exitCode == kExitOk}};
            for (const auto &[key, value] : extra.items()) {
                out[key] = value;
            }
            out["results"] = items;
            out["log"] = log;
            PrintJson(out);
        }
        std::fflush(stdout);
        return exitCode;
    }
};

// Parses every gate; prints refusals. False when any was refused.
bool ParseGates(Host &host, std::vector<Gate> &gates, Report &report) {
    // Every gate is parsed even after a refusal, so all refused gates are reported in one run.
    // ParseSingle fills each gate's address in place, and the later reads and writes use it.
    bool ok = true;
    for (Gate &g : gates) {
        const int32_t r = host.session.ParseSingle(g);
        if (r != HUX_OK) {
            ok = false;
            if (host.opt.json) {
                report.items.push_back(
                    {{"gate", g.text}, {"result", r}, {"error", "address refused by the driver"}});
            } else {
                std::fprintf(
                    stderr,
                    "huxhost: the driver refuses the gate '%s' (result %d); gates look like MB00012, "
                    "MW00040, MB00012.3 (see --help)\n",
                    g.text.c_str(), r);
            }
        }
    }
    return ok;
}

// Cold start on the command's port. False (with a message) when the port
// cannot be opened.
bool Start(Host &host, Report &report) {
    if (!PreparePort(host)) {
        return false;
    }
    // The line flags go into the context before ColdStart, which opens the port with them.
    host.session.Context().portParams.flags = host.opt.flags;
    const int32_t r = host.session.ColdStart(host.port, host.opt.timeout, host.opt.settings);
    const ComContext &c = host.session.Context();
    // These are recorded whatever the result, so a JSON report also shows a failed cold start. A
    // markerEnd of 0 means the controller gave no marker area.
    report.extra["port"] = host.port;
    report.extra["coldStart"] = r;
    report.extra["markerKnown"] = c.markerEnd != 0;
    report.extra["markerStart"] = c.markerStart;
    report.extra["markerEnd"] = c.markerEnd;
    if (r != HUX_OK) {
        if (!host.opt.json) {
            // PortProblem may add a reason; when it is empty, the ": " separator is left out too.
            const std::string why = hc::PortProblem(host.port);
            std::fprintf(stderr, "huxhost: cannot open the port '%s' (ColdStart result %d)%s%s\n",
                         host.port.c_str(), r, why.empty() ? "" : ": ", why.c_str());
        }
        return false;
    }
    if (c.markerEnd == 0 && !host.opt.json) {
        std::fprintf(stderr,
                     "huxhost: the controller did not tell its marker area; every transfer will ask again\n");
    }
    return true;
}

// Called on every path after Start, failed or not, so an embedded controller started by
// PreparePort is stopped.
void End(Host &host) {
    host.session.EndHux();
    host.lab.StopAll();
}

std::string ResultText(int32_t r) {
    return "result " + std::to_string(r) + " (" + ResultName(r) + ")";
}

// Asks the driver without a cold start. JSON shows a null text as an empty string and takes its
// exit code from the result alone. Text mode also fails when either text is null, even on HUX_OK.
int CmdInfo(Host &host, const std::vector<std::string> &args) {
    Report report(host);
    if (!args.empty()) {
        std::fprintf(stderr, "huxhost: info takes no arguments\n");
        return kExitUsage;
    }
    DriverInfo info{};
    const int32_t r = host.session.GetInfo(&info);
    if (host.opt.json) {
        report.extra = {{"result", r},
                        {"infoA", info.infoA},
                        {"infoB", info.infoB},
                        {"infoC", info.infoC},
                        {"infoD", info.infoD},
                        {"defaults",
                         {{"baud", info.defaults.baud},
                          {"dataBits", info.defaults.dataBits},
                          {"stopBits", info.defaults.stopBits},
                          {"parity", info.defaults.parity}}},
                        {"deviceName", info.deviceName != nullptr ? info.deviceName : ""},
                        {"banner", info.banner != nullptr ? Cp437ToUtf8(info.banner) : ""}};
        return report.Finish("info", r == HUX_OK ? kExitOk : kExitOpFailed);
    }
    if (r != HUX_OK || info.deviceName == nullptr || info.banner == nullptr) {
        std::fprintf(stderr, "huxhost: GetHuxInfo: %s\n", ResultText(r).c_str());
        return kExitOpFailed;
    }
    std::printf("device name   %s\n", info.deviceName);
    std::printf("line defaults %u baud, %u data bits, stop-bit code %u, parity code %u\n", info.defaults.baud,
                info.defaults.dataBits, info.defaults.stopBits, info.defaults.parity);
    std::printf("constants     infoA %u, infoB %u, infoC %u, infoD %u\n", info.infoA, info.infoB, info.infoC,
                info.infoD);
    std::printf("banner\n%s\n", Cp437ToUtf8(info.banner).c_str());
    return report.Finish("info", kExitOk);
}

// Checks gate texts with the driver only, without opening a port. --block switches to the block
// parser with that size. Every text is parsed, and any refusal makes the exit code 1.
int CmdParse(Host &host, const std::vector<std::string> &args) {
    Report report(host);
    const std::vector<std::string> &texts = args;
    const bool block = host.opt.blockGiven;
    const int32_t blockSize = host.opt.blockSize;
    if (texts.empty()) {
        std::fprintf(stderr, "huxhost: parse GATE... [--block SIZE]\n");
        return kExitUsage;
    }
    int exitCode = kExitOk;
    for (const std::string &t : texts) {
        Gate g{t, {}};
        const int32_t r = block ? host.session.ParseBlock(g, blockSize) : host.session.ParseSingle(g);
        if (r != HUX_OK) {
            exitCode = kExitOpFailed;
        }
        if (host.opt.json) {
            report.items.push_back({{"gate", t},
                                    {"result", r},
                                    {"area", g.addr.area},
                                    {"index", g.addr.index},
                                    {"bit", g.addr.bit},
                                    {"width", g.addr.width}});
        } else if (r == HUX_OK) {
            std::printf("%-10s ok: %s; area %c, index %d, bit %d, width %d\n", t.c_str(), Describe(g).c_str(),
                        static_cast<char>(g.addr.area), g.addr.index, g.addr.bit, g.addr.width);
        } else {
            std::printf("%-10s refused, result %d\n", t.c_str(), r);
        }
    }
    return report.Finish("parse", exitCode);
}

// Order: parse all gates, open the port, read each gate, end. A refused gate exits with 2 before a
// port is opened. A failed read sets 1, and the remaining gates are still read.
int CmdRead(Host &host, const std::vector<std::string> &args) {
    Report report(host);
    if (args.empty()) {
        std::fprintf(stderr, "huxhost: read GATE...\n");
        return kExitUsage;
    }
    std::vector<Gate> gates;
    for (const std::string &a : args) {
        gates.push_back(Gate{a, {}});
    }
    if (!ParseGates(host, gates, report)) {
        return report.Finish("read", kExitUsage);
    }
    if (!Start(host, report)) {
        End(host);
        return report.Finish("read", kExitSetup);
    }
    int exitCode = kExitOk;
    for (const Gate &g : gates) {
        uint16_t v = 0;
        const int32_t r = host.session.SingleRead(g, host.opt.valueKind, &v);
        if (r != HUX_OK) {
            exitCode = kExitOpFailed;
        }
        if (host.opt.json) {
            Json item = {{"gate", g.text}, {"result", r}};
            if (r == HUX_OK) {
                // Bits print as 0x1 and words with four digits. A byte is masked to its low 8 bits
                // because a signed byte read comes back sign-extended, so -2 arrives as 0xFFFE and
                // prints as 0xFE. The longest text, 0xFFFF, fits h with its terminator.
                char h[8];
                std::snprintf(h, sizeof h,
                              g.IsBit()    ? "0x%X"
                              : g.IsWord() ? "0x%04X"
                                           : "0x%02X",
                              g.IsBit() || g.IsWord() ? v : v & 0xFF);
                item["value"] = ValueNumber(g, v, host.opt.valueKind);
                item["hex"] = h;
            }
            report.items.push_back(item);
        } else if (r == HUX_OK) {
            std::printf("%-10s = %s\n", g.text.c_str(), FormatValue(g, v, host.opt.valueKind).c_str());
        } else {
            std::printf("%-10s   %s\n", g.text.c_str(), ResultText(r).c_str());
        }
    }
    End(host);
    return report.Finish("read", exitCode);
}

int CmdWrite(Host &host, const std::vector<std::string> &args) {
    Report report(host);
    if (args.empty()) {
        std::fprintf(stderr, "huxhost: write GATE=VALUE...\n");
        return kExitUsage;
    }
    std::vector<Gate> gates;
    std::vector<std::string> texts;
    for (const std::string &a : args) {
        // Splits at the first '=', so MW00040=0x1234 gives the gate MW00040 and the value text
        // 0x1234.
        const auto eq = a.find('=');
        if (eq == std::string::npos) {
            std::fprintf(stderr, "huxhost: write GATE=VALUE (e.g. MB00012.3=1, MW00040=0x1234), not '%s'\n",
                         a.c_str());
            return kExitUsage;
        }
        gates.push_back(Gate{a.substr(0, eq), {}});
        texts.push_back(a.substr(eq + 1));
    }
    if (!ParseGates(host, gates, report)) {
        return report.Finish("write", kExitUsage);
    }
    // All values are checked before the port is opened, so a single bad value means nothing is
    // written.
    std::vector<uint16_t> values(gates.size());
    for (size_t i = 0; i < gates.size(); ++i) {
        std::string error;
        if (!ParseValue(gates[i], texts[i], &values[i], &error)) {
            std::fprintf(stderr, "huxhost: %s: %s\n", gates[i].text.c_str(), error.c_str());
            return report.Finish("write", kExitUsage);
        }
    }
    if (!Start(host, report)) {
        End(host);
        return report.Finish("write", kExitSetup);
    }
    int exitCode = kExitOk;
    for (size_t i = 0; i < gates.size(); ++i) {
        const int32_t r = host.session.SingleWrite(gates[i], values[i]);
        if (r != HUX_OK) {
            exitCode = kExitOpFailed;
        }
        // The value as a read of the gate (with the same --signed) shows it.
        const uint16_t stored = ReadBack(gates[i], values[i], host.opt.valueKind);
        // The value shown is the stored form even when the write failed. With value type 1,
        // writing 255 to a byte shows -1: ReadBack keeps 0xFF and sign-extends it.
        if (host.opt.json) {
            report.items.push_back({{"gate", gates[i].text},
                                    {"value", ValueNumber(gates[i], stored, host.opt.valueKind)},
                                    {"result", r}});
        } else {
            std::printf("%-10s := %s  %s\n", gates[i].text.c_str(),
                        FormatValue(gates[i], stored, host.opt.valueKind).c_str(),
                        r == HUX_OK ? "ok" : ResultText(r).c_str());
        }
    }
    End(host);
    return report.Finish("write", exitCode);
}

// A word gate takes two bytes per element, low byte first, so 0x34 0x12 prints as 0x1234, and an
// odd last byte is not shown. Each element is formatted from a copy of the gate with bit -1,
// unsigned (value kind 0).
void PrintBlock(const Gate &gate, const std::vector<uint8_t> &bytes) {
    const int n = static_cast<int>(gate.IsWord() ? bytes.size() / 2 : bytes.size());
    for (int i = 0; i < n; ++i) {
        Gate element = gate;
        element.addr.bit = -1;
        const uint16_t v =
            gate.IsWord() ? static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8) : bytes[i];
        std::printf("%-10s = %s\n", ElementName(gate, i).c_str(), FormatValue(element, v, 0).c_str());
    }
}

// A block's result: the gate, its count and result, then (when
// `withData`) its bytes and the element values.
Json BlockJson(const Gate &gate, long long count, int32_t r, bool withData,
               const std::vector<uint8_t> &bytes) {
    Json item = {{"gate", gate.text}, {"count", count}, {"result", r}};
    if (withData) {
        Json values = Json::array();
        const size_t n = gate.IsWord() ? bytes.size() / 2 : bytes.size();
        for (size_t i = 0; i < n; ++i) {
            values.push_back(gate.IsWord() ? static_cast<unsigned>(bytes[2 * i] | bytes[2 * i + 1] << 8)
                                           : bytes[i]);
        }
        item["bytes"] = bytes;
        item["values"] = values;
    }
    return item;
}

// Needs exactly GATE and COUNT. ParseInt bounds the count to 1..1000000, so the int32 casts keep
// its value, and ParseBlock then applies the driver's own limits. The exit code comes from the
// transfer alone.
int CmdBlockRead(Host &host, const std::vector<std::string> &args) {
    Report report(host);
    long long count = 0;
    if (args.size() != 2) {
        std::fprintf(stderr,
                     "huxhost: block-read GATE COUNT (bytes for MB, words for MW: at most 64 bytes)\n");
        return kExitUsage;
    }
    // The driver's block parser takes counts below 1; a transfer of them
    // reads nothing, so they are the user's mistake.
    if (!ParseInt(args[1], 1, 1000000, &count)) {
        std::fprintf(stderr,
                     "huxhost: block-read: COUNT is the number of bytes (MB) or words (MW) to read, 1 or "
                     "more, not '%s'\n",
                     args[1].c_str());
        return kExitUsage;
    }
    Gate g{args[0], {}};
    const int32_t pr = host.session.ParseBlock(g, static_cast<int32_t>(count));
    if (pr != HUX_OK) {
        std::fprintf(stderr, "huxhost: the driver refuses the block %s of %lld (result %d)\n", g.text.c_str(),
                     count, pr);
        return report.Finish("block-read", kExitUsage);
    }
    if (!Start(host, report)) {
        End(host);
        return report.Finish("block-read", kExitSetup);
    }
    std::vector<uint8_t> bytes;
    const int32_t r = host.session.BlockRead(g, static_cast<int32_t>(count), &bytes);
    if (host.opt.json) {
        // A failed read's item leaves out bytes and values.
        report.items.push_back(BlockJson(g, count, r, r == HUX_OK, bytes));
    } else if (r == HUX_OK) {
        PrintBlock(g, bytes);
    } else {
        std::printf("%s x%lld  %s\n", g.text.c_str(), count, ResultText(r).c_str());
    }
    End(host);
    return report.Finish("block-read", r == HUX_OK ? kExitOk : kExitOpFailed);
}

// The block's count is the number of value texts. The gate is checked with that count before the
// values are parsed, and both before the port is opened.
int CmdBlockWrite(Host &host, const std::vector<std::string> &args) {
    Report report(host);
    if (args.size() < 2) {
        std::fprintf(stderr, "huxhost: block-write GATE VALUE... (bytes for MB, words for MW)\n");
        return kExitUsage;
    }
    Gate g{args[0], {}};
    const std::vector<std::string> texts(args.begin() + 1, args.end());
    const int32_t count = static_cast<int32_t>(texts.size());
    const int32_t pr = host.session.ParseBlock(g, count);
    if (pr != HUX_OK) {
        std::fprintf(stderr, "huxhost: the driver refuses the block %s of %d (result %d)\n", g.text.c_str(),
                     count, pr);
        return report.Finish("block-write", kExitUsage);
    }
    std::vector<uint8_t> bytes;
    std::string error;
    if (!ParseBlockValues(g, texts, &bytes, &error)) {
        std::fprintf(stderr, "huxhost: %s\n", error.c_str());
        return report.Finish("block-write", kExitUsage);
    }
    if (!Start(host, report)) {
        End(host);
        return report.Finish("block-write", kExitSetup);
    }
    const int32_t r = host.session.BlockWrite(g, count, bytes);
    if (host.opt.json) {
        // The data sent is included whatever the result.
        report.items.push_back(BlockJson(g, count, r, true, bytes));
    } else {
        std::printf("%s x%d := %s  %s\n", g.text.c_str(), count, HexBytes(bytes).c_str(),
                    r == HUX_OK ? "ok" : ResultText(r).c_str());
    }
    End(host);
    return report.Finish("block-write", r == HUX_OK ? kExitOk : kExitOpFailed);
}

// One round of a poll: every gate read once.
struct PollRound {
    std::string table; // a line per gate: gate, value, status
    Json results = Json::array();
    bool ok = true;
};

// A failed read shows "-" as its value and the result text as its status, and clears round.ok, but
// the other gates are still read. snprintf cuts any line longer than 199 characters.
PollRound ReadRound(Host &host, const std::vector<Gate> &gates) {
    PollRound round;
    char line[200];
    for (const Gate &g : gates) {
        uint16_t v = 0;
        const int32_t r = host.session.SingleRead(g, host.opt.valueKind, &v);
        if (r != HUX_OK) {
            round.ok = false;
        }
        std::snprintf(line, sizeof line, "%-10s %-16s %s\n", g.text.c_str(),
                      r == HUX_OK ? FormatValue(g, v, host.opt.valueKind).c_str() : "-",
                      r == HUX_OK ? "ok" : ResultText(r).c_str());
        round.table += line;
        Json item = {{"gate", g.text}, {"result", r}};
        if (r == HUX_OK) {
            item["value"] = ValueNumber(g, v, host.opt.valueKind);
        }
        round.results.push_back(item);
    }
    return round;
}

// On a terminal the table is redrawn in place with the driver's latest
// lines under it; elsewhere each round is printed after the last.
void PrintRound(const Host &host, int number, const PollRound &round, bool redraw,
                const std::vector<std::string> &recent) {
    // JSON mode prints one object per round, without ok or log members.
    if (host.opt.json) {
        PrintJson({{"command", "poll"}, {"round", number}, {"results", round.results}});
        return;
    }
    if (redraw) {
        // ANSI escapes: move the cursor to the top left, then clear the screen.
        std::printf("\x1b[H\x1b[2J");
    }
    // The header reads "poll 3 of 10, every 1000 ms, on PORT", or "poll 3, every ..." when --count
    // is 0. The to_string temporary lives until printf returns.
    std::printf("poll %d%s%s, every %d ms, on %s\n%-10s %-16s %s\n%s", number,
                host.opt.count != 0 ? " of " : "",
                host.opt.count != 0 ? std::to_string(host.opt.count).c_str() : "", host.opt.intervalMs,
                host.port.c_str(), "gate", "value", "status", round.table.c_str());
    // Driver lines go under the table only when redrawing; otherwise a blank line separates the
    // rounds.
    if (redraw && !recent.empty()) {
        std::printf("\ndriver log (latest):\n");
        for (const std::string &r : recent) {
            std::printf("  %s\n", r.c_str());
        }
        std::printf("\nCtrl-C ends\n");
    } else if (!redraw) {
        std::printf("\n");
    }
}

// Keeps the driver's latest log lines for the table on a terminal.
void KeepRecentLog(Host &host, std::vector<std::string> *recent) {
    const int level = host.opt.logLevel;
    host.session.SetLive([recent, level](const LogLine &line) {
        if (line.level >= level) {
            recent->push_back("log[" + std::to_string(line.level) + "] " + line.text);
            if (recent->size() > 8) {
                recent->erase(recent->begin());
            }
        }
    });
}

// Reads the gates round after round until --count rounds or Ctrl-C.
int PollRounds(Host &host, const std::vector<Gate> &gates, bool redraw,
               const std::vector<std::string> &recent) {
    // SIGINT only sets the flag, so the loop ends normally and the session can still be ended. The
    // previous handler is restored afterwards.
    gInterrupted = 0;
    auto previous = std::signal(SIGINT, OnInterrupt);
    int exitCode = kExitOk;
    for (int number = 1; host.opt.count == 0 || number <= host.opt.count; ++number) {
        // Timing starts before the reads, so the interval runs from one round's start to the next.
        // With reads taking 300 ms and 1000 ms set, about 700 ms are waited, in 10 ms steps so
        // Ctrl-C is noticed quickly.
        const double started = NowMs();
        const PollRound round = ReadRound(host, gates);
        if (!round.ok) {
            exitCode = kExitOpFailed;
        }
        PrintRound(host, number, round, redraw, recent);
        std::fflush(stdout);
        // The last counted round leaves without waiting.
        if (host.opt.count != 0 && number == host.opt.count) {
            break;
        }
        while (!gInterrupted && NowMs() - started < host.opt.intervalMs) {
            SleepMs(10);
        }
        if (gInterrupted) {
            break;
        }
    }
    std::signal(SIGINT, previous);
    return exitCode;
}

int CmdPoll(Host &host, const std::vector<std::string> &args) {
    Report report(host);
    if (args.empty()) {
        std::fprintf(stderr, "huxhost: poll GATE... [--interval MS] [--count N]\n");
        return kExitUsage;
    }
    std::vector<Gate> gates;
    for (const std::string &a : args) {
        gates.push_back(Gate{a, {}});
    }
    if (!ParseGates(host, gates, report)) {
        return report.Finish("poll", kExitUsage);
    }
    // Redraws only for text output to a terminal. KeepRecentLog sets its handler after Report's,
    // so driver lines go to the table.
    const bool redraw = !host.opt.json && IsTerminal(stdout);
    std::vector<std::string> recent;
    if (redraw) {
        KeepRecentLog(host, &recent);
    }
    if (!Start(host, report)) {
        End(host);
        return report.Finish("poll", kExitSetup);
    }
    const int exitCode = PollRounds(host, gates, redraw, recent);
    End(host);
    // In JSON mode each round has already printed its own line, so no final object follows. The
    // collected log is taken and dropped.
    if (host.opt.json) {
        host.session.TakeLog();
        std::fflush(stdout);
        return exitCode;
    }
    return report.Finish("poll", exitCode);
}

} // namespace

// Dispatches on the exact command name; an unknown name exits with 2.
int RunCommand(Host &host, const std::string &command, const std::vector<std::string> &args) {
    if (command == "info") {
        return CmdInfo(host, args);
    }
    if (command == "parse") {
        return CmdParse(host, args);
    }
    if (command == "read") {
        return CmdRead(host, args);
    }
    if (command == "write") {
        return CmdWrite(host, args);
    }
    if (command == "block-read") {
        return CmdBlockRead(host, args);
    }
    if (command == "block-write") {
        return CmdBlockWrite(host, args);
    }
    if (command == "poll") {
        return CmdPoll(host, args);
    }
    std::fprintf(stderr, "huxhost: unknown command '%s' (see --help)\n", command.c_str());
    return kExitUsage;
}

} // namespace hh
