// huxhost script FILE: runs one operation per line and prints a transcript
// that is the same on every run: each line as written, then what the
// simulated controller saw (when its trace is on), the driver's log lines
// and the results. Handles, the driver's build date and the port names are
// masked (unless --raw) so that transcripts can be compared.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "hostapp/huxhost/app.h"
#include "hostapp/huxhost/platform.h"

namespace hh {

namespace {

// The help text is printed to stderr after any script line that fails, and ScriptHelp returns it;
// it lists the keywords that the Line table dispatches.
const char kScriptHelp[] =
    "script lines (one operation each; # starts a comment, which is copied to the transcript):\n"
    "  info                         GetHuxInfo\n"
    "  parse GATE [type N]          SingleAddressParser (type: 6 for bits, else 0)\n"
    "  block-parse GATE SIZE        BlockAddressParser\n"
    "  start [NAME] [timeout N] [baud N] [disabled]\n"
    "                               ColdStart (NAME default $PORT)\n"
    "  warm | close | reopen | end  WarmStart, CloseCom, ReOpenCom, EndHux\n"
    "  change NAME [timeout N] [baud N]\n"
    "                               ChangeHuxParams (timeout and baud 0: keep)\n"
    "  flags HEX                    the context's line-control flags word\n"
    "  read GATE...                 SingleRead (read-signed: valueKind 1)\n"
    "  write GATE=VALUE...          SingleWrite\n"
    "  block-read GATE COUNT        BlockRead\n"
    "  block-write GATE VALUE...    BlockWrite\n"
    "  op N                         a bare operation code (0, 2, 8, 9, 11, 12, 13, 16 or above)\n"
    "  context                      show the connection's state\n"
    "  sim CMD / sim2 CMD           the embedded simulated controllers ($PORT, $PORT2):\n"
    "                               fault RULE | clear | poke ADDR BB.. | peek ADDR N |\n"
    "                               protect A-B|off | random RATE SEED | trace on|off\n"
    "  sleep MS | echo TEXT\n"
    "names: $PORT (the --port device or the embedded controller), $PORT2 (a second\n"
    "embedded controller), NULLDEV, NUL, or any device name\n";

using Words = std::vector<std::string>;

// Holds one script run's state: the host it drives, the current line number for error messages and
// the message of the last failure. Handlers print driver errors as results and return true, so the
// script goes on; they return false only when a line cannot be run at all.
struct Runner {
    Host &host;
    int lineNo = 0;
    std::string error;

    // Masks what differs from run to run.
    std::string Mask(std::string text) const {
        if (host.opt.raw) {
            return text;
        }
        const std::string handle = "file handle ";
        // Replaces the digits after each 'file handle ' with <h>, so 'file handle 1234' becomes
        // 'file handle <h>'. The next search starts at at + 1 so that the same occurrence is not
        // found again.
        for (size_t at = text.find(handle); at != std::string::npos; at = text.find(handle, at + 1)) {
            size_t end = at + handle.size();
            while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
                ++end;
            }
            text.replace(at + handle.size(), end - at - handle.size(), "<h>");
        }
        const std::string version = "HUXDR> version compiled on ";
        // A line that starts with the version prefix and contains ' at time ' is replaced whole,
        // so any text after the time is dropped as well.
        if (text.rfind(version, 0) == 0) {
            const size_t at = text.find(" at time ");
            if (at != std::string::npos) {
                text = version + "<date> at time <time>";
            }
        }
        // Longest name first, so that pts/1 does not eat into pts/12.
        std::vector<std::pair<std::string, std::string>> names;
        // The first port name is masked only when one is set, and the second controller's name
        // only while that controller runs.
        if (!host.port.empty()) {
            names.push_back({host.port, "$PORT"});
        }
        if (host.lab.Running(1)) {
            names.push_back({host.lab.DriverName(1), "$PORT2"});
        }
        if (names.size() == 2 && names[1].first.size() > names[0].first.size()) {
            std::swap(names[0], names[1]);
        }
        for (const auto &n : names) {
            // The search resumes just past the inserted placeholder, so a placeholder is never
            // scanned again; for example 'a /dev/pts/3 b' becomes 'a $PORT b'.
            for (size_t at = text.find(n.first); at != std::string::npos;
                 at = text.find(n.first, at + n.second.size())) {
                text.replace(at, n.first.size(), n.second);
            }
        }
        return text;
    }

    // Every transcript line except the echoed script lines and the comments is indented by two
    // spaces.
    void Out(const std::string &line) { std::printf("  %s\n", line.c_str()); }

    // What the controllers saw and what the driver logged since the last call.
    void Flush() {
        // Controller traces come before the driver's log lines, the first controller before the
        // second, so each operation's transcript has a fixed order.
        for (int which = 0; which < 2; ++which) {
            for (const std::string &t : host.lab.TakeTrace(which)) {
                Out(std::string(which == 0 ? "sim  " : "sim2 ") + t);
            }
        }
        for (const LogLine &l : host.session.TakeLog()) {
            // Log lines whose level is below opt.logLevel are not printed.
            if (l.level >= host.opt.logLevel) {
                Out("log " + std::to_string(l.level) + " " + Mask(l.text));
            }
        }
    }

    // Flushes pending traces and log lines first, so they appear above the result they led to. It
    // then prints the label, an arrow, the code, the code's name from ResultName and any extra
    // text.
    void Result(const std::string &what, int32_t r, const std::string &more = "") {
        Flush();
        Out((what.empty() ? "" : what + " ") + "-> " + std::to_string(r) + " " + ResultName(r) + more);
    }

    // Stores the message for RunScript to print and returns false, so a handler can end with
    // return Fail(...).
    bool Fail(const std::string &message) {
        error = message;
        return false;
    }

    // $PORT and $PORT2 to the names the driver opens.
    bool Name(const std::string &word, std::string *name) {
        // $PORT resolves to whatever PreparePort chose: the --port device or the name of the first
        // embedded controller.
        if (word == "$PORT") {
            *name = host.port;
            return true;
        }
        if (word == "$PORT2") {
            // $PORT2 starts the second embedded controller, which is allowed only when no --port
            // was given and Lab reports that the controllers are available. On failure, Start sets
            // error.
            if (!host.opt.port.empty() || !Lab::Available()) {
                return Fail("$PORT2 needs the embedded simulated controllers (no --port)");
            }
            return host.lab.Start(1, host.opt.sim, name, &error);
        }
        // Any other name is passed on as written, and a name longer than 11 characters is rejected
        // rather than truncated.
        if (word.size() > 11) {
            return Fail("device name '" + word + "' is longer than 11 characters");
        }
        *name = word;
        return true;
    }

    bool Options(const std::vector<std::string> &w, size_t from, int32_t *timeout, uint16_t *baud,
                 bool *disabled) {
        // Consumes 'timeout N' and 'baud N' and, when disabled is non-null, 'disabled', in any
        // order; a later repeat overrides an earlier one. A keyword without a valid number falls
        // to the error branch, so 'timeout x' fails with cannot understand 'timeout'.
        for (size_t i = from; i < w.size(); ++i) {
            long long v = 0;
            // A timeout is accepted from -1 to 1000000, and a baud rate from 0 to 65535 so that it
            // fits the uint16_t.
            if (w[i] == "timeout" && i + 1 < w.size() && ParseInt(w[i + 1], -1, 1000000, &v)) {
                *timeout = static_cast<int32_t>(v);
                ++i;
            } else if (w[i] == "baud" && i + 1 < w.size() && ParseInt(w[i + 1], 0, 65535, &v)) {
                *baud = static_cast<uint16_t>(v);
                ++i;
            } else if (w[i] == "disabled" && disabled != nullptr) {
                *disabled = true;
            } else {
                return Fail("cannot understand '" + w[i] + "'");
            }
        }
        return true;
    }

    // Prints a parse failure as a result labelled '(parse)' and returns false so that the caller
    // skips the gate; this is not a script error.
    bool ParseGate(Gate &g) {
        const int32_t r = host.session.ParseSingle(g);
        if (r != HUX_OK) {
            Result(g.text + " (parse)", r);
            return false;
        }
        return true;
    }

    std::string AddrText(const Gate &g) const {
        char b[80];
        // Parse and BlockParse append this address whatever the result, so the address fields are
        // shown even after a failed parse.
        std::snprintf(b, sizeof b, ": gateAddr %d %d %d %d %d", g.addr.reserved, g.addr.area, g.addr.index,
                      g.addr.bit, g.addr.width);
        return b;
    }

    bool NotUnderstood() { return Fail("cannot understand this line"); }

    // Each nonempty line of the banner, indented like the rest.
    void OutLines(const std::string &text) {
        size_t start = 0;
        // Walks the text newline by newline. A last piece without a trailing newline is still
        // printed, and the empty pieces between consecutive newlines are skipped, so 'a\n\nb'
        // prints 'a' and 'b'.
        for (size_t nl = text.find('\n'); start < text.size(); nl = text.find('\n', start)) {
            if (nl == std::string::npos) {
                nl = text.size();
            }
            if (nl > start) {
                Out(text.substr(start, nl - start));
            }
            start = nl + 1;
        }
    }

    bool Info(const Words &w) {
        if (w.size() != 1) {
            return NotUnderstood();
        }
        // Value-initialized so that the two pointers start null and the checks below see null if
        // they are not filled in.
        DriverInfo info{};
        const int32_t r = host.session.GetInfo(&info);
        Result("", r);
        // Details are printed only on success and only when both strings are present. The banner
        // is converted from code page 437 and printed line by line.
        if (r == HUX_OK && info.deviceName != nullptr && info.banner != nullptr) {
            Out("device name " + std::string(info.deviceName));
            char b[160];
            std::snprintf(b, sizeof b, "defaults %u %u %u %u, constants %u %u %u %u", info.defaults.baud,
                          info.defaults.dataBits, info.defaults.stopBits, info.defaults.parity, info.infoA,
                          info.infoB, info.infoC, info.infoD);
            Out(b);
            OutLines(Cp437ToUtf8(info.banner));
        }
        return true;
    }

    bool Parse(const Words &w) {
        const size_t n = w.size();
        // Accepts 'parse GATE' or 'parse GATE type N'. Without a type, -1 is passed to
        // ParseSingle.
        if (n != 2 && !(n == 4 && w[2] == "type")) {
            return NotUnderstood();
        }
        Gate g{w[1], {}};
        int32_t type = -1;
        long long v = 0;
        if (n == 4) {
            if (!ParseInt(w[3], -1000000, 1000000, &v)) {
                return Fail("bad gate type '" + w[3] + "'");
            }
            type = static_cast<int32_t>(v);
        }
        const int32_t r = host.session.ParseSingle(g, type);
        Result(g.text, r, AddrText(g));
        return true;
    }

    bool BlockParse(const Words &w) {
        long long v = 0;
        if (w.size() != 3) {
            return NotUnderstood();
        }
        // The size is limited to plus or minus 1000000 here; ParseBlock then judges it.
        if (!ParseInt(w[2], -1000000, 1000000, &v)) {
            return Fail("bad block size '" + w[2] + "'");
        }
        Gate g{w[1], {}};
        const int32_t r = host.session.ParseBlock(g, static_cast<int32_t>(v));
        Result(g.text, r, AddrText(g));
        return true;
    }

    bool Start(const Words &w) {
        std::string name = host.port;
        size_t from = 1;
        // A second word that is not an option keyword is the device name. Otherwise the name stays
        // host.port, so 'start timeout 500' opens $PORT with a timeout of 500.
        if (w.size() >= 2 && w[1] != "timeout" && w[1] != "baud" && w[1] != "disabled") {
            if (!Name(w[1], &name)) {
                return false;
            }
            from = 2;
        }
        // Defaults come from the command-line options. Only the baud rate can be overridden per
        // line; the other line settings stay as host.opt.settings has them.
        int32_t timeout = host.opt.timeout;
        uint16_t baud = host.opt.settings.baud;
        bool disabled = false;
        if (!Options(w, from, &timeout, &baud, &disabled)) {
            return false;
        }
        LineSettings s = host.opt.settings;
        s.baud = baud;
        // The last argument is true unless 'disabled' was given.
        Result("", host.session.ColdStart(name, timeout, s, !disabled));
        return true;
    }

    bool Change(const Words &w) {
        std::string name;
        if (w.size() < 2) {
            return NotUnderstood();
        }
        if (!Name(w[1], &name)) {
            return false;
        }
        // Zero is passed when timeout or baud is not given, which the help text describes as
        // keeping the current value. Change passes no disabled flag, so 'disabled' is rejected
        // here.
        int32_t timeout = 0;
        uint16_t baud = 0;
        if (!Options(w, 2, &timeout, &baud, nullptr)) {
            return false;
        }
        LineSettings s = host.opt.settings;
        s.baud = baud;
        Result("", host.session.ChangeParams(name, timeout, s));
        return true;
    }

    // warm, close, reopen, end
    bool Lifecycle(const Words &w) {
        if (w.size() != 1) {
            return NotUnderstood();
        }
        const std::string &cmd = w[0];
        // Any keyword other than warm, close or reopen ends the driver; the Line table routes only
        // these four keywords here.
        const int32_t r = cmd == "warm"     ? host.session.WarmStart()
                          : cmd == "close"  ? host.session.CloseCom()
                          : cmd == "reopen" ? host.session.ReOpenCom()
                                            : host.session.EndHux();
        Result("", r);
        return true;
    }

    bool Flags(const Words &w) {
        if (w.size() != 2) {
            return NotUnderstood();
        }
        char *end = nullptr;
        // Parsed as hex, so 'flags 0303' stores 0x0303. Trailing characters and values above
        // 0xFFFF are rejected. The word is written straight into the context without calling the
        // driver.
        const unsigned long f = std::strtoul(w[1].c_str(), &end, 16);
        if (*end != '\0' || f > 0xFFFF) {
            return Fail("flags HEX (e.g. flags 0303)");
        }
        host.session.Context().portParams.flags = static_cast<uint16_t>(f);
        return true;
    }

    // read, read-signed
    bool Read(const Words &w) {
        if (w.size() < 2) {
            return NotUnderstood();
        }
        // read-signed passes valueKind 1 to both SingleRead and FormatValue, and FormatValue then
        // shows byte gates as signed.
        const int32_t kind = w[0] == "read-signed" ? 1 : 0;
        for (size_t i = 1; i < w.size(); ++i) {
            Gate g{w[i], {}};
            // A gate that fails to parse is reported and skipped, and the remaining gates are
            // still read.
            if (!ParseGate(g)) {
                continue;
            }
            uint16_t value = 0;
            const int32_t r = host.session.SingleRead(g, kind, &value);
            Result(g.text, r, r == HUX_OK ? ", " + FormatValue(g, value, kind) : "");
        }
        return true;
    }

    bool Write(const Words &w) {
        if (w.size() < 2) {
            return NotUnderstood();
        }
        for (size_t i = 1; i < w.size(); ++i) {
            // A word without '=' stops the whole line, although any gates written before it have
            // already been written.
            const auto eq = w[i].find('=');
            if (eq == std::string::npos) {
                return Fail("write GATE=VALUE");
            }
            Gate g{w[i].substr(0, eq), {}};
            if (!ParseGate(g)) {
                continue;
            }
            uint16_t value = 0;
            // A value out of range for the gate's width stops the script, with ParseValue's
            // message left in error.
            if (!ParseValue(g, w[i].substr(eq + 1), &value, &error)) {
                return false;
            }
            // The result is labelled with the whole GATE=VALUE word.
            Result(w[i], host.session.SingleWrite(g, value));
        }
        return true;
    }

    bool BlockRead(const Words &w) {
        long long v = 0;
        if (w.size() != 3) {
            return NotUnderstood();
        }
        // The count is parsed before the gate because ParseBlock needs it.
        if (!ParseInt(w[2], -1000000, 1000000, &v)) {
            return Fail("block-read GATE COUNT");
        }
        Gate g{w[1], {}};
        const int32_t pr = host.session.ParseBlock(g, static_cast<int32_t>(v));
        if (pr != HUX_OK) {
            Result(g.text + " (parse)", pr);
            return true;
        }
        std::vector<uint8_t> bytes;
        const int32_t r = host.session.BlockRead(g, static_cast<int32_t>(v), &bytes);
        Result(g.text + " x" + w[2], r);
        if (r == HUX_OK) {
            // Dumps the bytes 16 to a row, and the last row holds the remainder; 20 bytes give a
            // row of 16 and a row of 4.
            for (size_t i = 0; i < bytes.size(); i += 16) {
                const std::vector<uint8_t> row(bytes.begin() + static_cast<long>(i),
                                               bytes.begin() +
                                                   static_cast<long>(std::min(bytes.size(), i + 16)));
                Out("  " + HexBytes(row));
            }
        }
        return true;
    }

    bool BlockWrite(const Words &w) {
        if (w.size() < 3) {
            return NotUnderstood();
        }
        Gate g{w[1], {}};
        // The number of values becomes the block count passed to ParseBlock, so the parser sees
        // exactly as many elements as will be written.
        const std::vector<std::string> texts(w.begin() + 2, w.end());
        const int32_t count = static_cast<int32_t>(texts.size());
        const int32_t pr = host.session.ParseBlock(g, count);
        if (pr != HUX_OK) {
            Result(g.text + " (parse)", pr);
            return true;
        }
        std::vector<uint8_t> bytes;
        // The values are converted only after the parse, because ParseBlockValues needs the parsed
        // gate to know whether the elements are bytes or words.
        if (!ParseBlockValues(g, texts, &bytes, &error)) {
            return false;
        }
        Result(g.text + " x" + std::to_string(count), host.session.BlockWrite(g, count, bytes));
        return true;
    }

    bool Op(const Words &w) {
        long long v = 0;
        if (w.size() != 2) {
            return NotUnderstood();
        }
        // Any 32-bit unsigned code passes this check.
        if (!ParseInt(w[1], 0, 0xFFFFFFFFll, &v)) {
            return Fail("op N");
        }
        const uint32_t op = static_cast<uint32_t>(v);
        // Operations with a data record need their own lines.
        const bool hasData = op == 1 || op == 3 || op == 4 || op == 5 || op == 6 || op == 7 || op == 10 ||
                             op == 14 || op == 15;
        // These codes are refused here because this line calls Call with no data record.
        if (hasData) {
            return Fail("op " + w[1] + " takes a data record: use its own script line");
        }
        Result("op " + w[1], host.session.Call(op, nullptr));
        return true;
    }

    bool ShowContext(const Words &w) {
        if (w.size() != 1) {
            return NotUnderstood();
        }
        const ComContext &c = host.session.Context();
        char b[200];
        // The marker range is marked '(not known)' when markerEnd is 0. The whole line goes
        // through Mask, so the port name shows as $PORT.
        std::snprintf(b, sizeof b,
                      "port %s, name %.12s, timeout %d, settings %u %u %u %u, flags %04X, "
                      "marker %04X..%04X%s",
                      c.port != 0 ? "open" : "none", c.portParams.name, c.timeout, c.portParams.settings.baud,
                      c.portParams.settings.dataBits, c.portParams.settings.stopBits,
                      c.portParams.settings.parity, c.portParams.flags, c.markerStart, c.markerEnd,
                      c.markerEnd == 0 ? " (not known)" : "");
        Out(Mask(b));
        return true;
    }

    // sim, sim2
    bool Sim(const Words &w) {
        if (w.size() < 2) {
            return NotUnderstood();
        }
        // The first time sim2 is used, it starts the second controller through Name and discards
        // the name Name returns.
        const int which = w[0] == "sim" ? 0 : 1;
        if (which == 1 && !host.lab.Running(1)) {
            std::string ignored;
            if (!Name("$PORT2", &ignored)) {
                return false;
            }
        }
        std::vector<std::string> out;
        // The remaining words go to the chosen controller as its command, and each output line it
        // returns is printed indented.
        if (!host.lab.Command(which, std::vector<std::string>(w.begin() + 1, w.end()), &out, &error)) {
            return false;
        }
        for (const std::string &o : out) {
            Out(o);
        }
        return true;
    }

    bool Sleep(const Words &w) {
        long long v = 0;
        // Sleeps are limited to 0 to 60000 ms. A missing or bad value is reported as a line that
        // cannot be understood.
        if (w.size() != 2 || !ParseInt(w[1], 0, 60000, &v)) {
            return NotUnderstood();
        }
        SleepMs(static_cast<int>(v));
        return true;
    }

    bool Echo(const Words &w) {
        std::string text;
        for (size_t i = 1; i < w.size(); ++i) {
            // The words are rejoined with single spaces, so runs of spaces or tabs in the script
            // collapse.
            text += (i > 1 ? " " : "") + w[i];
        }
        Out(text);
        return true;
    }

    // One script line, split into words; false with `error` set when the
    // line cannot be run.
    bool Line(const Words &w) {
        using Handler = bool (Runner::*)(const Words &);
        // Built once, the table maps each first word to a handler. Lifecycle, Read and Sim serve
        // several words each and look at w[0] again to tell them apart.
        static const std::map<std::string, Handler> kLines = {
            {"info", &Runner::Info},
            {"parse", &Runner::Parse},
            {"block-parse", &Runner::BlockParse},
            {"start", &Runner::Start},
            {"change", &Runner::Change},
            {"warm", &Runner::Lifecycle},
            {"close", &Runner::Lifecycle},
            {"reopen", &Runner::Lifecycle},
            {"end", &Runner::Lifecycle},
            {"flags", &Runner::Flags},
            {"read", &Runner::Read},
            {"read-signed", &Runner::Read},
            {"write", &Runner::Write},
            {"block-read", &Runner::BlockRead},
            {"block-write", &Runner::BlockWrite},
            {"op", &Runner::Op},
            {"context", &Runner::ShowContext},
            {"sim", &Runner::Sim},
            {"sim2", &Runner::Sim},
            {"sleep", &Runner::Sleep},
            {"echo", &Runner::Echo},
        };
        // w is never empty here, because RunScript skips blank lines before calling Line.
        const auto line = kLines.find(w[0]);
        return line == kLines.end() ? NotUnderstood() : (this->*line->second)(w);
    }
};

} // namespace

// The script is opened before the port is prepared, so an unreadable path fails without starting a
// controller. Returns kExitUsage for an unreadable script or a failing line, kExitSetup when the
// port cannot be prepared, and kExitOk otherwise.
int RunScript(Host &host, const std::string &path) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "huxhost: cannot read the script '%s'\n", path.c_str());
        return kExitUsage;
    }
    if (!PreparePort(host)) {
        return kExitSetup;
    }
    // The host's line-control flags word, used when the driver reopens.
    host.session.Context().portParams.flags = host.opt.flags;
    Runner runner{host, 0, {}};
    std::string line;
    while (std::getline(in, line)) {
        ++runner.lineNo;
        // Drops the carriage return of a CRLF line ending so that the echoed line has no stray CR.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::vector<std::string> words = SplitWords(line);
        if (words.empty()) {
            continue;
        }
        // Only a line whose first word begins with '#' counts as a comment; it is copied as
        // written, without the '> ' prefix.
        if (words[0][0] == '#') {
            std::printf("%s\n", line.c_str());
            continue;
        }
        std::printf("> %s\n", line.c_str());
        if (!runner.Line(words)) {
            // stdout is flushed before stderr is written, so the transcript and the error appear
            // in order when both go to one terminal.
            std::fflush(stdout);
            std::fprintf(stderr, "huxhost: %s:%d: %s\n%s", path.c_str(), runner.lineNo, runner.error.c_str(),
                         kScriptHelp);
            // The controllers are stopped on the error exit as well as at the normal end.
            host.lab.StopAll();
            return kExitUsage;
        }
        std::fflush(stdout);
    }
    // Picks up the traces and log lines produced after the last printed result, for example during
    // a final sleep.
    runner.Flush();
    host.lab.StopAll();
    return kExitOk;
}

const char *ScriptHelp() {
    return kScriptHelp;
}

} // namespace hh
