// huxhost end to end: script transcripts against golden files, the demo,
// exit codes and JSON output. Each run is a fresh huxhost process that
// loads the built driver library.
//
// To accept new transcripts after a deliberate change:
//   HUX_UPDATE_GOLDEN=1 ctest -R HostScript
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Holds one finished run. exitCode stays -1 when popen fails or the child does not exit normally
// (for example, it is killed by a signal). out holds all the text read from the pipe: stdout, plus
// stderr when it is merged.
struct Outcome {
    int exitCode = -1;
    std::string out;
};

// Runs huxhost with the built driver; stderr goes to /dev/null unless asked.
Outcome Huxhost(const std::string &args, bool withStderr = false) {
    // The shell runs this line. The two built paths sit in single quotes so that spaces in them
    // survive, but args is left bare so the shell splits it into words; callers quote any path
    // inside args themselves, as the script tests do with their .hux paths.
    const std::string command = std::string("'") + HUXHOST + "' --driver '" + HUXDRVR + "' " + args +
                                (withStderr ? " 2>&1" : " 2>/dev/null");
    Outcome run;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    // Reads the pipe to its end before pclose. pclose waits for the child, and a child still
    // writing into a full pipe would block forever if nothing drained it.
    std::array<char, 4096> buf{};
    size_t n = 0;
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) {
        run.out.append(buf.data(), n);
    }
    // pclose gives a wait status, not an exit code. Only a normal exit yields WEXITSTATUS;
    // anything else maps to -1, which matches none of the expected codes below.
    const int status = pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// A missing or unreadable file gives an empty string, so a missing golden file shows up as a plain
// mismatch against the transcript.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The parameter is a base name; each one pairs GOLDEN_DIR/NAME.hux (the script) with
// GOLDEN_DIR/NAME.txt (its expected transcript).
class HostScript : public ::testing::TestWithParam<const char *> {};

TEST_P(HostScript, TranscriptMatchesTheGoldenFile) {
    const std::string base = std::string(GOLDEN_DIR) + "/" + GetParam();
    const Outcome run = Huxhost("script '" + base + ".hux'");
    // The exit code is checked before update mode, so a script that fails never overwrites its
    // golden file.
    ASSERT_EQ(run.exitCode, 0) << run.out;
    // Only whether the variable exists is tested, so any value, even an empty one, turns on update
    // mode. A written transcript is then skipped rather than compared with itself.
    if (std::getenv("HUX_UPDATE_GOLDEN") != nullptr) {
        std::ofstream(base + ".txt", std::ios::binary) << run.out;
        GTEST_SKIP() << "wrote " << base << ".txt";
    }
    EXPECT_EQ(run.out, ReadFile(base + ".txt"));
}

// Each name here needs both its .hux and .txt file in GOLDEN_DIR.
INSTANTIATE_TEST_SUITE_P(Golden, HostScript, ::testing::Values("session", "lifecycle", "faults"));

// Only pieces of the demo output are searched for, so their order and the lines between them are
// free to change. The marker area starts at 1000h, so MW00040 lies at 0x1028 and MB00012 at
// 0x100C.
TEST(HostCli, DemoRunsAlone) {
    const Outcome run = Huxhost("demo");
    EXPECT_EQ(run.exitCode, 0);
    for (const char *expected : {
             "1. Driver information (GetHuxInfo)",
             "result 0: port open, marker area 1000h..1FFFh",
             "MW00040    = 4660 (0x1234)",
             "#10 H>C data 100C..100C [49] -> written | 0C 07 14 01 49 5B",
             "MB00012    = 73 (0x49)",
             "HUXDR> DoRead() error receiving data, retry 1 'MW00040'",
             "HUXDR> EndHux() exited, 0",
         }) {
        // Prints the expected piece and the whole output, so a failure shows what was missing.
        EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;
    }
}

// Across these cases, exit code 0 means success, 1 a driver result of failed, 2 a usage mistake or
// a gate or block the driver refuses, and 3 a port that cannot be opened.
TEST(HostCli, ExitCodesTellWhatWentWrong) {
    struct Case {
        const char *args;
        int exitCode;
        const char *output; // a piece of stdout and stderr
    } cases[] = {
        {"-q read MB00012 MW00040.7", 0, "MW00040.7  = 0 (0x0)"},
        {"-q --sim-poke 1028=34,12 read MW00040", 0, "MW00040    = 4660 (0x1234)"},
        {"-q write MB00012.3=1", 0, "MB00012.3  := 1 (0x1)  ok"},
        // Frames 1 and 2 are the discovery at the cold start; 3 to 8 the read.
        {"-q --timeout 5 --sim-fault 3:drop*6 read MB00012", 1, "MB00012      result 2 (failed)"},
        {"-q --sim-protect 1000-1FFF write MB00001=2", 1, "result 2 (failed)"},
        {"-q read MB4", 2, "the driver refuses the gate 'MB4'"},
        {"-q write MB00012.3=2", 2, "a bit takes 0 or 1"},
        {"-q block-read MB00000 65", 2, "refuses the block"},
        {"read", 2, "huxhost: read GATE..."},
        {"frobnicate", 2, "unknown command 'frobnicate'"},
        {"--port ttyNOPE read MB00012", 3, "cannot open the port 'ttyNOPE'"},
        {"--port ttyNOPE --sim-fault drop read MB00012", 2, "--sim-... options"},
    };
    // Each case is a separate huxhost process with stderr merged (the true argument), so a message
    // on either stream matches.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome run = Huxhost(c.args, true);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
        EXPECT_NE(run.out.find(c.output), std::string::npos) << run.out;
    }
}

// Words go out little-endian, two bytes each. 0x1234 becomes 34 12, -1 becomes FF FF and 7 becomes
// 07 00, which gives x3 and six bytes. The read counts words: 2 words take the four bytes poked at
// 0x1028.
TEST(HostCli, BlocksShowEveryElement) {
    const Outcome w = Huxhost("-q block-write MW00040 0x1234 -1 7");
    EXPECT_EQ(w.exitCode, 0);
    EXPECT_NE(w.out.find("MW00040 x3 := 34 12 FF FF 07 00  ok"), std::string::npos) << w.out;
    const Outcome r = Huxhost("-q --sim-poke 1028=34,12,FF,FF block-read MW00040 2");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "MW00040    = 4660 (0x1234)\nMW00042    = 65535 (0xFFFF)\n");
}

TEST(HostCli, JsonCarriesValuesAndTheDriversLog) {
    // With --signed, the byte 0xFE reads as -2. Bit 1 of 0xFE is set, so MB00012.1 reads 1.
    const Outcome run = Huxhost("--json --sim-poke 100C=FE --signed read MB00012 MB00012.1");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.find("{\"command\":\"read\",\"ok\":true,"), 0u) << run.out;
    EXPECT_NE(run.out.find("{\"gate\":\"MB00012\",\"result\":0,\"value\":-2,\"hex\":\"0xFE\"}"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("{\"gate\":\"MB00012.1\",\"result\":0,\"value\":1,\"hex\":\"0x1\"}"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("{\"level\":8,\"text\":\"HUXDR> EndHux() exited, 0\"}"), std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.back(), '\n');
    // The only newline being the last character proves that the whole JSON document, the driver's
    // log included, is one line.
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1); // one line
}

TEST(HostCli, PollPrintsOneTablePerRound) {
    const Outcome run = Huxhost("-q --sim-poke 100C=41 poll MB00012 MW00040.7 --interval 10 --count 3");
    EXPECT_EQ(run.exitCode, 0);
    size_t tables = 0;
    // Searching again from at + 1 moves past the header just found, so each table header is
    // counted once. With --count 3, three headers are expected.
    for (size_t at = run.out.find("gate       value"); at != std::string::npos;
         at = run.out.find("gate       value", at + 1)) {
        ++tables;
    }
    EXPECT_EQ(tables, 3u) << run.out;
    EXPECT_NE(run.out.find("poll 3 of 3"), std::string::npos);
    // 0x41 poked at 0x100C reads back as 65.
    EXPECT_NE(run.out.find("MB00012    65 (0x41)        ok"), std::string::npos) << run.out;
}

// Every case runs with stderr merged, and each usage mistake exits 2 with a message naming the bad
// option or value. The last case shows that options may follow the command and that the later
// --sim-poke (42h, which is 66) replaces the earlier one.
TEST(HostCli, CommandLineMistakesAreNamed) {
    struct Case {
        const char *args;
        int exitCode;
        const char *output; // a piece of stdout and stderr
    } cases[] = {
        {"--help", 0, "Usage: huxhost [options] COMMAND [arguments]"},
        {"script --help", 0, "script lines (one operation each"},
        {"read MB00012 --baud", 2, "huxhost: --baud needs a value (see huxhost --help)"},
        {"--frob read MB00012", 2, "huxhost: unknown option --frob (see huxhost --help)"},
        {"--baud 70000 read MB00012", 2, "huxhost: the rate must lie between 1 and 65535"},
        {"--parity sometimes read MB00012", 2, "huxhost: parity is none, odd, even, mark or space"},
        {"--sim-poke 100C=41,1FF read MB00012", 2, "huxhost: --sim-poke HEX=BB,BB.. (hexadecimal bytes)"},
        // Options may follow the command; a later one wins.
        {"-q read MB00012 --sim-poke 100C=41 --sim-poke 100C=42", 0, "MB00012    = 66 (0x42)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome run = Huxhost(c.args, true);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
        EXPECT_NE(run.out.find(c.output), std::string::npos) << run.out;
    }
}

TEST(HostCli, CountsBelowOneAreUsageErrors) {
    struct Case {
        const char *args;
        const char *output; // a piece of stderr
    } cases[] = {
        {"block-read MB00000 -1", "huxhost: block-read: COUNT is the number of bytes (MB) or words (MW) to "
                                  "read, 1 or more, not '-1'"},
        {"block-read MB00000 0", "1 or more, not '0'"},
        {"block-read MW00000 -5", "1 or more, not '-5'"},
        {"block-read MB00000 x", "1 or more, not 'x'"},
        {"poll MB00012 --count -1", "huxhost: --count is a number of rounds, 0 (until Ctrl-C) to 100000000"},
        {"--sim-fault 3:drop*0 read MB00012", "huxhost: fault '3:drop*0': bad repeat count"},
        {"--sim-fault 3:drop*-1 read MB00012", "huxhost: fault '3:drop*-1': bad repeat count"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        // -q is prepended to every case, so only the error text is left to match.
        const Outcome run = Huxhost(std::string("-q ") + c.args, true);
        EXPECT_EQ(run.exitCode, 2) << run.out;
        EXPECT_NE(run.out.find(c.output), std::string::npos) << run.out;
    }
}

// A script hands the driver whatever count its line gives; the driver
// refuses the counts below 1.
TEST(HostCli, ScriptPassesCountsBelowOneToTheDriver) {
    // The process id in the name keeps concurrent test runs from sharing one script file. The file
    // is removed as soon as huxhost has finished.
    const std::string path =
        ::testing::TempDir() + "huxhost_block_counts_" + std::to_string(getpid()) + ".hux";
    std::ofstream(path) << "start\nblock-read MB00000 0\nblock-read MB00000 -1\nblock-read MW00000 -5\nend\n";
    const Outcome run = Huxhost("script '" + path + "'");
    std::remove(path.c_str());
    EXPECT_EQ(run.exitCode, 0) << run.out;
    // Each count below 1 reaches the driver, which answers result 1 (refused) instead of huxhost
    // stopping with a usage error. Only the word block's refusal is checked in the log.
    for (const char *expected :
         {"MB00000 x0 -> 1 refused", "MB00000 x-1 -> 1 refused", "MW00000 x-5 -> 1 refused",
          "log 8 HUXDR> DoRead() invalid block size 'MW00000'"}) {
        EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;
    }
}

// A write shows the value as a read of the gate (with the same --signed)
// then shows it, in text and in JSON alike.
TEST(HostCli, WritesShowTheValueAReadGivesBack) {
    struct Case {
        const char *options; // besides -q
        const char *write;   // GATE=VALUE
        const char *poke;    // the bytes the write leaves, for the read
        const char *shown;   // the value as text
        const char *json;    // the value in JSON
    } cases[] = {
        {"", "MB00012=-128", "100C=80", "128 (0x80)", "128"},
        {"--signed", "MB00012=-128", "100C=80", "-128 (0x80)", "-128"},
        {"--signed", "MB00012=200", "100C=C8", "-56 (0xC8)", "-56"},
        {"", "MB00012=0xFF", "100C=FF", "255 (0xFF)", "255"},
        {"--signed", "MB00012=127", "100C=7F", "127 (0x7F)", "127"},
        {"", "MW00040=-1", "1028=FF,FF", "65535 (0xFFFF)", "65535"},
        {"--signed", "MW00040=-2", "1028=FE,FF", "65534 (0xFFFE)", "65534"},
        {"--signed", "MB00012.7=1", "100C=80", "1 (0x1)", "1"},
    };
    for (const Case &c : cases) {
        const std::string write = c.write;
        const std::string gate = write.substr(0, write.find('='));
        const std::string options = std::string("-q ") + c.options + " ";
        SCOPED_TRACE(options + write);
        char padded[16];
        // Left-justifies the gate in ten columns, as the text output does (e.g. "MB00012" plus
        // three spaces).
        std::snprintf(padded, sizeof padded, "%-10s", gate.c_str());

        const Outcome text = Huxhost(options + "write " + write);
        EXPECT_EQ(text.exitCode, 0);
        EXPECT_EQ(text.out, std::string(padded) + " := " + c.shown + "  ok\n");
        const Outcome json = Huxhost(options + "--json write " + write);
        EXPECT_NE(json.out.find("{\"gate\":\"" + gate + "\",\"value\":" + c.json + ",\"result\":0}"),
                  std::string::npos)
            << json.out;

        const std::string poked = options + "--sim-poke " + c.poke + " ";
        const Outcome read = Huxhost(poked + "read " + gate);
        EXPECT_EQ(read.out, std::string(padded) + " = " + c.shown + "\n");
        // --count 1 with --interval 0 gives a single round with no wait. Its JSON puts result
        // before value, while the write's JSON puts value before result.
        const Outcome poll = Huxhost(poked + "--json poll " + gate + " --count 1 --interval 0");
        EXPECT_NE(poll.out.find("{\"gate\":\"" + gate + "\",\"result\":0,\"value\":" + c.json + "}"),
                  std::string::npos)
            << poll.out;
    }
}

// Each command refuses, with exit 2, any option it does not use. Session options such as --baud,
// --parity, --sim-poke and --json are accepted. With --signed, the byte 0xFF reads as -1.
TEST(HostCli, CommandsRefuseOptionsTheyDoNotUse) {
    struct Case {
        const char *args;
        int exitCode;
        const char *output; // a piece of stdout and stderr
    } cases[] = {
        {"read MB00012 --count 5", 2, "huxhost: read does not take --count (see huxhost --help)"},
        {"read MB00012 --interval 5", 2, "huxhost: read does not take --interval"},
        {"write MB00012=1 --block 2", 2, "huxhost: write does not take --block"},
        {"info --signed", 2, "huxhost: info does not take --signed"},
        {"parse MB00012 --count 1", 2, "huxhost: parse does not take --count"},
        {"block-read MB00000 2 --signed", 2, "huxhost: block-read does not take --signed"},
        {"block-write MB00000 1 --raw", 2, "huxhost: block-write does not take --raw"},
        {"poll MB00012 --count 1 --block 1", 2, "huxhost: poll does not take --block"},
        {"script none.hux --json", 2, "huxhost: script does not take --json"},
        {"demo --signed", 2, "huxhost: demo does not take --signed"},
        // The command's own options, and the session's, are taken.
        {"--json parse MB00100 --block 8", 0, "{\"gate\":\"MB00100\",\"result\":0,"},
        {"--baud 19200 --parity even --signed --sim-poke 100C=FF read MB00012", 0, "MB00012    = -1 (0xFF)"},
        {"frobnicate --count 1", 2, "unknown command 'frobnicate'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome run = Huxhost(std::string("-q ") + c.args, true);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
        EXPECT_NE(run.out.find(c.output), std::string::npos) << run.out;
    }
}

} // namespace
