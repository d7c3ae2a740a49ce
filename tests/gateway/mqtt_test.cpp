// The MQTT front without a broker: its part of the configuration beside the
// Modbus front's, the /set payload parser, the JSON it publishes, and the
// outbox that keeps changes while the broker is away.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostapp/huxgate/core/config.h"
#include "hostapp/huxgate/modbus/modbus_config.h"
#include "hostapp/huxgate/modbus/modbus_front.h"
#include "hostapp/huxgate/mqtt/mqtt_config.h"
#include "hostapp/huxgate/mqtt/mqtt_front.h"
#include "hostapp/huxgate/mqtt/mqtt_outbox.h"
#include "hostapp/huxgate/mqtt/mqtt_payload.h"

namespace hg::mqtt {
namespace {

const char kBase[] = R"([mqtt]
broker = "127.0.0.1:1883"
topic = "huxgate/hall2"
client_id = "huxgate-hall2"

[[controller]]
name = "press1"
port = "ttyUSB0"

  [[controller.publish]]
  gate = "MW00040"
  count = 4
  deadband = 2
  writable = true

  [[controller.publish]]
  gate = "MB00012.6"
  count = 4

  [[controller.publish]]
  gate = "MB00200"
  name = "speed"
)";

// The file as huxgate reads it, with both fronts.
struct Parsed {
    // Holds the controllers and their ranges; the MQTT entries point into `controllers[i].ranges`
    // by index.
    Config core;
    modbus::Settings modbus;
    Settings mqtt;
    bool ok = false;
    std::string error;
};

// Each front gets its own config reader writing into the matching field of `p`, and both go to
// ParseConfig together, so the one file is read as huxgate would read it.
Parsed Parse(const std::string &text) {
    Parsed p;
    modbus::ModbusConfig modbusFront(&p.modbus);
    MqttConfig mqttFront(&p.mqtt);
    p.ok = ParseConfig(text, "gate.toml", ParseGateLocally, {&modbusFront, &mqttFront}, &p.core, &p.error);
    return p;
}

// Only the first match is replaced. When `from` is absent, the test fails and the text comes back
// unchanged, so an edit that did not apply is reported rather than tested as plain kBase.
std::string Replace(std::string text, const std::string &from, const std::string &to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// qos, heartbeatS, queueMax and protocol are not in kBase, so these checks pin their defaults.
TEST(MqttConfig, ReadsTheSectionAndThePublishEntriesOfEitherForm) {
    const Parsed p = Parse(kBase);
    ASSERT_TRUE(p.ok) << p.error;
    const Settings &s = p.mqtt;
    EXPECT_TRUE(s.present);
    EXPECT_EQ(s.host, "127.0.0.1");
    EXPECT_EQ(s.port, 1883);
    EXPECT_EQ(s.topic, "huxgate/hall2");
    EXPECT_EQ(s.qos, 1);
    EXPECT_EQ(s.heartbeatS, 60);
    EXPECT_EQ(s.queueMax, 100000u);
    EXPECT_EQ(s.protocol, 5);
    ASSERT_EQ(s.controllers.size(), 1u);
    const auto &entries = s.controllers[0].entries;
    ASSERT_EQ(entries.size(), 3u);
    const auto &ranges = p.core.controllers[0].ranges;
    EXPECT_FALSE(ranges[entries[0].range].bits);
    EXPECT_EQ(ranges[entries[0].range].area, 'W');
    EXPECT_EQ(entries[0].deadband, 2u);
    EXPECT_TRUE(entries[0].writable);
    EXPECT_TRUE(ranges[entries[1].range].bits);
    // Four bits from bit 6 of byte 12 are 12.6, 12.7, 13.0 and 13.1, so the last byte is 13.
    EXPECT_EQ(ranges[entries[1].range].LastByte(), 13u) << "MB00012.6 to MB00013.1";
    EXPECT_EQ(entries[2].name, "speed");
    EXPECT_EQ(ranges[entries[2].range].name, "speed") << "the name as the other fronts see it";
    EXPECT_FALSE(p.modbus.Serves()) << "no Modbus map";

    // Without topic and client_id, the topic is derived as "huxgate/<rest>" and the client id as
    // "huxgate-<rest>". substr(8) skips the 8 characters of "huxgate/". "3.1.1" is stored as
    // protocol level 4.
    const Parsed d = Parse(Replace(Replace(kBase, "topic = \"huxgate/hall2\"\n", ""),
                                   "client_id = \"huxgate-hall2\"\n", "protocol = \"3.1.1\"\n"));
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.mqtt.topic.rfind("huxgate/", 0), 0u);
    EXPECT_GT(d.mqtt.topic.size(), 8u);
    EXPECT_EQ(d.mqtt.clientId, "huxgate-" + d.mqtt.topic.substr(8));
    EXPECT_EQ(d.mqtt.protocol, 4);
}

TEST(MqttConfig, RefusesWhatWouldCollideOrCannotWorkWithTheLine) {
    struct Case {
        std::string from, to; // a replacement in kBase
        const char *expected;
    };
    const Case cases[] = {
        {"name = \"press1\"", "name = \"press/1\"",
         "gate.toml:6: controller name 'press/1' holds '/', '+' or '#'"},
        {"name = \"press1\"", "name = \"status\"",
         "gate.toml:6: controller name 'status' is one of the names"},
        {"name = \"press1\"", "name = \"a+b\"", "gate.toml:6: controller name 'a+b' holds"},
        {"name = \"speed\"", "name = \"cmd\"",
         "gate.toml:22: publish name 'cmd' of press1 is one of the names"},
        {"name = \"speed\"", "name = \"s#\"", "gate.toml:22: publish name 's#' of press1 holds"},
        {"name = \"speed\"", "name = \"MW00042\"",
         "gate.toml:20: MW00042 of press1 is published twice (also by line 10)"},
        {"gate = \"MB00200\"\n  name = \"speed\"", "gate = \"MW00044\"",
         "gate.toml:20: MW00044 of press1 is published twice"},
        {"count = 4\n  deadband", "count = 4\n  name = \"x\"\n  deadband",
         "gate.toml:13: controller.publish of press1: name is for an entry of count 1"},
        {"topic = \"huxgate/hall2\"", "topic = \"huxgate/#\"",
         "gate.toml:3: topic 'huxgate/#' must not hold the wildcards"},
        {"topic = \"huxgate/hall2\"", "topic = \"huxgate/\"",
         "gate.toml:3: topic 'huxgate/' must not have an empty level"},
        {"topic = \"huxgate/hall2\"", "topic = \"$SYS/x\"",
         "gate.toml:3: topic '$SYS/x' must not start with $"},
        {"broker = \"127.0.0.1:1883\"", "broker = \"127.0.0.1\"",
         "gate.toml:2: broker must be \"HOST:PORT\""},
        {"broker = \"127.0.0.1:1883\"", "broker = \"127.0.0.1:0\"",
         "gate.toml:2: broker '127.0.0.1:0': port 0"},
        {"broker = \"127.0.0.1:1883\"", "password = \"secret\"",
         "gate.toml:2: a password does not go in this file"},
        {"broker = \"127.0.0.1:1883\"", "qos = 2", "gate.toml:2: qos in [mqtt] must be 0 to 1"},
        {"broker = \"127.0.0.1:1883\"", "protocol = \"3.1\"",
         "gate.toml:2: protocol must be \"5\" or \"3.1.1\""},
        {"broker = \"127.0.0.1:1883\"", "tls = true", "gate.toml:2: tls = true needs ca_file"},
        {"broker = \"127.0.0.1:1883\"", "password_file = \"/x\"",
         "gate.toml:2: password_file without username"},
        {"broker = \"127.0.0.1:1883\"", "queue = 5", "gate.toml:2: unknown key 'queue' in [mqtt]"},
        {"deadband = 2", "deadband = 70000",
         "gate.toml:13: deadband in controller.publish of press1 must be 0 to 65535"},
        {"gate = \"MB00012.6\"", "gate = \"MW00012.6\"",
         "gate.toml:17: gate 'MW00012.6': bits are taken of marker bytes"},
        {"[mqtt]\nbroker = \"127.0.0.1:1883\"\ntopic = \"huxgate/hall2\"\nclient_id = \"huxgate-hall2\"\n",
         "", "gate.toml:6: [[controller.publish]] of press1 needs an [mqtt] section"},
    };
    for (const Case &c : cases) {
        const Parsed p = Parse(Replace(kBase, c.from, c.to));
        EXPECT_FALSE(p.ok) << c.to;
        // rfind(..., 0) == 0 is a prefix test, so `expected` may stop short of the full message.
        EXPECT_EQ(p.error.rfind(c.expected, 0), 0u) << p.error;
    }
}

// Both controllers in publishOnly end up as unit 1. Per the cases, that clashes only when both
// have a Modbus map, and a bare [modbus] section without maps does not make the Modbus front
// wanted.
TEST(MqttConfig, UnitIdsMatterOnlyAmongControllersWithModbusMapsAndTheModbusFrontRunsOnlyForThem) {
    const std::string publishOnly = "[[controller]]\nname = \"a\"\nport = \"x\"\n"
                                    "[[controller.publish]]\ngate = \"MW00040\"\n"
                                    "[[controller]]\nname = \"b\"\nport = \"y\"\n"
                                    "[[controller.publish]]\ngate = \"MW00040\"\n";
    const std::string withMaps = "[[controller]]\nname = \"c\"\nport = \"z\"\n"
                                 "[[controller.holding]]\naddress = 0\ngate = \"MW00040\"\n"
                                 "[[controller.publish]]\ngate = \"MW00040\"\n";
    struct Case {
        std::string text;
        bool ok;
        bool modbus; // the Modbus front is wanted
    };
    const Case cases[] = {
        {"[mqtt]\n" + publishOnly, true, false},           // unit 1 twice, no Modbus map: fine
        {"[mqtt]\n" + publishOnly + withMaps, true, true}, // one controller serves Modbus as unit 1
        {"[mqtt]\n[modbus]\nmax_clients = 2\n" + publishOnly, true, false}, // a section alone serves nothing
        {"[mqtt]\n" + withMaps + Replace(withMaps, "\"c\"", "\"d\""), false,
         false}, // unit 1 twice, both maps
    };
    for (const Case &c : cases) {
        const Parsed p = Parse(c.text);
        EXPECT_EQ(p.ok, c.ok) << c.text << p.error;
        if (!c.ok) {
            EXPECT_NE(p.error.find("unit 1 is used twice"), std::string::npos) << p.error;
            continue;
        }
        // The first parse only checks acceptance. Wanted needs the fronts' own configuration
        // readers, so the text is parsed a second time through them.
        modbus::ModbusFront modbusFront;
        MqttFront mqttFront;
        Config config;
        std::string error;
        ASSERT_TRUE(ParseConfig(c.text, "gate.toml", ParseGateLocally,
                                {&modbusFront.Configuration(), &mqttFront.Configuration()}, &config, &error))
            << error;
        EXPECT_EQ(modbusFront.Wanted(config), c.modbus) << c.text;
        EXPECT_TRUE(mqttFront.Wanted(config));
    }
}

// Accepted forms, by the cases: a bare number, surrounding whitespace, a fraction or exponent that
// lands on a whole number ("1.5e1" is 15), and a single "v" member of an object. "5e-1" is 0.5, so
// it is refused, and so are leading zeros and a payload over 256 bytes.
TEST(MqttPayload, SetPayloadsAreWholeNumbersAloneOrAsV) {
    struct Case {
        std::string payload;
        int value;            // -1: refused
        const char *why = ""; // the start of the reason
    };
    const Case cases[] = {
        {"4660", 4660},
        {" 17\r\n", 17},
        {"0", 0},
        {"-0", 0},
        {"65535", 65535},
        {"1e3", 1000},
        {"2.0", 2},
        {"1.5e1", 15},
        {"1000e-3", 1},
        {"{\"v\":4660}", 4660},
        {"{ \"v\" : 7 }", 7},
        {"", -1, "empty payload"},
        {"abc", -1, "a /set takes a whole number"},
        {"0x10", -1, "a /set takes a whole number"},
        {"007", -1, "a number must not have leading zeros"},
        {"1.5", -1, "not a whole number"},
        {"5e-1", -1, "not a whole number"},
        {"-1", -1, "out of range (below 0)"},
        {"65536", -1, "out of range (above 65535)"},
        {"99999999999999999999999999999999999", -1, "out of range"},
        {"1e999", -1, "out of range"},
        {"true", -1, "a /set takes"},
        {"1 2", -1, "a /set takes"},
        {"{\"v\":\"1\"}", -1, "a /set takes"},
        {"{\"w\":1}", -1, "a /set takes"},
        {"{\"v\":1,\"v\":2}", -1, "a /set takes"},
        {"{\"v\":1", -1, "a /set takes"},
        {"1.", -1, "a /set takes"},
        {"1e", -1, "a /set takes"},
        {std::string(300, '1'), -1, "payload of 300 bytes; at most 256"},
        {std::string("1\0", 2), -1, "a /set takes"},
    };
    for (const Case &c : cases) {
        // Seeded with a value no case parses to, so a refused payload can be shown to leave
        // `value` untouched.
        uint32_t value = 12345;
        std::string why;
        const bool ok = ParseSetValue(c.payload.data(), c.payload.size(), &value, &why);
        if (c.value >= 0) {
            EXPECT_TRUE(ok) << c.payload << ": " << why;
            EXPECT_EQ(value, static_cast<uint32_t>(c.value)) << c.payload;
        } else {
            EXPECT_FALSE(ok) << c.payload;
            EXPECT_EQ(why.rfind(c.why, 0), 0u) << c.payload << ": " << why;
            EXPECT_EQ(value, 12345u) << "nothing given back";
        }
    }
}

// IsoTime takes milliseconds since the epoch and keeps them as three decimals, e.g. 1772366405123
// ends in ".123Z". `hist` is written only when true.
TEST(MqttPayload, PublishedJsonHasIsoTimesAndEscapedText) {
    EXPECT_EQ(IsoTime(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(IsoTime(1772366405123), "2026-03-01T12:00:05.123Z");
    EXPECT_EQ(ValuePayload(4660, "good", 1772366405123, false),
              "{\"v\":4660,\"q\":\"good\",\"ts\":\"2026-03-01T12:00:05.123Z\"}");
    EXPECT_EQ(ValuePayload(1, "stale", 0, true),
              "{\"v\":1,\"q\":\"stale\",\"ts\":\"1970-01-01T00:00:00.000Z\",\"hist\":true}");
    EXPECT_EQ(ResultPayload(true, ""), "{\"ok\":true}");
    EXPECT_EQ(ResultPayload(false, "out of range"), "{\"ok\":false,\"error\":\"out of range\"}");
    EXPECT_EQ(JsonString("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\u000a\\u0001\"");
    EXPECT_EQ(JsonString("gr\xC3\xBC\xC3\x9F"), "\"gr\xC3\xBC\xC3\x9F\"") << "UTF-8 kept";
    EXPECT_EQ(JsonString("x\xFF\xC3"), "\"x\\ufffd\\ufffd\"") << "broken UTF-8 replaced";
    EXPECT_EQ(JsonString("\xED\xA0\x80"), "\"\\ufffd\\ufffd\\ufffd\"") << "a surrogate is no UTF-8";
    EXPECT_EQ(JsonString("\xF6\xA9\xA9"), "\"\\ufffd\\ufffd\\ufffd\"") << "no lead byte above F4";
}

// Only the value is set; every other field keeps its default, with `change` not touched.
ValueMessage Change(uint16_t value) {
    ValueMessage m;
    m.value = value;
    return m;
}

// Empties the box in Front order. Change never sets `hist`, so every queued message is expected to
// come out marked by the outbox itself.
std::vector<int> Drain(Outbox &box) {
    std::vector<int> values;
    while (!box.Empty()) {
        values.push_back(box.Front().value);
        EXPECT_TRUE(box.Front().hist) << box.Front().value;
        box.Pop();
    }
    return values;
}

// Trace with a bound of 4: pushing 5 and 6 evicts 1 and 2 and returns false, leaving 3, 4, 5, 6.
// mids 10, 11 and 12 carry 3, 4 and 5. Confirming 11 retires 4, and a second or unknown mid
// confirms nothing. Pushing 7 leaves 6, 7 queued with mids 10, 12 and 13 in flight. Requeue puts
// back 3 and 5 ahead of the queue but drops the heartbeat, whose `change` is false.
TEST(MqttOutbox, TheOldestGoBeyondTheBoundAndUnconfirmedChangesComeBackInOrder) {
    Outbox box(4);
    for (uint16_t v = 1; v <= 6; ++v) {
        EXPECT_EQ(box.Push(Change(v)), v <= 4) << v;
    }
    EXPECT_EQ(box.Dropped(), 2u);
    // Three sent; 4 confirmed; a republished value unconfirmed too.
    for (int mid = 10; mid < 13; ++mid) {
        box.Sent(mid, box.Front());
        box.Pop();
    }
    ValueMessage heartbeat = Change(99);
    heartbeat.change = false;
    box.Sent(13, heartbeat);
    EXPECT_TRUE(box.Confirmed(11));
    EXPECT_FALSE(box.Confirmed(11));
    EXPECT_FALSE(box.Confirmed(77));
    box.Push(Change(7));
    EXPECT_EQ(box.InFlight(), 3u);
    EXPECT_EQ(box.Requeue(), 2u) << "3 and 5 go back; the heartbeat is forgotten";
    EXPECT_EQ(box.InFlight(), 0u);
    EXPECT_EQ(Drain(box), (std::vector<int>{3, 5, 6, 7}));

    // Bound 2: requeuing 1 and 2 ahead of 3 makes three entries, so the oldest, 1, is dropped and
    // counted.
    Outbox small(2);
    small.Sent(1, Change(1));
    small.Sent(2, Change(2));
    small.Push(Change(3));
    small.Requeue();
    EXPECT_EQ(Drain(small), (std::vector<int>{2, 3})) << "beyond the bound the oldest go, requeued or not";
    EXPECT_EQ(small.Dropped(), 1u);

    // With a bound of 0, every push is dropped at once and counted.
    Outbox none(0);
    EXPECT_FALSE(none.Push(Change(1)));
    EXPECT_TRUE(none.Empty());
    EXPECT_EQ(none.Dropped(), 1u);
}

} // namespace
} // namespace hg::mqtt
