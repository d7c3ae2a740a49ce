// huxgate end to end: the program with the built driver, simulated
// controllers on pseudo-terminals in this process, and clients no one here
// wrote (mbpoll, pymodbus; libmodbus only to wait for a state).
#include <gtest/gtest.h>

#include <chrono>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/gateway/gate_fixture.h"

namespace {

using namespace gatetest;

// Every test gets a fresh simulated controller and gateway; started_ records whether Start
// succeeded so TearDown only stops and checks a gateway that actually came up.
class GateE2E : public ::testing::Test {
  protected:
    // Runs once for the suite. The shell prints "found" only when mbpoll is on the PATH and
    // python3 can import pymodbus.client; otherwise clients_ keeps whatever python printed to
    // stderr, which SetUp shows.
    static void SetUpTestSuite() {
        clients_ =
            RunCommand("command -v mbpoll >/dev/null && /usr/bin/python3 -c 'import pymodbus.client' 2>&1 "
                       "&& echo found");
    }
    // Checked per test so that each test fails with the install hint instead of with confusing
    // client output.
    void SetUp() override {
        ASSERT_NE(clients_.find("found"), std::string::npos)
            << "the clients are missing: apt-get install mbpoll python3-pymodbus python3-serial-asyncio "
               "(scripts/test installs them)\n"
            << clients_;
    }
    // A clean shutdown means Stop returns 0 and the driver's exit line reports 0.
    void TearDown() override {
        if (started_) {
            EXPECT_EQ(gate.Stop(), 0);
            EXPECT_NE(gate.Log().find("EndHux() exited, 0"), std::string::npos) << gate.Log();
        }
    }
    void Start(const std::string &toml) {
        // The result is stored before the assert so TearDown still sees it when the assert aborts
        // the test.
        started_ = gate.Start(toml);
        ASSERT_TRUE(started_) << gate.Log();
    }
    // Inline static so that the one probe result is shared by every test in the suite.
    static inline std::string clients_;
    Sim sim1;
    Gate gate;
    bool started_ = false;
};

TEST_F(GateE2E, MbpollReadsHoldingRegistersAndCoilsFromTheControllersMemory) {
    // MW00040..MW00054: 0x1234, 2, 3, ..., low byte first in memory.
    sim1.sim.Poke(kMarker + 40, {0x34, 0x12, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0xFF, 0xFF});
    // Marker bytes 12 and 13 back the coils, least significant bit first: 0xA5 gives coils 0..7 =
    // 1 0 1 0 0 1 0 1, and 0x01 gives coils 8..9 = 1 0.
    sim1.sim.Poke(kMarker + 12, {0xA5, 0x01});
    Start(OneController(sim1.sim.DriverName()));
    // Waits until unit 1 serves these values from address 0, so mbpoll does not race the gateway's
    // first poll cycle.
    ASSERT_TRUE(gate.WaitFor(1, 0, {0x1234, 2, 3, 4, 5, 6, 7, 0xFFFF})) << gate.Log();
    const std::string port = std::to_string(gate.port);
    // -t 4 selects holding registers, -r 1 is mbpoll's one-based reference for address 0, -c 8 is
    // the count and -1 polls once. 0xFFFF is printed as 65535.
    EXPECT_EQ(MbpollValues(RunCommand("mbpoll -m tcp -p " + port + " -a 1 -t 4 -r 1 -c 8 -1 127.0.0.1")),
              (std::vector<int>{0x1234, 2, 3, 4, 5, 6, 7, 65535}));
    // -t 0 selects coils. The ten values are the bits of 0xA5 and 0x01 traced above.
    EXPECT_EQ(MbpollValues(RunCommand("mbpoll -m tcp -p " + port + " -a 1 -t 0 -r 1 -c 10 -1 127.0.0.1")),
              (std::vector<int>{1, 0, 1, 0, 0, 1, 0, 1, 1, 0}));
}

TEST_F(GateE2E, PymodbusWritesReachTheControllerAndLeaveNeighbouringBitsAlone) {
    sim1.sim.Poke(kMarker + 12, {0xA5, 0x5A});
    Start(OneController(sim1.sim.DriverName()));
    ASSERT_TRUE(gate.WaitFor(1, 0, {0})) << gate.Log();
    // Client runs the ops separated by " , " against one unit and returns one output line per op,
    // either "ok", the values read, or "exception N".
    const std::vector<std::string> out = gate.Client(
        1,
        "wr 1 0x1234 , wrs 2 7 8 9 , wrs 100 1 255 , wc 1 1 , wc 0 0 , wcs 8 1 1 1 1 0 0 0 0 , wcs 4 1 0 , "
        "rh 1 4 , rc 0 16");
    // Nine ops gave nine lines. The first seven are writes, and each answers "ok".
    ASSERT_EQ(out.size(), 9u);
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(out[i], "ok") << i;
    }
    // 4660 is the 0x1234 written to register 1, which is stored little-endian at marker byte 42.
    EXPECT_EQ(out[7], "4660 7 8 9");
    EXPECT_EQ(out[8], "0 1 1 0 1 0 0 1 1 1 1 1 0 0 0 0");
    EXPECT_EQ(sim1.sim.Peek(kMarker + 42, 8), (ps4sim::Bytes{0x34, 0x12, 7, 0, 8, 0, 9, 0}));
    // Registers 100 and up land one byte each from marker byte 200, so 1 and 255 fit and the
    // following byte stays 0.
    EXPECT_EQ(sim1.sim.Peek(kMarker + 200, 3), (ps4sim::Bytes{1, 255, 0}));
    // MB00012: 0xA5 with bit 1 set, bit 0 cleared, bit 4 set and bit 5 cleared:
    // 0x96. MB00013: the whole byte written, 0x0F.
    EXPECT_EQ(sim1.sim.Peek(kMarker + 12, 2), (ps4sim::Bytes{0x96, 0x0F}));
    // A write of more registers than one block holds: 40 words, two block writes.
    std::string ops = "wrs 0";
    for (int i = 0; i < 40; ++i) {
        ops += " " + std::to_string(1000 + i);
    }
    // Reading register 39 back confirms that the last word of the split write arrived.
    EXPECT_EQ(gate.Client(1, ops + " , rh 39 1"), (std::vector<std::string>{"ok", "1039"}));
    const ps4sim::Bytes words = sim1.sim.Peek(kMarker + 40, 80);
    for (int i = 0; i < 40; ++i) {
        // The low byte comes first in memory; << binds tighter than |, so this rebuilds the 16-bit
        // value.
        EXPECT_EQ(words[2 * i] | words[2 * i + 1] << 8, 1000 + i) << i;
    }
}

TEST_F(GateE2E, RequestsOutsideTheMapsAndWhatIsNotServedGetTheirExceptions) {
    sim1.sim.Poke(kMarker + 100, {0x11, 0x22});
    Start(OneController(sim1.sim.DriverName()));
    ASSERT_TRUE(gate.WaitFor(1, 0, {0})) << gate.Log();
    // Holding registers end at 39, so 40 and a read of 38..41 give exception 2 (illegal data
    // address), as does coil 16. Input register 0 reads marker bytes 100..101 as 0x2211 = 8721.
    // 256 does not fit a byte register, so it gives exception 3. The last op is a function that is
    // not served and gives exception 1.
    EXPECT_EQ(gate.Client(1, "rh 40 1 , rh 38 4 , rc 16 1 , wr 40 1 , ri 0 1 , rd 0 4 , wr 100 256 , rw 0 1"),
              (std::vector<std::string>{"exception 2", "exception 2", "exception 2", "exception 2", "8721",
                                        "0 0 0 0", "exception 3", "exception 1"}));
    // No controller has unit 9, which gives the Modbus gateway exception 10.
    EXPECT_EQ(gate.Client(9, "rh 0 1"), (std::vector<std::string>{"exception 10"}));
}

TEST_F(GateE2E, ReadOnlyModeRefusesWrites) {
    Start(OneController(sim1.sim.DriverName(), "", "read_only = true\n"));
    ASSERT_TRUE(gate.WaitFor(1, 0, {0})) << gate.Log();
    // All four kinds of write get exception 1 while the read still works. The Peeks below show
    // that memory was left untouched.
    EXPECT_EQ(gate.Client(1, "wr 0 5 , wrs 0 5 6 , wc 0 1 , wcs 0 1 1 , rh 0 1"),
              (std::vector<std::string>{"exception 1", "exception 1", "exception 1", "exception 1", "0"}));
    EXPECT_EQ(sim1.sim.Peek(kMarker + 40, 4), (ps4sim::Bytes{0, 0, 0, 0}));
    EXPECT_EQ(sim1.sim.Peek(kMarker + 12, 1), (ps4sim::Bytes{0}));
}

TEST_F(GateE2E, DroppedAnswersAreRetriedByTheDriverAndInvisibleToTheClient) {
    Start(OneController(sim1.sim.DriverName()));
    ASSERT_TRUE(gate.WaitFor(1, 0, {0})) << gate.Log();
    std::string error;
    // The simulator drops the answers named by each fault. The writes must still report "ok"
    // because the driver retries internally.
    ASSERT_TRUE(sim1.sim.AddFault("data:drop", &error)) << error;
    ASSERT_TRUE(sim1.sim.AddFault("permit:drop", &error)) << error;
    EXPECT_EQ(gate.Client(1, "wr 3 77 , wc 2 1"), (std::vector<std::string>{"ok", "ok"}));
    EXPECT_EQ(sim1.sim.Peek(kMarker + 46, 2), (ps4sim::Bytes{77, 0}));
    // Coil 2 is bit 2 of marker byte 12, which gives 0x04.
    EXPECT_EQ(sim1.sim.Peek(kMarker + 12, 1), (ps4sim::Bytes{0x04}));
    ASSERT_TRUE(sim1.sim.AddFault("read:drop*2", &error)) << error;
    sim1.sim.Poke(kMarker + 40, {9, 0});
    // The poll has to get past two dropped reads before the new value 9 shows up.
    ASSERT_TRUE(gate.WaitFor(1, 0, {9})) << gate.Log();
    EXPECT_EQ(gate.Client(1, "rh 0 4"), (std::vector<std::string>{"9 0 0 77"}));
    // Zero pending faults shows that every injected drop was actually hit, so the retries really
    // happened.
    EXPECT_EQ(sim1.sim.PendingFaults(), 0u);
    EXPECT_NE(gate.Log().find("retry 1"), std::string::npos) << "the driver's lines are folded in";
}

TEST_F(GateE2E, AControllerThatStopsAnsweringIsStaleAfterTheAgeLimitAndServesAgainWhenBack) {
    sim1.sim.Poke(kMarker + 40, {42, 0});
    Start(OneController(sim1.sim.DriverName()));
    ASSERT_TRUE(gate.WaitFor(1, 0, {42})) << gate.Log();
    std::string error;
    // A count this large keeps the controller silent for the rest of the wait.
    ASSERT_TRUE(sim1.sim.AddFault("drop*1000000", &error)) << error;
    // The negative value stands for exception 11, the gateway's answer for a target that does not
    // respond once the data is older than the age limit.
    ASSERT_TRUE(gate.WaitFor(1, 0, {-0x0B})) << gate.Log();
    EXPECT_EQ(gate.Client(1, "rh 0 1 , rc 0 1"), (std::vector<std::string>{"exception 11", "exception 11"}));
    // The line is lost, closed and reopened with back-off.
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    // Polls the log every 100 ms for up to 15 s until the driver gives up on the line.
    while (gate.Log().find("line lost") == std::string::npos && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(gate.Log().find("line lost"), std::string::npos) << gate.Log();
    // Writes are refused with the same exception while the line is down.
    EXPECT_EQ(gate.Client(1, "wr 0 1"), (std::vector<std::string>{"exception 11"}));
    sim1.sim.ClearFaults();
    sim1.sim.Poke(kMarker + 40, {43, 0});
    // Given a limit of 20 because the line is reopened only after the back-off.
    ASSERT_TRUE(gate.WaitFor(1, 0, {43}, 20)) << gate.Log();
    EXPECT_EQ(gate.Client(1, "rh 0 1 , wr 1 5"), (std::vector<std::string>{"43", "ok"}));
    EXPECT_NE(gate.Log().find("line back"), std::string::npos) << gate.Log();
}

TEST_F(GateE2E, TwoControllersOnTwoLinesServeTwoUnitIds) {
    Sim sim2;
    sim1.sim.Poke(kMarker + 40, {1, 0});
    sim2.sim.Poke(kMarker + 40, {2, 0});
    // A second controller table with its own unit, port and one holding map at MW00040, appended
    // to the first controller's TOML.
    const std::string second = "[[controller]]\nname = \"press2\"\nunit = 2\nport = \"" +
                               sim2.sim.DriverName() +
                               "\"\ntimeout = 5\npoll_ms = 100\n"
                               "[[controller.holding]]\naddress = 0\ngate = \"MW00040\"\ncount = 2\n";
    Start(OneController(sim1.sim.DriverName()) + second);
    ASSERT_TRUE(gate.WaitFor(1, 0, {1})) << gate.Log();
    ASSERT_TRUE(gate.WaitFor(2, 0, {2})) << gate.Log();
    std::vector<std::string> one, two;
    // Both clients run at once. Each vector is written only by its own thread and is read only
    // after the joins.
    std::thread a([&] { one = gate.Client(1, "rh 0 1 , wr 1 11 , rh 0 2"); });
    std::thread b([&] { two = gate.Client(2, "rh 0 1 , wr 1 22 , rh 0 2"); });
    a.join();
    b.join();
    EXPECT_EQ(one, (std::vector<std::string>{"1", "ok", "1 11"}));
    EXPECT_EQ(two, (std::vector<std::string>{"2", "ok", "2 22"}));
    // Register 1 maps to marker byte 42, and each write reached only its own simulator.
    EXPECT_EQ(sim1.sim.Peek(kMarker + 42, 2), (ps4sim::Bytes{11, 0}));
    EXPECT_EQ(sim2.sim.Peek(kMarker + 42, 2), (ps4sim::Bytes{22, 0}));
}

TEST_F(GateE2E, SixteenClientsAtOnceGetEveryAnswerRightWithTheMemoryFlat) {
    sim1.sim.Poke(kMarker + 40, {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0});
    // The limit is raised so that all sixteen stress clients are accepted.
    Start(OneController(sim1.sim.DriverName(), "", "max_clients = 16\n"));
    ASSERT_TRUE(gate.WaitFor(1, 0, {1, 2, 3, 4, 5, 6, 7, 8})) << gate.Log();
    // 16 clients with 100 requests each give 1600 answers. This first run also warms up the
    // process before the memory baseline is taken.
    EXPECT_EQ(gate.Client(1, "stress 16 100 0 1 2 3 4 5 6 7 8"),
              (std::vector<std::string>{"answers 1600 wrong 0 lost 0"}));
    const long before = gate.RssKb();
    EXPECT_EQ(gate.Client(1, "stress 16 500 0 1 2 3 4 5 6 7 8"),
              (std::vector<std::string>{"answers 8000 wrong 0 lost 0"}));
    const long after = gate.RssKb();
    EXPECT_GT(before, 0);
    // 16 × 500 = 8000 more answers may grow the resident set by less than 1 MB.
    EXPECT_LT(after - before, 1024) << "RSS grew from " << before << " kB to " << after << " kB";
}

TEST_F(GateE2E, ClientsBeyondTheLimitAreRefused) {
    Start(OneController(sim1.sim.DriverName(), "", "max_clients = 2\n"));
    ASSERT_TRUE(gate.WaitFor(1, 0, {0})) << gate.Log();
    std::vector<int> fds;
    for (int i = 0; i < 3; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(gate.port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        fds.push_back(fd);
        // The pause lets the gateway accept each connection in turn, so the third one is the one
        // over the limit.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    timeval tv{2, 0};
    // Without the timeout, a connection left open would block recv forever; with it, that case
    // returns -1 and fails.
    setsockopt(fds[2], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char byte = 0;
    // 0 from recv means the gateway closed the connection in an orderly way.
    EXPECT_EQ(recv(fds[2], &byte, 1, 0), 0) << "the third connection is closed";
    EXPECT_NE(gate.Log().find("refused: 2 clients already"), std::string::npos) << gate.Log();
    for (int fd : fds) {
        close(fd);
    }
    // Closing the sockets frees the slots, and the gateway still serves.
    EXPECT_TRUE(gate.WaitFor(1, 0, {0}));
}

TEST_F(GateE2E, IdleClientsAreClosed) {
    Start(OneController(sim1.sim.DriverName(), "", "idle_timeout = 1\n"));
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(gate.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    timeval tv{5, 0};
    // Bounds the wait to 5 s in case the gateway never closes the connection.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const auto t0 = Clock::now();
    char byte = 0;
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0) << "closed by the gateway";
    // The close must not come before the 1 s idle limit, allowing 100 ms of slack for timer
    // granularity.
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(900));
    close(fd);
}

// Uses no fixture, so it needs neither a simulator nor the clients. With --check, Start returns
// false in every case and the exit code and log are checked instead.
TEST(GateCheck, BadFilesExitTwoWithTheLineAndGoodOnesPrintThePlan) {
    struct Case {
        const char *toml;
        int exitCode;
        const char *expected;
    };
    const Case cases[] = {
        {"[[controller]]\nname = \"a\"\nport = \"sim\"\n[[controller.holding]]\naddress = 0\ngate = "
         "\"MW00040\"\n"
         "count = 4\n",
         0, "poll cycle: 1 block reads, 21 bytes on the line"},
        {"[[controller]]\nname = \"a\"\nport = \"sim\"\n[[controller.holding]]\naddress = 0\ngate = "
         "\"MW00041\"\n",
         2, "gate.toml:6: gate 'MW00041' refused"},
        {"[[controller]]\nname = \"a\"\nport = \"sim\"\nbaudrate = 9600\n", 2,
         "gate.toml:4: unknown key 'baudrate'"},
        {"[[controller]]\nname = \"a\"\nport = \"sim\"\n[[controller.coils]]\naddress = 0\ngate = "
         "\"MB05000.0\"\n",
         2, "runs past the marker area of 4096 bytes"},
    };
    for (const Case &c : cases) {
        Gate gate;
        EXPECT_FALSE(gate.Start(c.toml, {"--check"}));
        EXPECT_EQ(gate.exitCode, c.exitCode) << c.toml;
        EXPECT_NE(gate.Log().find(c.expected), std::string::npos) << c.toml << "\n" << gate.Log();
    }
}

} // namespace
