// huxhost demo: a short guided session with the embedded simulated
// controller, showing what the driver does and says at each step.
#include <cstdio>
#include <string>
#include <vector>

#include "hostapp/huxhost/app.h"

#if defined(HUXHOST_WITH_SIM)
#include "sim/simulator.h"
#endif

namespace hh {

#if defined(HUXHOST_WITH_SIM)

namespace {

// The guided session. Each method prints one numbered step, and ok starts true and is cleared by
// any failed Check, so RunDemo can turn it into the exit status after every step has run.
struct Demo {
    Host &host;
    bool ok = true;

    // Prints the heading for step n. An empty what prints only the numbered title, as steps 1, 4,
    // 5 and 6 do.
    void Step(int n, const std::string &title, const std::string &what) {
        std::printf("\n%d. %s\n", n, title.c_str());
        if (!what.empty()) {
            std::printf("   %s\n", what.c_str());
        }
    }

    // The driver's lines since the last call, indented.
    void Log(const char *heading = "driver log:") {
        // Taking the lines empties the session's log, which is why the steps that want no log
        // output call TakeLog themselves to throw the lines away.
        const std::vector<LogLine> lines = host.session.TakeLog();
        if (lines.empty()) {
            return;
        }
        std::printf("     %s\n", heading);
        for (const LogLine &l : lines) {
            std::printf("       %s%s\n", l.text.c_str(),
                        l.level >= HUX_LOG_ERROR ? "   (level 32: an error)" : "");
        }
    }

    void Frames() {
        // This is empty unless RecordTrace switched recording on, which ColdStart does. Taking the
        // lines clears them, so each call shows only the frames of the operations since the
        // previous call.
        const std::vector<std::string> lines = host.lab.TakeTrace(0);
        if (lines.empty()) {
            return;
        }
        std::printf("     frames on the line (H>C host to controller, C>H controller to host):\n");
        for (const std::string &t : lines) {
            std::printf("       %s\n", t.c_str());
        }
    }

    // Any result other than HUX_OK prints the label with the result's name and number and marks
    // the whole demo as failed. Callers use the return value only to skip printing a value.
    bool Check(int32_t r, const char *what) {
        if (r != HUX_OK) {
            std::printf("   %s: %s %d\n", what, ResultName(r), r);
            ok = false;
            return false;
        }
        return true;
    }

    // Parses the text and reads one value with SingleRead, then prints it formatted. Either
    // failure stops after Check's message, and the note is optional.
    void Read(const std::string &text, const std::string &note = "") {
        Gate g{text, {}};
        if (!Check(host.session.ParseSingle(g), "parse")) {
            return;
        }
        uint16_t v = 0;
        const int32_t r = host.session.SingleRead(g, 0, &v);
        if (Check(r, text.c_str())) {
            char line[200];
            std::snprintf(line, sizeof line, "   %-10s = %-16s %s", text.c_str(),
                          FormatValue(g, v, 0).c_str(), note.c_str());
            std::string shown = line;
            // With an empty note, the %-16s padding leaves blanks at the end of the line; they are
            // trimmed so that no printed line ends in spaces.
            while (!shown.empty() && shown.back() == ' ') {
                shown.pop_back();
            }
            std::printf("%s\n", shown.c_str());
        }
    }

    void ReadBlock(const std::string &text, int count) {
        Gate g{text, {}};
        if (!Check(host.session.ParseBlock(g, count), "parse")) {
            return;
        }
        std::vector<uint8_t> bytes;
        if (Check(host.session.BlockRead(g, count, &bytes), text.c_str())) {
            // ElementName for indices 0 and count-1 names the two ends of the range; for a count
            // of 8 these are elements 0 and 7.
            std::printf("   %-10s = %s   (block of %d bytes, %s..%s)\n", text.c_str(),
                        HexBytes(bytes).c_str(), count, ElementName(g, 0).c_str(),
                        ElementName(g, count - 1).c_str());
        }
    }

    void Info() {
        Step(1, "Driver information (GetHuxInfo)", "");
        DriverInfo info{};
        if (Check(host.session.GetInfo(&info), "GetHuxInfo")) {
            std::printf("   device name   %s\n", info.deviceName);
            std::printf("   line defaults %u baud, %u data bits, stop-bit code %u, parity code %u\n",
                        info.defaults.baud, info.defaults.dataBits, info.defaults.stopBits,
                        info.defaults.parity);
            // The banner is converted from CP437 to UTF-8 and then printed line by line. The nl >
            // start test skips empty lines, and a banner with no final newline is handled by
            // treating its end as one.
            std::string banner = Cp437ToUtf8(info.banner);
            std::printf("   banner:\n");
            size_t start = 0;
            while (start < banner.size()) {
                size_t nl = banner.find('\n', start);
                if (nl == std::string::npos) {
                    nl = banner.size();
                }
                if (nl > start) {
                    std::printf("   %s\n", banner.substr(start, nl - start).c_str());
                }
                start = nl + 1;
            }
        }
        // Whatever GetInfo logged is thrown away rather than shown.
        host.session.TakeLog();
    }

    // Runs before ColdStart, so the parsers work without an open port. Each text is parsed with
    // ParseSingle and its decoded form is printed by Describe.
    void Gates() {
        Step(2, "Gates (SingleAddressParser, BlockAddressParser)",
             "The host checks each address text once and keeps the decoded address:");
        for (const char *text : {"MB00012", "MW00040", "MB00012.0", "MB00012.3"}) {
            Gate g{text, {}};
            if (Check(host.session.ParseSingle(g), text)) {
                std::printf("   %-10s %s\n", text, Describe(g).c_str());
            }
        }
        Gate g{"MB00100", {}};
        if (Check(host.session.ParseBlock(g, 8), "MB00100")) {
            std::printf("   %-10s a block of 8 marker bytes from byte offset 100\n", "MB00100");
        }
        // A four-digit text is parsed without Check, so this expected refusal neither prints a
        // failure nor clears ok.
        Gate bad{"MB0012", {}};
        const int32_t r = host.session.ParseSingle(bad);
        std::printf("   %-10s refused (result %d): five digits are needed\n", "MB0012", r);
        Log();
    }

    // false when the port could not be opened.
    bool ColdStart() {
        Step(3, "Cold start (ColdStart)",
             "Opens the port and asks the controller where its marker area lies (two reads\n"
             "   of the words at 0040h and 004Ah).");
        // Recording starts before the cold start, and RecordTrace also clears older trace lines,
        // so Frames below shows exactly the cold start's frames.
        host.lab.RecordTrace(0, true);
        const int32_t timeout = 20; // 200 ms: the lost answer in step 7 costs no more
        const int32_t r = host.session.ColdStart(host.port, timeout, host.opt.settings);
        if (Check(r, "ColdStart")) {
            const ComContext &c = host.session.Context();
            std::printf("   result 0: port open, marker area %04Xh..%04Xh (marker byte 0 is at %04Xh)\n",
                        c.markerStart, c.markerEnd, c.markerStart);
        }
        Frames();
        Log();
        return ok;
    }

    void Reads() {
        Step(4, "Reads (SingleRead, BlockRead)", "");
        Read("MB00012", "a marker byte");
        Read("MW00040", "a marker word (the lower address holds the low byte)");
        Read("MB00012.0", "bit 0 of MB00012");
        Read("MB00012.3", "bit 3 of MB00012");
        ReadBlock("MB00100", 8);
        // The frames and log of these reads are discarded to keep the step short.
        host.lab.TakeTrace(0);
        host.session.TakeLog();
    }

    void Writes() {
        Step(5, "Writes (SingleWrite, BlockWrite)", "");
        Gate g{"MB00012.3", {}};
        host.session.ParseSingle(g);
        if (Check(host.session.SingleWrite(g, 1), "MB00012.3")) {
            std::printf("   MB00012.3  := 1   a bit: the driver reads the byte, sets bit 3 and writes the "
                        "byte back\n");
        }
        // Frames is called after each write so that the frames of the bit write's
        // read-modify-write appear apart from those of the block write.
        Frames();
        Gate b{"MB00100", {}};
        host.session.ParseBlock(b, 8);
        // Eight bytes, to match the count of 8 given to both ParseBlock and BlockWrite.
        const std::vector<uint8_t> bytes{0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
        if (Check(host.session.BlockWrite(b, 8, bytes), "MB00100")) {
            std::printf("   MB00100    := %s   a block of 8 bytes\n", HexBytes(bytes).c_str());
        }
        Frames();
        Log();
    }

    void ReadBack() {
        Step(6, "Read back", "");
        // MB00012 holds 0x41 from the poke in RunDemo; step 5 wrote bit 3 as 1, and this read
        // shows the result.
        Read("MB00012", "was 65 (0x41): bit 3 is now set");
        Read("MB00012.3");
        ReadBlock("MB00100", 8);
        host.lab.TakeTrace(0);
        host.session.TakeLog();
    }

    void LostAnswer() {
        Step(7, "A lost answer",
             "The simulated controller now drops its next reply. The driver waits its read\n"
             "   timeout (here 200 ms), drains the line and tries again (up to six attempts).");
        std::string error;
        // The rule text is read:drop, meaning WHEN read and KIND drop in the --sim-fault syntax. A
        // refused rule would leave its reason in error, which is not printed.
        host.lab.Sim(0)->AddFault("read:drop", &error);
        Read("MW00040", "after one retry");
        Frames();
        Log();
    }

    void End() {
        Step(8, "End (EndHux)", "Closes the port; from now on the driver answers every request with 0.");
        Check(host.session.EndHux(), "EndHux");
        host.lab.TakeTrace(0);
        Log();
        // The simulator is stopped only after EndHux, so the driver closes its port while the
        // pseudo-terminal still exists.
        host.lab.StopAll();
    }
};

} // namespace

// Refuses --port, adds the demo values to the simulator options and prepares the port. It then
// runs the eight steps in order, and stops early if the cold start fails.
int RunDemo(Host &host) {
    if (!host.opt.port.empty()) {
        std::fprintf(stderr,
                     "huxhost: the demo runs on the embedded simulated controller; leave out --port\n");
        return kExitUsage;
    }
    // Some values in the controller's marker memory to look at.
    SimOptions sim = host.opt.sim;
    sim.pokes.push_back({0x100C, {0x41}});       // MB00012
    sim.pokes.push_back({0x1028, {0x34, 0x12}}); // MW00040
    // Marker byte 0 lies at 1000h, so 1064h is byte offset 100: these are the eight bytes that
    // MB00100 reads in steps 4 and 6.
    sim.pokes.push_back({0x1064, {1, 2, 3, 4, 5, 6, 7, 8}});
    host.opt.sim = sim;
    if (!PreparePort(host)) {
        return kExitSetup;
    }
    Demo d{host};
    std::printf("HUXDRVR demo\n"
                "The driver library talks SUCOM-B to a simulated PS4-201-MM1 controller over the\n"
                "pseudo-terminal %s, just as it would over a serial cable. This program\n"
                "(huxhost) plays the host: it loads the driver, owns every record and calls HuxMain.\n",
                host.lab.Sim(0)->Path().c_str());
    d.Info();
    d.Gates();
    // The remaining steps need the open port, so the simulator is stopped and the setup exit code
    // is returned.
    if (!d.ColdStart()) {
        host.lab.StopAll();
        return kExitSetup;
    }
    d.Reads();
    d.Writes();
    d.ReadBack();
    d.LostAnswer();
    d.End();
    std::printf("\nTry next:\n"
                "  huxhost --help\n"
                "  huxhost read MB00012 MW00040 MB00012.3\n"
                "  huxhost --sim-trace - write MB00012.3=1\n"
                "  huxhost --sim-trace - --sim-fault 3:lrc*2 read MW00040\n"
                "  huxhost --port ttyUSB0 read MB00012          (a real controller on /dev/ttyUSB0)\n");
    std::fflush(stdout);
    // kExitOpFailed when any Check failed along the way.
    return d.ok ? kExitOk : kExitOpFailed;
}

#else

// When built without the simulator, the demo can only refuse, with the usage exit code.
int RunDemo(Host &) {
    std::fprintf(stderr,
                 "huxhost: the demo needs the embedded simulated controller, which this platform lacks\n");
    return kExitUsage;
}

#endif

} // namespace hh
