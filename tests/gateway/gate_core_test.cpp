// The gateway's request and map logic without sockets or driver: the
// configuration's checks (the core's and the Modbus front's), the poll
// blocks, and the Modbus front's decisions on requests against the core's
// marker caches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <memory>

#include "hostapp/huxgate/core/cache.h"
#include "hostapp/huxgate/core/config.h"
#include "hostapp/huxgate/core/plan.h"
#include "hostapp/huxgate/core/stats.h"
#include "hostapp/huxgate/modbus/mbap.h"
#include "hostapp/huxgate/modbus/modbus_config.h"
#include "hostapp/huxgate/modbus/modbus_tables.h"

namespace hg {
namespace {

using namespace modbus;

const char kBase[] = R"([server]
listen = "127.0.0.1:1502"
read_only = false

[[controller]]
name = "press1"
unit = 1
port = "ttyUSB0"
poll_ms = 100

  [[controller.holding]]
  address = 0
  gate = "MW00040"
  count = 40

  [[controller.holding]]
  address = 100
  gate = "MB00200"
  count = 4

  [[controller.input]]
  address = 0
  gate = "MW00100"
  count = 2

  [[controller.coils]]
  address = 0
  gate = "MB00012.4"
  count = 20

  [[controller.discrete]]
  address = 0
  gate = "MB00020.0"
  count = 3
)";

// The file as huxgate reads it: the core's part and the Modbus front's.
struct Parsed {
    // Parsing fills core and modbus. The two reference members below then let tests read the same
    // results through shorter names.
    Config core;
    Settings modbus;
    // These references bind to this object's own members when it is constructed. Parse therefore
    // hands the object out through a unique_ptr, so Gateway takes the pointer and the object never
    // moves.
    const ServerSettings &server = modbus.server;
    const std::vector<ControllerConfig> &controllers = core.controllers;
};

// Wraps the Modbus front around parsed->modbus and passes it as the only front. Sections or kinds
// of any other front, such as [mqtt], are therefore refused.
bool ParseConfig(std::string_view text, const std::string &source, const GateParser &parseGate, Parsed *parsed,
                 std::string *error) {
    ModbusConfig front(&parsed->modbus);
    return ParseConfig(text, source, parseGate, {&front}, &parsed->core, error);
}

// Uses EXPECT rather than ASSERT, so a failed parse is reported but the partly filled result is
// still returned and the test goes on with it.
std::unique_ptr<Parsed> Parse(const std::string &text) {
    auto parsed = std::make_unique<Parsed>();
    std::string error;
    EXPECT_TRUE(ParseConfig(text, "gate.toml", ParseGateLocally, parsed.get(), &error)) << error;
    return parsed;
}

// The Modbus tables over the caches of a parsed file, as huxgate holds them.
class Gateway {
  public:
    // Builds one MarkerCache per controller, in file order, so the index c taken by Blocks,
    // StoreBlock and StoreWrite is the controller's position in the file. The caches sit behind
    // unique_ptr so the raw pointers handed to Tables stay valid as the vector grows. tables_ is
    // declared last, so it is destroyed before the caches it points to.
    explicit Gateway(std::unique_ptr<Parsed> parsed) : parsed_(std::move(parsed)) {
        std::vector<const MarkerCache *> caches;
        for (const ControllerConfig &c : parsed_->core.controllers) {
            caches_.push_back(std::make_unique<MarkerCache>(c));
            caches.push_back(caches_.back().get());
        }
        tables_ = std::make_unique<Tables>(parsed_->core, parsed_->modbus, caches);
    }
    // nowMs is the clock that cached data are aged against; the tests pass a fixed value and move
    // it by hand.
    Decision Handle(uint8_t unit, const uint8_t *pdu, size_t length, int64_t nowMs) const {
        return tables_->Handle(unit, pdu, length, nowMs);
    }
    const std::vector<PollBlock> &Blocks(int c) const { return caches_[static_cast<size_t>(c)]->Blocks(); }
    // data must hold at least the chosen block's byte count.
    void StoreBlock(int c, size_t block, const uint8_t *data, int64_t nowMs) {
        caches_[static_cast<size_t>(c)]->StoreBlock(block, data, nowMs);
    }
    void StoreWrite(int c, const WriteOp &op) { caches_[static_cast<size_t>(c)]->StoreWrite(op); }

  private:
    std::unique_ptr<Parsed> parsed_;
    std::vector<std::unique_ptr<MarkerCache>> caches_;
    std::unique_ptr<Tables> tables_;
};

// max_clients and timeout are absent from kBase, so 16 and 100 come from the parser. The first
// range starts at byte 40 and ends at 40 + 40·2 − 1 = 119. The controller's LastByte is the
// highest over all ranges: 203, from MB00200 with count 4.
TEST(GateConfig, ReadsTheExampleShape) {
    const std::unique_ptr<Parsed> parsed = Parse(kBase);
    const Parsed &c = *parsed;
    EXPECT_EQ(c.server.host, "127.0.0.1");
    EXPECT_EQ(c.server.port, 1502);
    EXPECT_EQ(c.server.maxClients, 16);
    ASSERT_EQ(c.controllers.size(), 1u);
    const ControllerConfig &p = c.controllers[0];
    EXPECT_EQ(p.maxAgeMs, 300) << "three poll intervals";
    EXPECT_EQ(p.timeout, 100);
    ASSERT_EQ(p.ranges.size(), 5u);
    EXPECT_EQ(p.ranges[0].offset, 40u);
    EXPECT_EQ(p.ranges[0].LastByte(), 119u);
    EXPECT_EQ(c.modbus.controllers[0].maps[3].table, Table::Coils);
    EXPECT_EQ(p.ranges[3].bit, 4);
    // 20 bits from 12.4: four in byte 12, then eight each in 13 and 14.
    EXPECT_EQ(p.ranges[3].LastByte(), 14u) << "bits 12.4 to 14.7";
    EXPECT_EQ(p.LastByte(), 203u);
}

// Every case must fail, and the error must start with the expected text. Only the first match of
// from is replaced, so each from must be unique in kBase or name the intended spot. A replacement
// that adds a line moves the new key to the next line number, which the message then quotes.
TEST(GateConfig, RefusesBadFilesWithTheLine) {
    struct Case {
        std::string from, to; // a replacement in kBase
        const char *expected;
    };
    const Case cases[] = {
        {"read_only = false", "read_only = false\nthreads = 4",
         "gate.toml:4: unknown key 'threads' in [server]"},
        {"poll_ms = 100", "poll_ms = 100\nbaudrate = 9600", "gate.toml:10: unknown key 'baudrate'"},
        {"gate = \"MW00040\"", "gate = \"MW00041\"", "gate.toml:13: gate 'MW00041' refused"},
        {"gate = \"MB00200\"", "gate = \"MB00200.1\"", "gate.toml:18: gate 'MB00200.1' refused"},
        {"gate = \"MB00012.4\"", "gate = \"MB00012\"", "gate.toml:28: gate 'MB00012' refused"},
        {"address = 100", "address = 39",
         "gate.toml:16: holding address 39 of press1 is mapped twice (also by line 11)"},
        {"count = 40", "count = 0", "gate.toml:14: count in controller.holding of press1 must be 1 to 65536"},
        {"address = 100", "address = 65534",
         "gate.toml:16: controller.holding of press1: address + count runs past"},
        {"gate = \"MB00200\"", "gate = \"MB99998\"",
         "gate.toml:18: gate 'MB99998' with count 4 runs past the last"},
        {"unit = 1", "unit = 256", "gate.toml:7: unit in controller press1 must be 0 to 255"},
        {"port = \"ttyUSB0\"", "port = \"ttyUSB0-much-too-long\"",
         "gate.toml:8: port of press1 must have 1 to 11"},
        {"127.0.0.1:1502", "127.0.0.1", "gate.toml:2: listen must be"},
        {"poll_ms = 100", "poll_ms = \"fast\"",
         "gate.toml:9: poll_ms in controller press1 must be an integer"},
        {"[server]", "[server", "gate.toml:1: "},
        {"127.0.0.1:1502", "::1:1502", "gate.toml:2: listen must be \"HOST:PORT\": '::1:1502': an IPv6"},
        {"127.0.0.1:1502", "127.0.0.1:65536", "gate.toml:2: listen must be \"HOST:PORT\": '127.0.0.1:65536': port"},
        {"poll_ms = 100", "poll_ms = 100\nmax_age_ms = 99",
         "gate.toml:10: max_age_ms of press1 (99) is below its poll_ms (100)"},
        {"poll_ms = 100", "poll_ms = 100\nwrite_timeout_ms = 0",
         "gate.toml:10: write_timeout_ms in controller press1 must be 10 to 600000"},
        {"read_only = false", "read_only = false\nrequest_timeout_ms = 5",
         "gate.toml:4: request_timeout_ms in [server] must be 10 to 60000"},
    };
    // rfind(expected, 0) == 0 is a prefix test, so each expected message may stop early and leave
    // out a variable tail.
    for (const Case &c : cases) {
        std::string text = kBase;
        const auto at = text.find(c.from);
        ASSERT_NE(at, std::string::npos) << c.from;
        text.replace(at, c.from.size(), c.to);
        Parsed config;
        std::string error;
        EXPECT_FALSE(ParseConfig(text, "gate.toml", ParseGateLocally, &config, &error)) << c.to;
        EXPECT_EQ(error.rfind(c.expected, 0), 0u) << error;
    }
    Parsed config;
    std::string error;
    // A second controller reusing the name press1 is refused even though its unit and port differ.
    const std::string twice = std::string(kBase) +
                              "[[controller]]\nname = \"press1\"\nunit = 2\nport = \"x\"\n"
                              "[[controller.holding]]\naddress = 0\ngate = \"MB00000\"\n";
    EXPECT_FALSE(ParseConfig(twice, "gate.toml", ParseGateLocally, &config, &error));
    EXPECT_NE(error.find("name press1 is used twice"), std::string::npos) << error;
    // A file with only [server] fails for having no controller.
    EXPECT_FALSE(ParseConfig("[server]\n", "gate.toml", ParseGateLocally, &config, &error));
    EXPECT_NE(error.find("at least one [[controller]]"), std::string::npos) << error;
}

// Keys given before any section are gateway-wide. [modbus] is the current name and [server] the
// old one; the two together are refused, and so is read_only given both at top level and in
// [server]. In the accepted cases, read_only false and the three clients come from what the head
// leaves out or sets.
TEST(GateConfig, TheModbusSectionItsOldNameAndTheGatewayWideReadOnly) {
    const std::string controller = "[[controller]]\nname = \"a\"\nport = \"x\"\n"
                                   "[[controller.holding]]\naddress = 0\ngate = \"MW00040\"\n";
    struct Case {
        std::string head;
        const char *error; // nullptr: accepted
        bool readOnly;
        int maxClients;
    };
    const Case cases[] = {
        {"[modbus]\nmax_clients = 3\n", nullptr, false, 3},
        {"[server]\nmax_clients = 4\nread_only = true\n", nullptr, true, 4},
        {"read_only = true\n[modbus]\nmax_clients = 5\n", nullptr, true, 5},
        {"[server]\nmax_clients = 1\n[modbus]\nmax_clients = 2\n",
         "gate.toml:1: [server] is the old name of [modbus] (line 3)", false, 0},
        {"read_only = true\n[server]\nread_only = false\n", "gate.toml:3: read_only is given twice (also line 1)",
         false, 0},
        {"[modbus]\nread_only = true\nthreads = 2\n", "gate.toml:3: unknown key 'threads' in [modbus]", false, 0},
        {"[mqtt]\nbroker = \"127.0.0.1:1883\"\n", "gate.toml:1: [mqtt]: this huxgate is built without its mqtt front",
         false, 0},
        {"[nonsense]\n", "gate.toml:1: unknown key 'nonsense' in the file", false, 0},
    };
    for (const Case &c : cases) {
        // A fresh Parsed for each case, since its reference members allow no reassignment and no
        // case may see another's results.
        Parsed parsed;
        std::string error;
        const bool ok = ParseConfig(c.head + controller, "gate.toml", ParseGateLocally, &parsed, &error);
        if (c.error == nullptr) {
            EXPECT_TRUE(ok) << c.head << error;
            EXPECT_EQ(parsed.core.readOnly, c.readOnly) << c.head;
            EXPECT_EQ(parsed.server.maxClients, c.maxClients) << c.head;
        } else {
            EXPECT_FALSE(ok) << c.head;
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        }
    }
}

// The first replacement gives holding 0..39 a 50 ms interval. Its age limit becomes 3 × 50 = 150.
// The second holding map keeps the controller's 100 ms and 300 ms. The coils get 1 s with an
// explicit limit of 5000. Classes come out ordered by interval, with names such as "50ms" and
// "1s".
TEST(GatePollClasses, EachIntervalIsAClassOfItsOwnAndTheLineSaysWhatItCarries) {
    std::string text = kBase;
    // Holding 0..39 every 50 ms; holding 100..103 at the controller's 100 ms
    // (its age limit the controller's); the coils every 1 s with their own limit.
    text.replace(text.find("count = 40"), 10, "count = 40\npoll_ms = 50");
    text.replace(text.find("count = 20"), 10, "count = 20\npoll_ms = 1000\nmax_age_ms = 5000");
    const std::unique_ptr<Parsed> parsed = Parse(text);
    const ControllerConfig &c = parsed->core.controllers[0];
    EXPECT_EQ(c.ranges[0].pollMs, 50);
    EXPECT_EQ(c.ranges[0].maxAgeMs, 150) << "three of its own intervals";
    EXPECT_EQ(c.ranges[1].pollMs, 100);
    EXPECT_EQ(c.ranges[1].maxAgeMs, 300) << "the controller's";
    EXPECT_EQ(c.ranges[3].maxAgeMs, 5000);
    const PollPlan plan = PlanPolls(c);
    ASSERT_EQ(plan.classes.size(), 3u);
    EXPECT_EQ(plan.classes[0].Name(), "50ms");
    EXPECT_EQ(plan.classes[1].Name(), "100ms");
    EXPECT_EQ(plan.classes[2].Name(), "1s");
    // MW00040.. (80 bytes) in two blocks of its own; the 100 ms class reads
    // the input words and the marker bytes; the coils' bytes alone.
    std::vector<std::pair<uint32_t, uint32_t>> fast;
    for (size_t i : plan.classes[0].blocks) {
        fast.push_back({plan.blocks[i].offset, plan.blocks[i].bytes});
        EXPECT_EQ(plan.blocks[i].pollClass, 0);
    }
    EXPECT_EQ(fast, (std::vector<std::pair<uint32_t, uint32_t>>{{40, 64}, {104, 16}}));
    std::vector<std::pair<uint32_t, uint32_t>> slow;
    for (size_t i : plan.classes[2].blocks) {
        slow.push_back({plan.blocks[i].offset, plan.blocks[i].bytes});
    }
    EXPECT_EQ(slow, (std::vector<std::pair<uint32_t, uint32_t>>{{12, 3}})) << "never mixed with the others";
    // Wire bytes are a block's bytes plus 13: the 64-byte block costs 77 and the 16-byte one 29,
    // 106 in all. At 50 ms that is 20 rounds a second, so 2120 bytes per second.
    EXPECT_EQ(plan.classes[0].wireBytes, 77u + 29u);
    EXPECT_DOUBLE_EQ(plan.classes[0].BytesPerSecond(), 106 * 20.0);
    // Start, data, parity and stop bits of a byte.
    EXPECT_DOUBLE_EQ(LineBytesPerSecond(LineSettings{9600, 8, 0, 0}), 960);
    EXPECT_DOUBLE_EQ(LineBytesPerSecond(LineSettings{9600, 8, 0, 2}), 9600 / 11.0);
    EXPECT_DOUBLE_EQ(LineBytesPerSecond(LineSettings{19200, 7, 2, 2}), 19200 / 11.0);
}

TEST(GatePollClasses, AnAgeLimitBelowItsOwnIntervalIsRefused) {
    std::string text = kBase;
    text.replace(text.find("count = 40"), 10, "count = 40\npoll_ms = 1000\nmax_age_ms = 999");
    Parsed parsed;
    std::string error;
    EXPECT_FALSE(ParseConfig(text, "gate.toml", ParseGateLocally, &parsed, &error));
    EXPECT_EQ(error.rfind("gate.toml:16: max_age_ms of controller.holding of press1 (999) is below its poll_ms (1000)", 0),
              0u)
        << error;
    text = kBase;
    // The same Parsed is reused after the first failure; only the message's presence is checked,
    // not its prefix.
    text.replace(text.find("count = 40"), 10, "count = 40\npoll_ms = 5");
    EXPECT_FALSE(ParseConfig(text, "gate.toml", ParseGateLocally, &parsed, &error));
    EXPECT_NE(error.find("poll_ms in controller.holding of press1 must be 10 to 3600000"), std::string::npos) << error;
}

// A second holding map covers the same bytes 100..103 as the input map and is polled every 50 ms.
// Freshness is judged per byte, by the newest store of any class that covers it.
TEST(GatePollClasses, AByteTwoClassesReadIsAsFreshAsTheNewestRead) {
    std::string text = kBase;
    // The input words MW00100.. also under a holding map read every 50 ms.
    text.replace(text.find("count = 4\n"), 10, "count = 4\n\n  [[controller.holding]]\n  address = 500\n"
                                                  "  gate = \"MW00100\"\n  count = 2\n  poll_ms = 50\n");
    const std::unique_ptr<Parsed> parsed = Parse(text);
    MarkerCache cache(parsed->core.controllers[0]);
    const PollPlan &plan = cache.Plan();
    int64_t now = 1000000;
    // Sixty-four bytes of 7s cover the largest block, so one buffer serves every StoreBlock call.
    std::vector<uint8_t> data(64, 7);
    for (size_t i = 0; i < plan.blocks.size(); ++i) {
        cache.StoreBlock(i, data.data(), now);
    }
    // Later only the fast class's block over MW00100 is read again.
    now += 250;
    // The new 50 ms map is the only one with the shortest interval, so it is class 0.
    for (size_t i : plan.classes[0].blocks) {
        cache.StoreBlock(i, data.data(), now);
    }
    // The last field, 300, is the age limit held to. At now + 290, bytes 100..101 were stored 290
    // ms ago by the fast class and still pass. Byte 40 was last stored 250 + 290 = 540 ms ago and
    // fails.
    const Element slowLimit{'W', 100, -1, 300};
    uint16_t value = 0;
    EXPECT_TRUE(cache.ReadFresh(&slowLimit, 1, now + 290, &value)) << "fresh from the fast class's read";
    const Element other{'W', 40, -1, 300};
    EXPECT_FALSE(cache.ReadFresh(&other, 1, now + 290, &value)) << "read only by the slow class, 540 ms ago";
}

// Each pair is a byte offset and a count of words for a 'W' range. The other fields keep their
// defaults, so only the layout decides the blocks.
std::vector<PollBlock> Plan(const std::vector<std::pair<uint32_t, uint32_t>> &wordMaps) {
    std::vector<ServedRange> ranges;
    for (const auto &[offset, count] : wordMaps) {
        ServedRange r;
        r.area = 'W';
        r.offset = offset;
        r.count = count;
        ranges.push_back(r);
    }
    return PlanPollBlocks(ranges);
}

TEST(GatePollBlocks, CoalesceNearbyBytesIntoBlocksOfAtMost64) {
    // 32 word gates side by side: one block, 77 bytes on the line.
    std::vector<std::pair<uint32_t, uint32_t>> words;
    // Words at bytes 40, 42, …, 102 end at byte 103: 64 bytes, exactly one full block, 77 bytes on
    // the line.
    for (uint32_t i = 0; i < 32; ++i) {
        words.push_back({40 + 2 * i, 1});
    }
    const auto one = Plan(words);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].offset, 40u);
    EXPECT_EQ(one[0].bytes, 64u);
    EXPECT_EQ(WireBytes(one[0]), 77u);

    struct Case {
        std::vector<std::pair<uint32_t, uint32_t>> maps;
        std::vector<std::pair<uint32_t, uint32_t>> blocks;
    };
    // Two maps join when the gap between them is at most 13 bytes, the same as a block's line
    // overhead (77 − 64). A block never passes 64 bytes. In the fourth case byte 63 is wanted, so
    // the first block fills to 64 and the rest starts at 64. In the fifth case bytes 62..63 are
    // not wanted, so the block stops at 61.
    const Case cases[] = {
        {{{0, 64}}, {{0, 64}, {64, 64}}},         // 128 bytes: two full blocks
        {{{0, 1}, {15, 1}}, {{0, 17}}},           // a gap of 13 bytes is read through
        {{{0, 1}, {16, 1}}, {{0, 2}, {16, 2}}},   // one of 14 is not
        {{{0, 31}, {63, 2}}, {{0, 64}, {64, 3}}}, // the block runs on to 64, the rest is a new one
        {{{0, 31}, {64, 2}}, {{0, 62}, {64, 4}}}, // a full block does not read the gap
        {{{10, 2}, {10, 1}, {12, 1}}, {{10, 4}}}, // overlapping maps read once
        {{{100, 1}, {0, 1}}, {{0, 2}, {100, 2}}}, // in address order
    };
    for (const Case &c : cases) {
        std::vector<std::pair<uint32_t, uint32_t>> got;
        for (const PollBlock &b : Plan(c.maps)) {
            got.push_back({b.offset, b.bytes});
            EXPECT_LE(b.bytes, 64u);
        }
        EXPECT_EQ(got, c.blocks);
    }
}

// Each test gets its own gateway over kBase and a clock at 1000000 ms, which tests move forward to
// cross the 300 ms age limit.
class GateRequests : public ::testing::Test {
  protected:
    GateRequests() : gateway(Parse(kBase)) {}

    Decision Ask(std::vector<uint8_t> pdu, uint8_t unit = 1) const {
        return gateway.Handle(unit, pdu.data(), pdu.size(), now);
    }
    // Every block polled at `now`, marker byte n holding n.
    void PollAll() {
        for (size_t i = 0; i < gateway.Blocks(0).size(); ++i) {
            const PollBlock &b = gateway.Blocks(0)[i];
            std::vector<uint8_t> data(b.bytes);
            for (uint32_t k = 0; k < b.bytes; ++k) {
                data[k] = static_cast<uint8_t>(b.offset + k);
            }
            gateway.StoreBlock(0, i, data.data(), now);
        }
    }

    Gateway gateway;
    int64_t now = 1000000;
};

// Holding 0 is MW00040: byte 40 is the low byte and 41 the high, so 41 << 8 | 40. Registers 100..
// sit on single marker bytes, so they read 200 and 201. Input 1 is MW00102 (bytes 102..103). The
// limit is inclusive: exactly 300 ms old still reads, and 301 ms fails.
TEST_F(GateRequests, ReadsAnswerFromTheCacheWhileItIsFresh) {
    EXPECT_EQ(Ask({0x03, 0, 0, 0, 1}).exception, kTargetFailed) << "nothing polled yet";
    PollAll();
    Decision d = Ask({0x03, 0, 0, 0, 2});
    ASSERT_EQ(d.kind, Decision::kRead);
    EXPECT_EQ(d.values, (std::vector<uint16_t>{41 << 8 | 40, 43 << 8 | 42}));
    d = Ask({0x03, 0, 100, 0, 2}); // marker bytes as registers 0..255
    EXPECT_EQ(d.values, (std::vector<uint16_t>{200, 201}));
    d = Ask({0x04, 0, 1, 0, 1});
    EXPECT_EQ(d.values, (std::vector<uint16_t>{103 << 8 | 102}));
    d = Ask({0x01, 0, 3, 0, 3}); // coils 3..5: bits 7 of 12, 0 and 1 of 13 (12 = 0b1100, 13 = 0b1101)
    EXPECT_EQ(d.values, (std::vector<uint16_t>{0, 1, 0}));
    d = Ask({0x02, 0, 0, 0, 3}); // 20 = 0b10100
    EXPECT_EQ(d.values, (std::vector<uint16_t>{0, 0, 1}));
    now += 300;
    EXPECT_EQ(Ask({0x03, 0, 0, 0, 1}).kind, Decision::kRead) << "at the age limit";
    now += 1;
    EXPECT_EQ(Ask({0x03, 0, 0, 0, 1}).exception, kTargetFailed) << "past it";
}

// The holding maps cover 0..39 and 100..103, the inputs 0..1 and the coils 0..19, which decides
// each out-of-range case. Quantity caps are 125 registers and 2000 bits. Unit 9 matches no
// controller. Function codes the front does not serve, 0x80 and above, and an empty PDU all get
// the illegal-function exception.
TEST_F(GateRequests, RefusalsGetTheirExceptions) {
    PollAll();
    struct Case {
        std::vector<uint8_t> pdu;
        uint8_t unit;
        uint8_t exception;
    };
    const Case cases[] = {
        {{0x03, 0, 40, 0, 1}, 1, kIllegalAddress}, // unmapped
        {{0x03, 0, 38, 0, 3}, 1, kIllegalAddress}, // runs out of the map
        {{0x03, 0, 99, 0, 2}, 1, kIllegalAddress}, // starts before one
        {{0x04, 0, 2, 0, 1}, 1, kIllegalAddress},  // input registers have a table of their own
        {{0x01, 0, 20, 0, 1}, 1, kIllegalAddress},
        {{0x03, 0xFF, 0xFF, 0, 2}, 1, kIllegalAddress},     // past 65535
        {{0x03, 0, 0, 0, 0}, 1, kIllegalValue},             // no quantity
        {{0x03, 0, 0, 0, 126}, 1, kIllegalValue},           // too many
        {{0x01, 0, 0, 0x07, 0xD1}, 1, kIllegalValue},       // 2001 bits
        {{0x03, 0, 0}, 1, kIllegalValue},                   // cut short
        {{0x05, 0, 0, 0x12, 0x34}, 1, kIllegalValue},       // a coil is FF00 or 0000
        {{0x06, 0, 100, 0x01, 0x00}, 1, kIllegalValue},     // a marker byte holds 0..255
        {{0x10, 0, 0, 0, 2, 3, 0, 1, 0}, 1, kIllegalValue}, // byte count wrong
        {{0x10, 0, 0, 0, 2, 4, 0, 1, 0}, 1, kIllegalValue}, // data cut short
        {{0x0F, 0, 0, 0, 9, 1, 0xFF}, 1, kIllegalValue},    // 9 coils need 2 bytes
        {{0x06, 0, 0, 0, 1}, 9, kPathUnavailable},          // no such unit
        {{0x17, 0, 0, 0, 1, 0, 0, 0, 1, 2, 0, 0}, 1, kIllegalFunction},
        {{0x2B, 0x0E, 1, 0}, 1, kIllegalFunction},
        {{0x80, 0, 0, 0, 1}, 1, kIllegalFunction},
        {{0xFF}, 1, kIllegalFunction},
        {{}, 1, kIllegalFunction},
        // The PDU's own counts must agree with its length, which the
        // frame's header fixed: nothing more, nothing less.
        {{0x03, 0, 0, 0, 1, 0}, 1, kIllegalValue},
        {{0x03, 0, 0, 0, 1, 0, 0, 0, 0, 0, 6, 1, 6, 0, 5, 0xBE, 0xEF}, 1, kIllegalValue},
        {{0x01, 0, 0, 0, 1, 0xFF}, 1, kIllegalValue},
        {{0x06, 0, 0, 0, 1, 0}, 1, kIllegalValue},
        {{0x05, 0, 0, 0xFF, 0, 0}, 1, kIllegalValue},
        {{0x10, 0, 0, 0, 1, 2, 0, 1, 0}, 1, kIllegalValue},  // one byte too many
        {{0x0F, 0, 0, 0, 8, 1, 0xFF, 0}, 1, kIllegalValue},  // one byte too many
        {{0x10, 0, 0, 0, 124, 248, 0, 1}, 1, kIllegalValue}, // 124 registers announced, 2 bytes
        {{0x10, 0, 0, 0, 1}, 1, kIllegalValue},              // no byte count
    };
    for (const Case &c : cases) {
        const Decision d = Ask(c.pdu, c.unit);
        EXPECT_EQ(d.kind, Decision::kException) << testing::PrintToString(c.pdu);
        EXPECT_EQ(d.exception, c.exception) << testing::PrintToString(c.pdu);
    }
    // With one controller, units 0 and 255 reach it too.
    EXPECT_EQ(Ask({0x03, 0, 0, 0, 1}, 0).kind, Decision::kRead);
    EXPECT_EQ(Ask({0x03, 0, 0, 0, 1}, 255).kind, Decision::kRead);
}

// The refusal needs no polled data and is given for well-formed PDUs of all four write functions.
// A separate gateway is built from the edited text while the fixture's goes unused.
TEST_F(GateRequests, ReadOnlyRefusesEveryWriteWithIllegalFunction) {
    std::string text = kBase;
    text.replace(text.find("read_only = false"), 17, "read_only = true");
    const Gateway ro(Parse(text));
    const std::vector<std::vector<uint8_t>> writes = {
        {0x05, 0, 0, 0xFF, 0}, {0x06, 0, 0, 0, 1}, {0x0F, 0, 0, 0, 1, 1, 1}, {0x10, 0, 0, 0, 1, 2, 0, 1}};
    for (const auto &pdu : writes) {
        const Decision d = ro.Handle(1, pdu.data(), pdu.size(), now);
        EXPECT_EQ(d.exception, kIllegalFunction);
        EXPECT_EQ(d.kind, Decision::kException);
    }
}

// Forty registers from holding 0 cover bytes 40..119. The first 32 words (64 bytes) end at byte
// 103, so the second write starts at MW00104 with the remaining 8. In the PDU register i is sent
// as high byte i, low byte 0xA0 + i.
TEST_F(GateRequests, RegisterWritesBecomeBlockWritesOfAtMost32Words) {
    std::vector<uint8_t> pdu = {0x10, 0, 0, 0, 40, 80};
    for (int i = 0; i < 40; ++i) {
        pdu.push_back(static_cast<uint8_t>(i));
        pdu.push_back(static_cast<uint8_t>(0xA0 + i));
    }
    const Decision d = Ask(pdu);
    ASSERT_EQ(d.kind, Decision::kWrite);
    ASSERT_EQ(d.writes.size(), 2u);
    EXPECT_EQ(d.writes[0].Gate(), "MW00040");
    EXPECT_EQ(d.writes[0].Count(), 32);
    EXPECT_EQ(d.writes[1].Gate(), "MW00104");
    EXPECT_EQ(d.writes[1].Count(), 8);
    // Low byte first, as the marker word holds it.
    EXPECT_EQ(d.writes[0].bytes[0], 0xA0);
    EXPECT_EQ(d.writes[0].bytes[1], 0);
    // Registers on marker bytes: one byte each.
    const Decision b = Ask({0x10, 0, 100, 0, 3, 6, 0, 1, 0, 2, 0, 255});
    ASSERT_EQ(b.writes.size(), 1u);
    EXPECT_EQ(b.writes[0].Gate(), "MB00200");
    EXPECT_EQ(b.writes[0].bytes, (std::vector<uint8_t>{1, 2, 255}));
}

TEST_F(GateRequests, CoilWritesTakeWholeBytesAsBlocksAndSingleBitsOtherwise) {
    // Coils 0..19 are MB00012.4..MB00014.7; writing coils 2..19 covers
    // 12.6, 12.7 (bits), then 13 and 14 whole.
    std::vector<uint8_t> pdu = {0x0F, 0, 2, 0, 18, 3, 0b10101101, 0b00001111, 0b11};
    const Decision d = Ask(pdu);
    ASSERT_EQ(d.kind, Decision::kWrite);
    ASSERT_EQ(d.writes.size(), 3u);
    EXPECT_EQ(d.writes[0].Gate(), "MB00012.6");
    EXPECT_EQ(d.writes[0].bytes, (std::vector<uint8_t>{1}));
    EXPECT_EQ(d.writes[1].Gate(), "MB00012.7");
    EXPECT_EQ(d.writes[1].bytes, (std::vector<uint8_t>{0}));
    EXPECT_EQ(d.writes[2].Gate(), "MB00013");
    EXPECT_EQ(d.writes[2].bytes, (std::vector<uint8_t>{0b11101011, 0b11000011}));
    const Decision one = Ask({0x05, 0, 0, 0xFF, 0});
    ASSERT_EQ(one.writes.size(), 1u);
    EXPECT_EQ(one.writes[0].Gate(), "MB00012.4");
}

// A confirmed word write stores low byte first, so bytes 0x34, 0x12 read back as register 0x1234.
// The bit write sets 12.7, which PollAll had left 0, and coil 3 now reads 1. The clock has not
// moved, so both reads are fresh.
TEST_F(GateRequests, ConfirmedWritesGoIntoTheCache) {
    PollAll();
    gateway.StoreWrite(0, WriteOp{'W', 40, -1, {0x34, 0x12}});
    gateway.StoreWrite(0, WriteOp{'B', 12, 7, {1}});
    EXPECT_EQ(Ask({0x03, 0, 0, 0, 1}).values, (std::vector<uint16_t>{0x1234}));
    EXPECT_EQ(Ask({0x01, 0, 3, 0, 1}).values, (std::vector<uint16_t>{1}));
}

TEST(GateFraming, FramesAreCutByTheHeaderAloneAndBadHeadersCondemnTheStream) {
    struct Case {
        std::vector<uint8_t> bytes;
        Cut cut;
        size_t frameBytes; // kFrame
        const char *why;   // kBad
    };
    const Case cases[] = {
        {{0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1}, Cut::kFrame, 12, ""},
        {{0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1, 0, 2}, Cut::kFrame, 12, ""}, // the next one begins
        {{0, 1, 0, 0, 0, 2, 1, 0x2B}, Cut::kFrame, 8, ""},                  // the shortest
        {{0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0}, Cut::kNeedMore, 0, ""},
        {{0, 1, 0, 0, 0, 6, 1}, Cut::kNeedMore, 0, ""}, // a header alone
        {{0, 1, 0}, Cut::kNeedMore, 0, ""},
        {{0, 1, 0, 1}, Cut::kBad, 0, "protocol 1"}, // wrong before the header is whole
        {{0, 1, 0, 1, 0, 6, 1, 3, 0, 0, 0, 1}, Cut::kBad, 0, "protocol 1, length 6"},
        {{0, 1, 0, 0, 0, 0, 1}, Cut::kBad, 0, "length 0"},
        {{0, 1, 0, 0, 0, 1, 1}, Cut::kBad, 0, "length 1"},
        {{0, 1, 0, 0, 0, 255, 1}, Cut::kBad, 0, "length 255"},
        {{0, 1, 0, 0, 0xFF, 0xFF, 1}, Cut::kBad, 0, "length 65535"},
    };
    for (const Case &c : cases) {
        MbapFrame f;
        std::string why;
        EXPECT_EQ(CutFrame(c.bytes.data(), c.bytes.size(), &f, &why), c.cut) << testing::PrintToString(c.bytes);
        if (c.cut == Cut::kFrame) {
            EXPECT_EQ(f.frameBytes, c.frameBytes);
            EXPECT_EQ(f.transaction, 1);
            EXPECT_EQ(f.unit, 1);
            EXPECT_EQ(f.pdu, c.bytes.data() + 7);
            EXPECT_EQ(f.pduBytes, c.frameBytes - 7);
        }
        if (c.cut == Cut::kBad) {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
    }
    // Length 254 is the largest accepted: 260 bytes in all, 253 of them PDU after the unit.
    std::vector<uint8_t> longest(6 + 254, 0);
    longest[5] = 254;
    MbapFrame f;
    std::string why;
    EXPECT_EQ(CutFrame(longest.data(), longest.size(), &f, &why), Cut::kFrame);
    EXPECT_EQ(f.pduBytes, 253u);
}

// Bits are packed lowest first: 1,0,1,1,0,0,0,0 makes 0x0D, and the ninth bit makes 0x01, so the
// byte count is 2 and the length is 5. Registers go high byte first. An exception sets 0x80 in the
// function code (0x2B becomes 0xAB) and has length 3. Both calls append to out, so the two
// exceptions end up back to back.
TEST(GateFraming, AnswersCarryTheRequestsTransactionAndUnit) {
    std::vector<uint8_t> out;
    AppendReadAnswer(&out, 0x1234, 7, 0x01, {1, 0, 1, 1, 0, 0, 0, 0, 1});
    EXPECT_EQ(out, (std::vector<uint8_t>{0x12, 0x34, 0, 0, 0, 5, 7, 0x01, 2, 0x0D, 0x01}));
    out.clear();
    AppendReadAnswer(&out, 1, 1, 0x03, {0x1234, 0xFFFF});
    EXPECT_EQ(out, (std::vector<uint8_t>{0, 1, 0, 0, 0, 7, 1, 0x03, 4, 0x12, 0x34, 0xFF, 0xFF}));
    out.clear();
    AppendException(&out, 9, 2, 0x2B, kIllegalFunction);
    AppendException(&out, 10, 2, 0x85, kIllegalFunction); // a function of 0x80 and above keeps its code
    EXPECT_EQ(out, (std::vector<uint8_t>{0, 9, 0, 0, 0, 3, 2, 0xAB, 1, 0, 10, 0, 0, 0, 3, 2, 0x85, 1}));
}

// A front with one kind whose entries take the form of their gate: bits,
// bytes or words.
class EitherFormFront : public FrontConfig {
  public:
    const char *Name() const override { return "either"; }
    std::vector<std::string> Sections() const override { return {}; }
    // Its entries are written as [[controller.either]] tables, and it has no sections and no entry
    // keys of its own.
    std::vector<Kind> Kinds() const override { return {{"either", false, true}}; }
    std::vector<std::string> EntryKeys(const std::string &) const override { return {}; }
    void ReadSections(const toml::table &, Config *) override {}
    void ReadEntry(const toml::table &, const ControllerConfig &, const ServedRange &) override {}
};

TEST(GateConfig, AKindOfEitherFormTakesBitsBytesOrWordsByTheGate) {
    const std::string head = "[[controller]]\nname = \"a\"\nport = \"x\"\n";
    struct Case {
        std::string gate;
        int count;
        const char *error; // nullptr: accepted
        bool bits;
        char area;
        uint32_t lastByte;
    };
    const Case cases[] = {
        {"MW00040", 3, nullptr, false, 'W', 45},
        {"MB00200", 4, nullptr, false, 'B', 203},
        {"MB00012.6", 4, nullptr, true, 'B', 13},
        {"MW00041", 1, "gate.toml:5: gate 'MW00041' refused: word gate with an odd offset (MWnnnnn, MBnnnnn",
         false, 0, 0},
        {"MW00040.3", 1, "gate.toml:5: gate 'MW00040.3': bits are taken of marker bytes", false, 0, 0},
        {"MB99999.7", 2, "gate.toml:5: gate 'MB99999.7' with count 2 runs past the last", false, 0, 0},
    };
    for (const Case &c : cases) {
        EitherFormFront front;
        Config config;
        std::string error;
        const std::string text = head + "[[controller.either]]\ngate = \"" + c.gate +
                                 "\"\ncount = " + std::to_string(c.count) + "\n";
        const bool ok = ParseConfig(text, "gate.toml", ParseGateLocally, {&front}, &config, &error);
        if (c.error != nullptr) {
            EXPECT_FALSE(ok) << c.gate;
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
            continue;
        }
        ASSERT_TRUE(ok) << error;
        const ServedRange &r = config.controllers[0].ranges[0];
        EXPECT_EQ(r.bits, c.bits) << c.gate;
        EXPECT_EQ(r.area, c.area) << c.gate;
        EXPECT_EQ(r.LastByte(), c.lastByte) << c.gate;
        EXPECT_EQ(r.ElementGate(static_cast<uint32_t>(c.count) - 1),
                  c.bits ? "MB00013.1" : c.area == 'W' ? "MW00044" : "MB00203");
    }
}

// AddStoreListener returns an id for RemoveStoreListener. Both StoreBlock and StoreWrite call
// every listener still registered. The first listener hears two stores before it is removed, and
// the second hears all three.
TEST(GateCache, StoreListenersHearEveryStoreUntilRemoved) {
    const std::unique_ptr<Parsed> parsed = Parse(kBase);
    MarkerCache cache(parsed->core.controllers[0]);
    int first = 0;
    int second = 0;
    const int a = cache.AddStoreListener([&first] { ++first; });
    cache.AddStoreListener([&second] { ++second; });
    std::vector<uint8_t> data(cache.Blocks()[0].bytes, 7);
    cache.StoreBlock(0, data.data(), 1000);
    cache.StoreWrite(WriteOp{'W', 40, -1, {1, 2}});
    EXPECT_EQ(first, 2);
    cache.RemoveStoreListener(a);
    cache.StoreBlock(0, data.data(), 1100);
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 3);
}

// Bounds are inclusive: 0.001 and 0.005 both count in bucket 0, and 0.0051 moves to bucket 1. The
// sum 0.001 + 0.005 + 0.0051 + 0.3 + 10 + 11 is 21.3111. Each TxKind keeps its own histogram, so
// the bit write lands in its own bucket 2 and block writes stay empty.
TEST(GateLineStats, TransactionDurationsFallIntoTheirBuckets) {
    LineStats stats;
    // On a bound counts in that bucket; above the highest, in the last.
    for (double seconds : {0.001, 0.005, 0.0051, 0.3, 10.0, 11.0}) {
        stats.Duration(TxKind::kBlockRead, seconds);
    }
    stats.Duration(TxKind::kBitWrite, 0.02);
    const LineSnapshot s = stats.Snapshot();
    const DurationHistogram &reads = s.durations[static_cast<int>(TxKind::kBlockRead)];
    EXPECT_EQ(reads.count, 6u);
    EXPECT_NEAR(reads.sumSeconds, 21.3111, 1e-9);
    std::vector<uint64_t> expected(kDurationBuckets, 0);
    expected[0] = 2;                    // <= 0.005
    expected[1] = 1;                    // <= 0.01
    expected[6] = 1;                    // <= 0.5
    expected[10] = 1;                   // <= 10
    expected[kDurationBuckets - 1] = 1; // above 10
    EXPECT_EQ(std::vector<uint64_t>(reads.buckets, reads.buckets + kDurationBuckets), expected);
    EXPECT_EQ(s.durations[static_cast<int>(TxKind::kBitWrite)].buckets[2], 1u) << "<= 0.025";
    EXPECT_EQ(s.durations[static_cast<int>(TxKind::kBlockWrite)].count, 0u);
}

} // namespace
} // namespace hg
