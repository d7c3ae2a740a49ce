// Maps polled at intervals of their own, against a simulated controller
// paced at 9600 bit/s as a real line is: the hot data stay young beside a
// large cold class, a write goes ahead of both, and a line that cannot carry
// what was asked is said so at --check and at run time while every class is
// still read.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/gateway/gate_fixture.h"

namespace {

using namespace gatetest;
using std::chrono::milliseconds;

int64_t MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - t).count();
}

ps4sim::Config Paced() {
    ps4sim::Config config;
    config.pace = true;
    config.baud = 9600;
    return config;
}

// Hot: holding 0..3 on MW00040.., every `hotMs`. Cold: holding 100.. on
// MW00200.., `coldWords` words at the controller's 2 s.
std::string HotAndCold(const std::string &port, int hotMs, int coldWords) {
    return "[[controller]]\nname = \"press1\"\nunit = 1\nport = \"" + port +
           "\"\ntimeout = 20\npoll_ms = 2000\nretry_ms = 200\n"
           "[[controller.holding]]\naddress = 0\ngate = \"MW00040\"\ncount = 4\npoll_ms = " +
           std::to_string(hotMs) +
           "\n"
           "[[controller.holding]]\naddress = 100\ngate = \"MW00200\"\ncount = " +
           std::to_string(coldWords) + "\n";
}

// How long after `value` went into the controller's memory a read through
// the gateway gives it; -1 when it did not within `limitMs`.
int64_t SeenAfter(const Gate &gate, Sim &sim, int address, uint16_t byteOffset, int value, int limitMs) {
    sim.sim.Poke(static_cast<uint16_t>(kMarker + byteOffset),
                 {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)});
    const auto t0 = Clock::now();
    while (MsSince(t0) < limitMs) {
        if (gate.Holding(1, address, 1) == std::vector<int>{value}) {
            return MsSince(t0);
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
    return -1;
}

TEST(GateClassesTiming, HotDataStayYoungBesideAColdClassAndAWriteGoesFirst) {
    Sim sim(Paced());
    Gate gate;
    ASSERT_TRUE(gate.Start(HotAndCold(sim.sim.DriverName(), 100, 128))) << gate.Log();
    ASSERT_TRUE(gate.WaitFor(1, 0, {0, 0, 0, 0})) << gate.Log();
    ASSERT_TRUE(gate.WaitFor(1, 100, {0})) << gate.Log();
    // Four cold blocks of 64 bytes take 320 ms of the line each round; the
    // hot block must still be read about every 100 ms (room for a noisy
    // machine: three of its intervals).
    int64_t slowest = 0;
    for (int i = 1; i <= 12; ++i) {
        const int64_t seen = SeenAfter(gate, sim, 0, 40, 1000 + i, 2000);
        ASSERT_GE(seen, 0) << "hot value " << i << " never arrived\n" << gate.Log();
        slowest = std::max(slowest, seen);
        std::this_thread::sleep_for(milliseconds(37 * (i % 3)));
    }
    EXPECT_LT(slowest, 300) << "the hot class's data were older than three of its intervals";
    // The cold class within its own limit: a change shows within two of its
    // intervals, and its reads were never answered as too old meanwhile.
    const int64_t cold = SeenAfter(gate, sim, 100, 200, 4242, 5000);
    EXPECT_GE(cold, 0) << gate.Log();
    EXPECT_LT(cold, 4000);
    // A write to the cold class is carried out ahead of the due blocks.
    const auto t0 = Clock::now();
    EXPECT_EQ(gate.Client(1, "wr 101 77"), (std::vector<std::string>{"ok"}));
    EXPECT_LT(MsSince(t0), 1000) << "a write waited for more than the blocks ahead of it";
    EXPECT_EQ(sim.sim.Peek(kMarker + 202, 2), (ps4sim::Bytes{77, 0}));
}

TEST(GateClassesTiming, ALineThatCannotKeepUpIsSaidSoAndNoClassStarves) {
    Sim sim(Paced());
    // 64 words every 50 ms need 3080 bytes a second of a line that carries 960.
    const std::string toml = HotAndCold(sim.sim.DriverName(), 50, 64);
    std::string hot = toml;
    hot.replace(hot.find("count = 4\npoll_ms = 50"), 22, "count = 64\npoll_ms = 50");
    {
        Gate check;
        EXPECT_FALSE(check.Start(hot, {"--check"}));
        EXPECT_EQ(check.exitCode, 0) << check.Log();
        EXPECT_NE(check.Log().find("warning: press1: the poll needs"), std::string::npos) << check.Log();
        EXPECT_NE(check.Log().find("its intervals cannot all be kept"), std::string::npos) << check.Log();
    }
    Gate gate;
    ASSERT_TRUE(gate.Start(hot)) << gate.Log();
    ASSERT_TRUE(gate.WaitFor(1, 100, {0})) << gate.Log();
    // Both classes go on being read, each stretched alike.
    EXPECT_GE(SeenAfter(gate, sim, 0, 40, 555, 6000), 0) << gate.Log();
    EXPECT_GE(SeenAfter(gate, sim, 100, 200, 666, 8000), 0) << gate.Log();
    const auto t0 = Clock::now();
    while (gate.Log().find("cannot keep up") == std::string::npos && MsSince(t0) < 8000) {
        std::this_thread::sleep_for(milliseconds(100));
    }
    const std::string log = gate.Log();
    EXPECT_NE(log.find("press1: the line cannot keep up: class 50ms is read every"), std::string::npos) << log;
    const auto first = log.find("cannot keep up");
    EXPECT_EQ(log.find("cannot keep up", first + 1), std::string::npos) << "said once";
}

} // namespace
