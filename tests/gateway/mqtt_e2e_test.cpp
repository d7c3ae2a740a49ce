// huxgate's MQTT front end to end: the program with the built driver,
// simulated controllers on pseudo-terminals in this process, mosquitto
// brokers of the tests' own on free loopback ports, and MQTT clients on
// libmosquitto. The tests of GateMqttTiming depend on how fast things
// happen and carry the label timing.
#include <gtest/gtest.h>

#include <chrono>
#include <modbus/modbus.h>
#include <string>
#include <thread>
#include <vector>

#include "hostapp/huxgate/core/stats.h"
#include "hostapp/huxgate/mqtt/mqtt_payload.h"
#include "tests/gateway/mqtt_fixture.h"

namespace {

using namespace mqtttest;
using gatetest::kMarker;
using gatetest::Sim;

// Prefix of every topic the gateway publishes, also written into Config's topic key. The tests
// that need a second gateway find and replace this literal text in the generated TOML.
const std::string kTopic = "huxgate/hall2";
// Topics for controller press1 are the prefix, the controller name, then a gate or published name,
// as in huxgate/hall2/press1/MW00040.
const std::string kPress = kTopic + "/press1/";

// One controller: words MW00040..MW00054 writable, MW00056..MW00058 not,
// bits MB00012.0..3 writable, the byte MB00200 as "speed", writable.
std::string Config(int port, const std::string &pty, const std::string &mqtt = "",
                   const std::string &controller = "", const std::string &top = "") {
    // The optional strings are spliced into fixed places: top goes before [mqtt] (a [modbus]
    // section or a top-level key), mqtt goes inside [mqtt], and controller goes inside
    // [[controller]] just before the publish tables. That is why top and controller must end in a
    // newline. The test that changes the poll rate searches for the literal "poll_ms = 100", so
    // that text must stay as written.
    return top + "[mqtt]\nbroker = \"127.0.0.1:" + std::to_string(port) + "\"\ntopic = \"" + kTopic +
           "\"\nclient_id = \"huxgate-hall2\"\nreconnect_min_ms = 100\nreconnect_max_ms = 400\n" + mqtt +
           "\n[[controller]]\nname = \"press1\"\nport = \"" + pty +
           "\"\ntimeout = 5\npoll_ms = 100\nmax_age_ms = 1000\nretry_ms = 200\n" + controller +
           "[[controller.publish]]\ngate = \"MW00040\"\ncount = 8\nwritable = true\n"
           "[[controller.publish]]\ngate = \"MW00056\"\ncount = 2\n"
           "[[controller.publish]]\ngate = \"MB00012.0\"\ncount = 4\nwritable = true\n"
           "[[controller.publish]]\ngate = \"MB00200\"\nname = \"speed\"\nwritable = true\n";
}

// A stale or otherwise non-good message fails even when its v matches, so waits that use this
// helper only accept fresh reads.
bool ValueIs(const Message &m, long v) {
    return Field(m.payload, "v") == v && Has(m.payload, "\"q\":\"good\"");
}

class GateMqtt : public ::testing::Test {
  protected:
    // Runs once per suite and caches the result in found_. GateMqttTiming inherits this, so it
    // makes the same check.
    static void SetUpTestSuite() {
        found_ = access(kMosquitto, X_OK) == 0 && access("/usr/bin/mosquitto_sub", X_OK) == 0;
    }
    void SetUp() override {
        // A missing broker fails each test instead of skipping it. After the check, each test gets
        // its own freshly started broker.
        ASSERT_TRUE(found_) << "mosquitto is missing: apt-get install mosquitto mosquitto-clients "
                               "(scripts/test installs them)";
        ASSERT_TRUE(broker.Start()) << broker.Log();
    }
    // On failure, reports the gateway's exit code and log.
    void StartGate(const std::string &toml) {
        ASSERT_TRUE(gate.Start(toml)) << "exit " << gate.exitCode << "\n" << gate.Log();
    }
    // A client subscribed to everything under the gateway's topic.
    std::unique_ptr<Client> Watch(int protocol = 5) {
        // Protocol 5 is MQTT 5 and 4 is MQTT 3.1.1 (see the 3.1.1 case below). The checks are
        // non-fatal, so the client is returned even if connecting or subscribing failed.
        auto c = std::make_unique<Client>(broker.port, protocol);
        EXPECT_TRUE(c->Connected());
        EXPECT_TRUE(c->Subscribe(kTopic + "/#"));
        return c;
    }
    // Shared by every test of both suites, since the subclass has no storage of its own.
    static inline bool found_ = false;
    Broker broker;
    Sim sim;
    Gate gate;
};

// Adds nothing to GateMqtt; only the suite name differs, which lets the speed-dependent tests be
// selected apart.
class GateMqttTiming : public GateMqtt {};

TEST_F(GateMqtt, RetainedStatusesAndEveryValueAsTheControllerHoldsIt) {
    // Each word is poked low byte first: 0x34,0x12 is expected back as 0x1234, and 0xFF,0xFF as
    // 65535, so words are read unsigned.
    sim.sim.Poke(kMarker + 40, {0x34, 0x12, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0xFF, 0xFF, 9, 0, 10, 0});
    // 0x05 sets bits 0 and 2 of MB00012, matching the expected 1,0,1,0 for .0 through .3.
    sim.sim.Poke(kMarker + 12, {0x05});
    sim.sim.Poke(kMarker + 200, {200});
    StartGate(Config(broker.port, sim.sim.DriverName()));
    const auto watch = Watch();
    // MW00056 and MW00058 are not writable but are still published, so they appear here too.
    const std::vector<std::pair<std::string, long>> expected = {
        {"MW00040", 0x1234}, {"MW00042", 2},   {"MW00044", 3},     {"MW00046", 4},   {"MW00048", 5},
        {"MW00050", 6},      {"MW00052", 7},   {"MW00054", 65535}, {"MW00056", 9},   {"MW00058", 10},
        {"MB00012.0", 1},    {"MB00012.1", 0}, {"MB00012.2", 1},   {"MB00012.3", 0}, {"speed", 200}};
    for (const auto &[level, v] : expected) {
        Message m;
        EXPECT_TRUE(watch->WaitFor(
            kPress + level, [v = v](const Message &x) { return ValueIs(x, v); }, 5000, &m))
            << level << "\n"
            << gate.Log();
        // Only the opening of the ts field is checked, not the time it holds.
        EXPECT_TRUE(Has(m.payload, "\"ts\":\"20")) << m.payload;
    }
    // A subscriber that comes later finds the statuses retained.
    ASSERT_TRUE(watch->WaitFor(kPress + "status", [](const Message &m) { return Has(m.payload, "online"); }));
    Client late(broker.port);
    ASSERT_TRUE(late.Subscribe(kTopic + "/#"));
    Message status;
    ASSERT_TRUE(late.WaitFor(
        kTopic + "/status", [](const Message &) { return true; }, 5000, &status));
    // The retain flag shows the broker stored the status, since late subscribed after it was sent.
    EXPECT_TRUE(status.retain);
    EXPECT_TRUE(Has(status.payload, "{\"online\":true,\"version\":\"")) << status.payload;
    EXPECT_TRUE(Has(status.payload, "\"started\":\"20")) << status.payload;
    ASSERT_TRUE(late.WaitFor(
        kPress + "status", [](const Message &) { return true; }, 5000, &status));
    EXPECT_TRUE(status.retain);
    EXPECT_TRUE(Has(status.payload, "\"state\":\"online\",\"since\":\"20")) << status.payload;
    EXPECT_TRUE(Has(status.payload, "\"marker_area\":\"1000h..1FFFh\",\"last_error\":null"))
        << status.payload;

    // A change the controller makes arrives; the clean stop says offline.
    sim.sim.Poke(kMarker + 42, {0xE7, 0x03});
    // 0xE7,0x03 is 0x03E7, which is 999.
    EXPECT_TRUE(watch->WaitFor(kPress + "MW00042", [](const Message &m) { return ValueIs(m, 999); }));
    // An exit code of 0 after SIGTERM means a clean stop, which publishes the explicit offline
    // status checked next.
    EXPECT_EQ(gate.Kill(SIGTERM), 0);
    EXPECT_TRUE(watch->WaitFor(kTopic + "/status",
                               [](const Message &m) { return m.payload == "{\"online\":false}"; }));
    EXPECT_TRUE(
        Has(gate.Log(), "mqtt: disconnected from broker 127.0.0.1:" + std::to_string(broker.port) + ": "))
        << gate.Log();
    EXPECT_TRUE(Has(gate.Log(), " messages published, 0 queued changes dropped\n")) << gate.Log();
    // There is no [modbus] section and no holding map, so the "serving " log line must be absent.
    // The Modbus test below waits for that same line.
    EXPECT_FALSE(Has(gate.Log(), "serving ")) << "no Modbus map, no Modbus server";
}

TEST_F(GateMqttTiming, AChangeArrivesWithinTwoPollsAndAnUnchangedValueWaitsForItsHeartbeat) {
    // A 3 s heartbeat is long enough to observe a quiet gap before the unchanged MW00044 is
    // republished.
    std::string toml = Config(broker.port, sim.sim.DriverName(), "heartbeat_s = 3\n");
    // 13 is the length of "poll_ms = 100". If Config no longer contains that text, find returns
    // npos and replace throws.
    toml.replace(toml.find("poll_ms = 100"), 13, "poll_ms = 200");
    StartGate(toml);
    const auto first = Watch();
    // The first watcher confirms values are already out, so the second one can only receive
    // MW00044 as a retained copy.
    ASSERT_TRUE(first->WaitFor(kPress + "MW00044", [](const Message &m) { return ValueIs(m, 0); }));
    // Subscribed after the values were published: it has them retained.
    const auto watch = Watch();
    ASSERT_TRUE(
        watch->WaitFor(kPress + "MW00044", [](const Message &m) { return m.retain && ValueIs(m, 0); }));
    // The heartbeat window is measured from when the retained value was seen, not from the
    // gateway's start.
    const auto seen = Clock::now();
    for (int i = 1; i <= 5; ++i) {
        const auto t0 = Clock::now();
        sim.sim.Poke(kMarker + 42, {static_cast<uint8_t>(i), 0});
        ASSERT_TRUE(watch->WaitFor(
            kPress + "MW00042", [i](const Message &m) { return ValueIs(m, i); }, 2000));
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        // With a 200 ms poll, a poke made just after a poll is read at the next one. The bound of
        // two polls, 400 ms, leaves room for publishing and delivery.
        EXPECT_LE(ms, 2 * 200) << "change " << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    // MW00044 did not change: nothing until its heartbeat, then the same value.
    std::this_thread::sleep_until(seen + std::chrono::milliseconds(1500));
    const auto heard = watch->On(kPress + "MW00044");
    EXPECT_EQ(heard.size(), 1u) << "the retained value alone so far: " << heard.back().payload << " "
                                << heard.back().retain << "\n"
                                << gate.Log();
    // The heartbeat republish comes live, not retained, and carries the same value 0.
    EXPECT_TRUE(watch->WaitFor(
        kPress + "MW00044", [](const Message &m) { return !m.retain && ValueIs(m, 0); }, 4000));
}

TEST_F(GateMqtt, WritesLandTheirResultsArriveAndBadOnesAreRefusedWithTheReason) {
    // 0xA0 has bits 5 and 7 set. After the write of bit 1 it must read 0xA2, which shows the other
    // bits were left alone.
    sim.sim.Poke(kMarker + 12, {0xA0});
    // The read-only word is given a non-zero value so that the check at the end proves the refused
    // write changed nothing.
    sim.sim.Poke(kMarker + 56, {0x11, 0x11});
    StartGate(Config(broker.port, sim.sim.DriverName()));
    const auto watch = Watch();
    // Receives the MQTT 5 responses sent to the response topic below.
    ASSERT_TRUE(watch->Subscribe("reply/#"));
    // speed is the last published gate in Config, so seeing it means the first round of values is
    // out.
    ASSERT_TRUE(watch->WaitFor(kPress + "speed", [](const Message &m) { return ValueIs(m, 0); }));

    // 4660 is 0x1234, so it must land low byte first as 0x34,0x12.
    watch->Publish(kPress + "MW00042/set", "4660");
    EXPECT_TRUE(watch->WaitFor(kPress + "MW00042/set/result",
                               [](const Message &m) { return m.payload == "{\"ok\":true}"; }));
    EXPECT_EQ(sim.sim.Peek(kMarker + 42, 2), (ps4sim::Bytes{0x34, 0x12}));
    EXPECT_TRUE(watch->WaitFor(kPress + "MW00042", [](const Message &m) { return ValueIs(m, 4660); }));

    // MQTT 5: the result goes to the response topic with the correlation data.
    watch->Publish(kPress + "MB00012.1/set", "1", false, "reply/one", "c-17");
    Message reply;
    ASSERT_TRUE(watch->WaitFor(
        "reply/one", [](const Message &) { return true; }, 5000, &reply));
    EXPECT_EQ(reply.payload, "{\"ok\":true}");
    EXPECT_EQ(reply.correlation, "c-17");
    EXPECT_EQ(sim.sim.Peek(kMarker + 12, 1), (ps4sim::Bytes{0xA2})) << "bit 1 set, the others as they were";
    // A /set also accepts a JSON object holding v.
    watch->Publish(kPress + "speed/set", "{\"v\": 200}");
    EXPECT_TRUE(watch->WaitFor(kPress + "speed/set/result",
                               [](const Message &m) { return m.payload == "{\"ok\":true}"; }));
    EXPECT_EQ(sim.sim.Peek(kMarker + 200, 1), (ps4sim::Bytes{200}));
    // When a response topic is given, the result goes only there and nothing appears on
    // /set/result.
    EXPECT_TRUE(watch->On(kPress + "MB00012.1/set/result").empty()) << "the response topic instead";

    // Refusals: the reason comes back, nothing is written.
    struct Case {
        // A level starting with ../ is taken relative to kTopic instead of press1, to address
        // other controllers or malformed paths.
        std::string level; // under press1/, or a topic of its own from the prefix on
        std::string payload;
        const char *why;
        bool retain = false;
    };
    // why is inserted into a JSON string, so quotes inside the reason appear escaped. The first
    // case expects {"ok":false,"error":"a /set takes a whole number or {\"v\": number}"}.
    const Case cases[] = {
        {"MW00044/set", "abc", "a /set takes a whole number or {\\\"v\\\": number}"},
        {"MW00044/set", "", "empty payload; a /set takes a whole number or {\\\"v\\\": number}"},
        {"MW00044/set", "70000", "out of range (above 65535)"},
        {"MW00044/set", "-1", "out of range (below 0)"},
        {"MW00044/set", "2.5", "not a whole number"},
        {"MW00044/set", std::string(100000, '7'), "payload of 100000 bytes; at most 256"},
        {"speed/set", "256", "out of range for a byte (0..255)"},
        {"MB00012.2/set", "2", "out of range for a bit (0 or 1)"},
        {"MW00056/set", "1", "not writable"},
        {"MW00099/set", "1", "no such controller and published gate"},
        {"../nosuch/MW00040/set", "1", "no such controller and published gate"},
        {"../press1/set", "1", "a /set goes to huxgate/hall2/<controller>/<gate or name>/set"},
        {"MW00044/set", "5", "a retained message is never obeyed", true},
    };
    for (const Case &c : cases) {
        std::string topic = kPress + c.level;
        // rfind with position 0 is a starts-with test.
        if (c.level.rfind("../", 0) == 0) {
            topic = kTopic + "/" + c.level.substr(3);
        }
        // Several cases share MW00044/set/result, so old results are dropped first; otherwise
        // WaitFor could match an earlier case's reply.
        watch->Clear();
        watch->Publish(topic, c.payload, c.retain);
        Message m;
        EXPECT_TRUE(watch->WaitFor(
            topic + "/result", [](const Message &) { return true; }, 5000, &m))
            << topic << "\n"
            << gate.Log();
        EXPECT_EQ(m.payload, "{\"ok\":false,\"error\":\"" + std::string(c.why) + "\"}") << topic;
    }
    // An empty retained payload deletes the stored message, so no later subscriber receives the
    // refused set.
    watch->Publish(kPress + "MW00044/set", "", true); // the retained message removed
    // All four areas still hold their earlier values, so no refused write reached the controller.
    EXPECT_EQ(sim.sim.Peek(kMarker + 44, 2), (ps4sim::Bytes{0, 0}));
    EXPECT_EQ(sim.sim.Peek(kMarker + 56, 2), (ps4sim::Bytes{0x11, 0x11}));
    EXPECT_EQ(sim.sim.Peek(kMarker + 12, 1), (ps4sim::Bytes{0xA2}));
    EXPECT_EQ(sim.sim.Peek(kMarker + 200, 1), (ps4sim::Bytes{200}));
    EXPECT_TRUE(Has(gate.Log(), "mqtt: write refused on " + kPress + "MW00056/set: not writable"))
        << gate.Log();

    // A /set whose result topic would be too long for MQTT: no result, and
    // the connection stays.
    watch->Publish(kPress + std::string(65500, 'x') + "/set", "1");
    // The front goes on.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The oversized topic must neither crash the gateway nor drop its broker connection, which
    // would log "lost (".
    ASSERT_TRUE(gate.Running());
    EXPECT_FALSE(Has(gate.Log(), "lost (")) << gate.Log();
    // A normal write afterwards still works end to end.
    watch->Publish(kPress + "MW00044/set", "17");
    EXPECT_TRUE(watch->WaitFor(kPress + "MW00044", [](const Message &m) { return ValueIs(m, 17); }));
}

TEST_F(GateMqtt, ARetainedSetWaitingOnTheBrokerIsNeverObeyedAndReadOnlyRefusesEveryWrite) {
    struct Case {
        const char *protocol;
        bool readOnly;
    };
    // The three cases share one broker and one sim, so each case undoes its own retained message
    // and writes before the next starts.
    for (const Case &c : {Case{"5", false}, Case{"3.1.1", false}, Case{"5", true}}) {
        SCOPED_TRACE(std::string(c.protocol) + (c.readOnly ? ", read only" : ""));
        sim.sim.Poke(kMarker + 40, {0, 0, 0, 0});
        // Selects MQTT 5 or 3.1.1 (protocol level 4) from the case's first character.
        const auto watch = Watch(c.protocol[0] == '5' ? 5 : 4);
        // The retained set is stored on the broker before this case's gateway exists, so it is
        // waiting when the gateway subscribes.
        watch->Publish(kPress + "MW00040/set", "77", true);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Gate g;
        // Here protocol goes inside [mqtt] and read_only is passed as top, placing it before
        // [mqtt] as a top-level key.
        ASSERT_TRUE(g.Start(Config(broker.port, sim.sim.DriverName(),
                                   "protocol = \"" + std::string(c.protocol) + "\"\n", "",
                                   c.readOnly ? "read_only = true\n" : "")))
            << g.Log();
        // Reading MW00040 as 0 shows the gateway is up and the retained 77 was not applied.
        ASSERT_TRUE(watch->WaitFor(kPress + "MW00040", [](const Message &m) { return ValueIs(m, 0); }));
        watch->Publish(kPress + "MW00042/set", "5");
        Message m;
        ASSERT_TRUE(watch->WaitFor(
            kPress + "MW00042/set/result", [](const Message &) { return true; }, 5000, &m));
        EXPECT_EQ(m.payload,
                  c.readOnly ? "{\"ok\":false,\"error\":\"the gateway is read only\"}" : "{\"ok\":true}");
        // Four bytes cover MW00040 and MW00042: zeros, then 5,0 unless the gateway is read only.
        EXPECT_EQ(sim.sim.Peek(kMarker + 40, 4),
                  (ps4sim::Bytes{0, 0, static_cast<uint8_t>(c.readOnly ? 0 : 5), 0}))
            << "the retained 77 never written";
        if (std::string(c.protocol) == "3.1.1") {
            // Under 3.1.1 the broker hands the retained message over at the
            // subscription, flagged as retained: refused.
            EXPECT_TRUE(watch->WaitFor(kPress + "MW00040/set/result", [](const Message &x) {
                return Has(x.payload, "a retained message is never obeyed");
            }));
        }
        // Clears the retained set so the next case starts without it.
        watch->Publish(kPress + "MW00040/set", "", true);
        EXPECT_EQ(g.Kill(SIGTERM), 0);
        // Undoes the write of 5 so the next case again expects MW00042 as 0.
        sim.sim.Poke(kMarker + 42, {0, 0});
    }
}

TEST_F(GateMqtt, KillNineLeavesTheLastWill) {
    StartGate(Config(broker.port, sim.sim.DriverName()));
    const auto watch = Watch();
    ASSERT_TRUE(watch->WaitFor(kTopic + "/status",
                               [](const Message &m) { return Has(m.payload, "\"online\":true"); }));
    // SIGKILL gives the gateway no chance to publish anything, so the offline status that follows
    // can only come from the broker.
    gate.Kill(SIGKILL);
    EXPECT_TRUE(watch->WaitFor(kTopic + "/status",
                               [](const Message &m) { return m.payload == "{\"online\":false}"; }));
    Client late(broker.port);
    ASSERT_TRUE(late.Subscribe(kTopic + "/status"));
    // The offline status must also be kept retained for clients that come later.
    EXPECT_TRUE(late.WaitFor(kTopic + "/status", [](const Message &m) {
        return m.retain && m.payload == "{\"online\":false}";
    })) << "retained";
}

TEST_F(GateMqtt, ALostLineTurnsTheControllerLostAndItsValuesStaleThenOnlineAndFresh) {
    sim.sim.Poke(kMarker + 40, {9, 0});
    StartGate(Config(broker.port, sim.sim.DriverName()));
    const auto watch = Watch();
    ASSERT_TRUE(watch->WaitFor(kPress + "MW00040", [](const Message &m) { return ValueIs(m, 9); }));
    // The timestamps are compared as strings, which orders them correctly because both sides use
    // the same IsoTime format.
    const std::string faultAt = hg::mqtt::IsoTime(hg::WallMs());
    std::string error;
    // The fault stays in place until ClearFaults below, long enough for the controller to be
    // reported lost.
    ASSERT_TRUE(sim.sim.AddFault("drop*1000000", &error)) << error;
    EXPECT_TRUE(watch->WaitFor(
        kPress + "status", [](const Message &m) { return Has(m.payload, "\"state\":\"lost\""); }, 10000))
        << gate.Log();
    Message stale;
    ASSERT_TRUE(watch->WaitFor(
        kPress + "MW00040", [](const Message &m) { return Has(m.payload, "\"q\":\"stale\""); }, 10000,
        &stale));
    // A stale message still carries the last value read, 9.
    EXPECT_EQ(Field(stale.payload, "v"), 9);
    const auto ts = stale.payload.find("\"ts\":\"");
    // The ts value starts 6 characters after its key ("ts":" is 6 characters) and is 24 characters
    // long. It must be no later than the fault.
    EXPECT_LE(stale.payload.substr(ts + 6, 24), faultAt) << "the time of the last good read";
    // Drops the lost-period messages so the waits below only match new ones.
    watch->Clear();
    sim.sim.ClearFaults();
    EXPECT_TRUE(watch->WaitFor(
        kPress + "status", [](const Message &m) { return Has(m.payload, "\"state\":\"online\""); }, 10000));
    Message fresh;
    ASSERT_TRUE(watch->WaitFor(
        kPress + "MW00040", [](const Message &m) { return ValueIs(m, 9); }, 10000, &fresh));
    // The fresh read must be timestamped after the fault began.
    EXPECT_GT(fresh.payload.substr(fresh.payload.find("\"ts\":\"") + 6, 24), faultAt);
}

TEST_F(GateMqttTiming, ChangesDuringABrokerOutageArriveAfterItInOrderMarkedHist) {
    struct Case {
        size_t queueMax;
        std::vector<long> hist; // what arrives marked hist
        const char *log;
    };
    // Five changes are made during the outage. Unbounded, all five arrive; with queue_max 3,
    // changes 1 and 2 are dropped and 3, 4, 5 remain.
    const Case cases[] = {
        {100000, {1, 2, 3, 4, 5}, "5 queued changes to send\n"},
        {3, {3, 4, 5}, "3 queued changes to send, 2 oldest dropped (queue_max 3)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("queue_max " + std::to_string(c.queueMax));
        // Persistence keeps the subscriber's session and its queued messages across Stop and
        // Start.
        Broker persistent("persistence true\n");
        ASSERT_TRUE(persistent.Start());
        sim.sim.Poke(kMarker + 40, {0, 0});
        // A subscriber whose session the broker keeps across its restart.
        // (MQTT 3.1.1: a session without clean start lasts; under 5 it
        // would end with the connection, its expiry being 0.)
        auto watch = std::make_unique<Client>(persistent.port, 4, "watcher");
        ASSERT_TRUE(watch->Subscribe(kPress + "MW00040"));
        Gate g;
        ASSERT_TRUE(g.Start(Config(persistent.port, sim.sim.DriverName(),
                                   "queue_max = " + std::to_string(c.queueMax) + "\n")))
            << g.Log();
        ASSERT_TRUE(watch->WaitFor(kPress + "MW00040", [](const Message &m) { return ValueIs(m, 0); }));
        persistent.Stop();
        // Waits until the gateway itself has noticed the outage before the changes begin, so every
        // change falls inside the outage.
        ASSERT_TRUE(g.WaitLog("lost (", 5000)) << g.Log();
        for (uint8_t v = 1; v <= 5; ++v) {
            sim.sim.Poke(kMarker + 40, {v, 0});
            // 350 ms spans more than three polls of 100 ms, so each value is read and queued as a
            // separate change.
            std::this_thread::sleep_for(std::chrono::milliseconds(350));
        }
        if (c.queueMax == 3) {
            EXPECT_TRUE(
                Has(g.Log(),
                    "mqtt: queue full (queue_max 3): dropping the oldest changes while the broker is away"))
                << g.Log();
        }
        // Drops pre-outage messages, leaving only what arrives after the restart.
        watch->Clear();
        ASSERT_TRUE(persistent.Start());
        // The log reports how many queued changes are sent and how many were dropped.
        EXPECT_TRUE(g.WaitLog(c.log, 10000)) << g.Log();
        // The live publish of 5 has no hist mark and comes after the queue has been replayed.
        ASSERT_TRUE(watch->WaitFor(
            kPress + "MW00040", [](const Message &m) { return ValueIs(m, 5) && !Has(m.payload, "hist"); },
            10000))
            << g.Log();
        std::vector<long> hist;
        bool afterLive = false;
        std::string seen;
        for (const Message &m : watch->On(kPress + "MW00040")) {
            seen += m.payload + (m.retain ? " retained\n" : "\n");
        }
        SCOPED_TRACE(seen);
        // Every hist message must come before the first live non-zero value, and none may be
        // retained.
        for (const Message &m : watch->On(kPress + "MW00040")) {
            if (Has(m.payload, "\"hist\":true")) {
                EXPECT_FALSE(afterLive) << "every hist before the republished value";
                EXPECT_FALSE(m.retain);
                hist.push_back(Field(m.payload, "v"));
            } else if (!m.retain && Field(m.payload, "v") != 0) {
                afterLive = true; // (0, from before the outage, may come again: QoS 1 is at least once)
            }
        }
        // Expects the kept changes in the order they were made.
        EXPECT_EQ(hist, c.hist) << g.Log() << persistent.Log();
        EXPECT_EQ(g.Kill(SIGTERM), 0);
    }
}

TEST_F(GateMqtt, SeveralGatewaysPublishToOneBrokerAndOneSubscriberSeesThemAll) {
    // A second simulated controller, for the second gateway.
    Sim second;
    sim.sim.Poke(kMarker + 40, {1, 0});
    second.sim.Poke(kMarker + 40, {2, 0});
    StartGate(Config(broker.port, sim.sim.DriverName()));
    Gate other;
    std::string toml = Config(broker.port, second.sim.DriverName());
    // Both replacements are 13 characters. The client id must differ as well, because a broker
    // drops an existing connection when another client connects with the same id.
    toml.replace(toml.find("huxgate/hall2"), 13, "huxgate/hall3");
    toml.replace(toml.find("huxgate-hall2"), 13, "huxgate-hall3");
    ASSERT_TRUE(other.Start(toml)) << other.Log();
    Client all(broker.port);
    // + matches exactly one level, so this subscription covers both halls.
    ASSERT_TRUE(all.Subscribe("huxgate/+/press1/MW00040"));
    EXPECT_TRUE(all.WaitFor("huxgate/hall2/press1/MW00040", [](const Message &m) { return ValueIs(m, 1); }));
    EXPECT_TRUE(all.WaitFor("huxgate/hall3/press1/MW00040", [](const Message &m) { return ValueIs(m, 2); }));
    second.sim.Poke(kMarker + 40, {3, 0});
    EXPECT_TRUE(all.WaitFor("huxgate/hall3/press1/MW00040", [](const Message &m) { return ValueIs(m, 3); }));
}

TEST_F(GateMqtt, ASiteBrokerBridgedToACentralOneCarriesValuesOutAndWritesIn) {
    // `broker` is the central one; the site broker bridges to it.
    Broker site("connection central\naddress 127.0.0.1:" + std::to_string(broker.port) +
                "\ncleansession true\ntopic huxgate/# out 1\ntopic huxgate/+/+/+/set in 1\n");
    ASSERT_TRUE(site.Start()) << site.Log();
    sim.sim.Poke(kMarker + 40, {0x2A, 0});
    // The central watcher subscribes before the gateway starts, so nothing it needs can be missed.
    const auto central = Watch();
    // The gateway knows only the site broker; everything the central side sees passes through the
    // bridge.
    StartGate(Config(site.port, sim.sim.DriverName()));
    EXPECT_TRUE(central->WaitFor(
        kPress + "MW00040", [](const Message &m) { return ValueIs(m, 42); }, 10000))
        << site.Log();
    EXPECT_TRUE(central->WaitFor(kTopic + "/status",
                                 [](const Message &m) { return Has(m.payload, "\"online\":true"); }));
    // The set travels in over the bridge, and its result travels back out.
    central->Publish(kPress + "MW00042/set", "7");
    EXPECT_TRUE(central->WaitFor(kPress + "MW00042/set/result",
                                 [](const Message &m) { return m.payload == "{\"ok\":true}"; }));
    EXPECT_EQ(sim.sim.Peek(kMarker + 42, 2), (ps4sim::Bytes{7, 0}));
}

TEST_F(GateMqtt, TheModbusFrontServesBesideItWhenAControllerHasModbusMaps) {
    sim.sim.Poke(kMarker + 40, {0x21, 0});
    // unit 3 and a holding map put MW00040 at register 0. The [modbus] section goes before [mqtt]
    // with port 0, and the actual port is read from the log.
    StartGate(Config(broker.port, sim.sim.DriverName(), "",
                     "unit = 3\n[[controller.holding]]\naddress = 0\ngate = \"MW00040\"\n",
                     "[modbus]\nlisten = \"127.0.0.1:0\"\n"));
    ASSERT_TRUE(gate.WaitLog("serving 1 controller on 127.0.0.1:", 5000)) << gate.Log();
    const std::string log = gate.Log();
    const int port = std::atoi(log.c_str() + log.find("serving 1 controller on 127.0.0.1:") + 34);
    const auto watch = Watch();
    EXPECT_TRUE(watch->WaitFor(kPress + "MW00040", [](const Message &m) { return ValueIs(m, 0x21); }));
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
    // Must match the unit = 3 in the controller's config.
    modbus_set_slave(ctx, 3);
    ASSERT_EQ(modbus_connect(ctx), 0);
    uint16_t reg = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    // Retries for up to 5 s, until one register is read and it holds 0x21.
    while (Clock::now() < deadline && (modbus_read_registers(ctx, 0, 1, &reg) != 1 || reg != 0x21)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(reg, 0x21);
    // A Modbus write shows on MQTT.
    EXPECT_EQ(modbus_write_register(ctx, 0, 0x4321), 1);
    EXPECT_TRUE(watch->WaitFor(kPress + "MW00040", [](const Message &m) { return ValueIs(m, 0x4321); }));
    // Closes the connection before freeing the context.
    modbus_close(ctx);
    modbus_free(ctx);
}

} // namespace
