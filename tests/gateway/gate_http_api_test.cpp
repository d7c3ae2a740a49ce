// The HTTP front's request logic without sockets or driver: the target,
// query and body parsers, the token check, and the REST decisions against
// the core's caches, with the status codes in the order of their checks.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hostapp/huxgate/core/cache.h"
#include "hostapp/huxgate/core/config.h"
#include "hostapp/huxgate/core/stats.h"
#include "hostapp/huxgate/http/http_api.h"
#include "hostapp/huxgate/http/http_config.h"
#include "hostapp/huxgate/modbus/modbus_config.h"

namespace hg::http {
namespace {

using json = nlohmann::json;

// Another front's entries as the core's configuration carries them: a kind
// of either form whose entries may be named and made writable.
class NamedEntries : public FrontConfig {
  public:
    // The front's name; ParseConfig gets this object beside the Modbus and HTTP configurations,
    // which is how kFile's [[controller.publish]] entries are recognised at all.
    const char *Name() const override { return "named"; }
    std::vector<std::string> Sections() const override { return {}; }
    // One entry kind, "publish", which kFile uses three times under press1.
    std::vector<Kind> Kinds() const override { return {{"publish", false, true}}; }
    // The keys a publish entry may carry here; kFile's entries use both of them next to gate.
    std::vector<std::string> EntryKeys(const std::string &) const override { return {"name", "writable"}; }
    // Neither the top-level sections nor the entries are stored by this front, so only
    // DescribeEntry leaves a mark on the parsed configuration.
    void ReadSections(const toml::table &, Config *) override {}
    void ReadEntry(const toml::table &, const ControllerConfig &, const ServedRange &) override {}
    // Puts name and writable on the served range: "speed" becomes readable by name and writable,
    // "temperature" keeps writable false by default, and the third entry, with neither key, only
    // adds the publish kind to MW00040.
    void DescribeEntry(const toml::table &t, ServedRange *range) const override {
        range->name = toml_read::String(t, "name", "", "publish", range->line);
        range->writable = toml_read::Boolean(t, "writable", false, "publish");
    }
};

// press1 serves holding MW00040..47 (4 words), holding MB00200..201, input MW00080, coils
// MB00012.6..MB00013.1 and three publish entries; "oven 2" (a space, to exercise %20) serves the
// single word MW00000 and is never polled in these tests.
const char kFile[] = R"(
[[controller]]
name = "press1"
port = "x"
poll_ms = 100
max_age_ms = 500
  [[controller.holding]]
  address = 0
  gate = "MW00040"
  count = 4
  [[controller.holding]]
  address = 100
  gate = "MB00200"
  count = 2
  [[controller.input]]
  address = 0
  gate = "MW00080"
  count = 1
  [[controller.coils]]
  address = 0
  gate = "MB00012.6"
  count = 4
  [[controller.publish]]
  gate = "MW00090"
  name = "speed"
  writable = true
  [[controller.publish]]
  gate = "MW00092"
  name = "temperature"
  [[controller.publish]]
  gate = "MW00040"

[[controller]]
name = "oven 2"
unit = 2
port = "y"
  [[controller.holding]]
  address = 0
  gate = "MW00000"
)";

// The token Api compares bearer tokens against; Ask sends it unless told otherwise.
constexpr char kToken[] = "correct horse";
// The steady-clock time in ms handed to Handle, on the same scale as StoreBlock's time: with
// max_age_ms = 500, data stored at kNow - 100 is good and at kNow - 600 is stale.
constexpr int64_t kNow = 1000000;
// The wall-clock time in ms the answers' "ts" fields are built from.
constexpr int64_t kWall = 1797000000123; // 2026-12-12T...Z

// Parses kFile, builds one MarkerCache and one LineStats per controller and an Api over them; the
// tests drive Api::Handle directly, with no sockets and no driver.
class HttpApi : public ::testing::Test {
  protected:
    // `top` goes before kFile so that top-level keys such as read_only are not swallowed by a
    // table header.
    explicit HttpApi(const std::string &top = "") {
        modbus::Settings modbus;
        modbus::ModbusConfig modbusConfig(&modbus);
        NamedEntries named;
        HttpSettings http;
        HttpConfig httpConfig(&http);
        std::string error;
        // ParseConfig gets the Modbus, named and HTTP front configurations, so every kind of entry
        // in kFile is read; a parse failure shows its error text.
        EXPECT_TRUE(ParseConfig(top + kFile, "gate.toml", ParseGateLocally, {&modbusConfig, &named, &httpConfig},
                                &config, &error))
            << error;
        // The Api gets plain pointers; the unique_ptrs in caches_ and stats_ own the objects and
        // outlive it, and index i stands for controller i in config order.
        std::vector<const MarkerCache *> caches;
        std::vector<const LineStats *> stats;
        for (const ControllerConfig &c : config.controllers) {
            caches_.push_back(std::make_unique<MarkerCache>(c));
            stats_.push_back(std::make_unique<LineStats>());
            caches.push_back(caches_.back().get());
            stats.push_back(stats_.back().get());
        }
        // Version "1.0" is what the status answer reports; the last argument is a wall time one
        // minute before kWall.
        api = std::make_unique<Api>(config, caches, stats, kToken, "1.0", kWall - 60000);
    }

    // Every block of controller 0 read at `at`, marker byte n holding n.
    void PollAll(int64_t at) {
        // Blocks are the cache's poll blocks for controller 0; each one is filled as if read from
        // the controller.
        const std::vector<PollBlock> &blocks = caches_[0]->Blocks();
        for (size_t i = 0; i < blocks.size(); ++i) {
            std::vector<uint8_t> data(blocks[i].bytes);
            for (uint32_t k = 0; k < blocks[i].bytes; ++k) {
                // Byte k of a block holds the low 8 bits of its marker offset, so the
                // little-endian word MW00040 reads 41 << 8 | 40 and MB00201 reads 201.
                data[k] = static_cast<uint8_t>(blocks[i].offset + k);
            }
            caches_[0]->StoreBlock(i, data.data(), at);
        }
    }

    // Authorization defaults to a good bearer header; tests pass "" to send none.
    Decision Ask(const std::string &method, const std::string &target, const std::string &body = "",
                 const std::string &authorization = std::string("Bearer ") + kToken) const {
        return api->Handle(ApiRequest{method, target, authorization, body}, kNow, kWall);
    }

    Config config;
    std::vector<std::unique_ptr<MarkerCache>> caches_;
    std::vector<std::unique_ptr<LineStats>> stats_;
    std::unique_ptr<Api> api;
};

// Same file with read_only = true at the top level.
class HttpApiReadOnly : public HttpApi {
  protected:
    HttpApiReadOnly() : HttpApi("read_only = true\n") {}
};

TEST(HttpParsing, TargetsSplitIntoDecodedSegments) {
    struct Case {
        const char *target;
        bool ok;
        std::vector<std::string> segments;
        const char *query;
    };
    // Escapes are decoded per segment and a trailing slash is dropped; rejected are a missing
    // leading slash, an empty target or segment, a truncated or non-hex escape, an escape decoding
    // to NUL or newline, nine segments and a lone "%".
    const Case cases[] = {
        {"/", true, {}, ""},
        {"/api/v1/status", true, {"api", "v1", "status"}, ""},
        {"/api/v1/status/", true, {"api", "v1", "status"}, ""},
        {"/api/v1/controllers/oven%202/gates/MW00000?fresh=1", true,
         {"api", "v1", "controllers", "oven 2", "gates", "MW00000"}, "fresh=1"},
        {"/a%2Fb", true, {"a/b"}, ""}, // an escaped slash stays inside its segment
        {"api/v1", false, {}, ""},
        {"", false, {}, ""},
        {"//api", false, {}, ""},
        {"/a%2", false, {}, ""},
        {"/a%zz", false, {}, ""},
        {"/a%00b", false, {}, ""},
        {"/a%0ab", false, {}, ""},
        {"/1/2/3/4/5/6/7/8/9", false, {}, ""},
        {"/a/%", false, {}, ""},
    };
    for (const Case &c : cases) {
        std::vector<std::string> segments;
        std::string query;
        std::string why;
        EXPECT_EQ(SplitTarget(c.target, &segments, &query, &why), c.ok) << c.target << ": " << why;
        if (c.ok) {
            EXPECT_EQ(segments, c.segments) << c.target;
            EXPECT_EQ(query, c.query) << c.target;
        }
    }
    std::vector<std::string> segments;
    std::string query;
    std::string why;
    // A single overlong segment is refused too, even though the target has only one.
    EXPECT_FALSE(SplitTarget("/" + std::string(65, 'a'), &segments, &query, &why)) << "a segment of 65 bytes";
}

TEST(HttpParsing, QueriesAndBodies) {
    struct Query {
        const char *text;
        bool ok;
        bool fresh;
    };
    // Only "fresh" with 0 or 1 is accepted and a trailing "&" is tolerated; another key or a bare
    // "fresh" fails, and fresh stays false for every failing case.
    for (const Query &q : {Query{"", true, false}, Query{"fresh=1", true, true}, Query{"fresh=0", true, false},
                           Query{"fresh=1&", true, true}, Query{"fresh=yes", false, false},
                           Query{"other=1", false, false}, Query{"fresh", false, false}}) {
        bool fresh = false;
        std::string why;
        EXPECT_EQ(ParseQuery(q.text, &fresh, &why), q.ok) << q.text;
        EXPECT_EQ(fresh, q.fresh) << q.text;
    }
    struct Body {
        const char *text;
        bool ok;
        uint32_t value;
    };
    // The body must be an object with the single key "v" holding an integer 0..65535; whitespace
    // is allowed, while floats, strings, extra keys, arrays, bare numbers, truncated JSON, an
    // empty body and a number past 64 bits are refused.
    for (const Body &b : {Body{R"({"v":4660})", true, 4660}, Body{R"( {"v" : 0} )", true, 0},
                          Body{R"({"v":65535})", true, 65535}, Body{R"({"v":65536})", false, 0},
                          Body{R"({"v":-1})", false, 0}, Body{R"({"v":1.5})", false, 0},
                          Body{R"({"v":"7"})", false, 0}, Body{R"({"v":7,"w":1})", false, 0},
                          Body{R"({"value":7})", false, 0}, Body{R"([7])", false, 0}, Body{R"(7)", false, 0},
                          Body{R"({"v":7)", false, 0}, Body{"", false, 0},
                          Body{R"({"v":99999999999999999999999})", false, 0}}) {
        uint32_t value = 0;
        std::string why;
        EXPECT_EQ(ParseValueBody(b.text, &value, &why), b.ok) << b.text << ": " << why;
        if (b.ok) {
            EXPECT_EQ(value, b.value) << b.text;
        }
    }
}

TEST(HttpParsing, TokensAndTimes) {
    std::string token;
    // The scheme is matched without regard to case and surrounding spaces are trimmed; another
    // scheme or an empty token is refused.
    EXPECT_TRUE(BearerToken("Bearer abc", &token));
    EXPECT_EQ(token, "abc");
    EXPECT_TRUE(BearerToken("bearer   abc  ", &token));
    EXPECT_EQ(token, "abc");
    EXPECT_FALSE(BearerToken("Basic abc", &token));
    EXPECT_FALSE(BearerToken("Bearer ", &token));
    EXPECT_FALSE(BearerToken("", &token));
    // A token matches only at equal length and equal bytes, and an empty token matches nothing.
    EXPECT_TRUE(SameToken("abc", "abc"));
    EXPECT_FALSE(SameToken("abd", "abc"));
    EXPECT_FALSE(SameToken("ab", "abc"));
    EXPECT_FALSE(SameToken("abcd", "abc"));
    EXPECT_FALSE(SameToken("", "")) << "no token configured: nothing matches";
    // IsoTime renders ms since the epoch in UTC with milliseconds, always 24 characters.
    EXPECT_EQ(IsoTime(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(IsoTime(1797141188288), "2026-12-13T05:53:08.288Z");
}

// Reads need no token (the loop passes an empty authorization) and answer 503 until the element
// has been polled once.
TEST_F(HttpApi, GatesReadFromTheCacheByTextOrName) {
    EXPECT_EQ(Ask("GET", "/api/v1/controllers/press1/gates/MW00040").status, 503) << "never read";
    PollAll(kNow - 100);
    struct Case {
        const char *gate;
        int value;
    };
    // Byte 12 holds 12 = 0b00001100, so bits 12.6 and 12.7 are 0; byte 13 holds 13 = 0b00001101,
    // so 13.0 is 1 and 13.1 is 0. Gate text is case-insensitive, and a name resolves through its
    // publish entry.
    const Case cases[] = {
        {"MW00040", 41 << 8 | 40}, {"mw00042", 43 << 8 | 42}, {"MB00201", 201}, {"MB00012.6", 0},
        {"MB00012.7", 0},          {"MB00013.0", 1},          {"MB00013.1", 0}, {"speed", 91 << 8 | 90},
        {"temperature", 93 << 8 | 92}, {"MW00080", 81 << 8 | 80},
    };
    for (const Case &c : cases) {
        const Decision d = Ask("GET", std::string("/api/v1/controllers/press1/gates/") + c.gate, "", "");
        ASSERT_EQ(d.status, 200) << c.gate << " " << d.body;
        const json body = json::parse(d.body);
        EXPECT_EQ(body["v"], c.value) << c.gate;
        EXPECT_EQ(body["q"], "good") << c.gate;
        // "ts" has the 24 characters of an IsoTime string.
        EXPECT_EQ(body["ts"].get<std::string>().size(), 24u) << c.gate;
    }
    EXPECT_EQ(Ask("GET", "/api/v1/controllers/press1/gates/MW00040").body.substr(0, 5), "{\"v\":")
        << "v first, as in the MQTT payloads";
    // Older than max_age_ms: 200, stale, with the old time.
    PollAll(kNow - 600);
    // Age 600 ms exceeds max_age_ms = 500: still 200 and the value, but q becomes "stale".
    const json stale = json::parse(Ask("GET", "/api/v1/controllers/press1/gates/MW00040").body);
    EXPECT_EQ(stale["q"], "stale");
}

TEST_F(HttpApi, WritesAreCheckedInOrder) {
    const std::string gate = "/api/v1/controllers/press1/gates/";
    struct Case {
        const char *what;
        std::string target;
        const char *body;
        std::string authorization;
        int status;
    };
    const std::string good = std::string("Bearer ") + kToken;
    // Each case fails exactly one check; the expected statuses give the check order: token,
    // controller, served gate, gate syntax, JSON body, value range, then writability. The missing
    // token wins even on nonsense, and 70000 on an input register is a range error before a 403.
    const Case cases[] = {
        {"no token", gate + "MW00040", R"({"v":1})", "", 401},
        {"a wrong token", gate + "MW00040", R"({"v":1})", "Bearer correct horsf", 401},
        {"a wrong scheme", gate + "MW00040", R"({"v":1})", std::string("Basic ") + kToken, 401},
        {"no token before anything else", "/api/v1/controllers/nobody/gates/XX", "nonsense", "", 401},
        {"an unknown controller", "/api/v1/controllers/nobody/gates/MW00040", R"({"v":1})", good, 404},
        {"a gate not served", gate + "MW00050", R"({"v":1})", good, 404},
        {"a gate that does not parse", gate + "MW00041", R"({"v":1})", good, 400},
        {"not a gate", gate + "XY", R"({"v":1})", good, 400},
        {"malformed JSON", gate + "MW00040", R"({"v":)", good, 400},
        {"a byte out of range", gate + "MB00200", R"({"v":256})", good, 400},
        {"a bit out of range", gate + "MB00012.6", R"({"v":2})", good, 400},
        {"out of range before not writable", gate + "MW00080", R"({"v":70000})", good, 400},
        {"an input register", gate + "MW00080", R"({"v":1})", good, 403},
        {"a publish entry not writable", gate + "temperature", R"({"v":1})", good, 403},
        {"a path below a gate", gate + "MW00040/x", R"({"v":1})", good, 404},
    };
    for (const Case &c : cases) {
        const Decision d = Ask("PUT", c.target, c.body, c.authorization);
        EXPECT_EQ(d.status, c.status) << c.what << ": " << d.body;
        EXPECT_EQ(d.kind, Decision::kAnswer) << c.what;
        EXPECT_TRUE(json::parse(d.body).contains("error")) << c.what << ": " << d.body;
    }
    // Writable: a holding word, a holding byte, a coil, a named publish entry.
    struct Write {
        const char *gate;
        uint32_t value;
        char area;
        uint32_t offset;
        int bit;
        std::vector<uint8_t> bytes;
    };
    // A write decision names the area, byte offset, bit (-1 for whole bytes) and little-endian
    // bytes: 0x1234 becomes {0x34, 0x12}, the coil MB00013.0 is bit 0 of byte 13, and "speed"
    // resolves to word 90.
    for (const Write &w : {Write{"MW00042", 0x1234, 'W', 42, -1, {0x34, 0x12}}, Write{"MB00201", 255, 'B', 201, -1, {255}},
                           Write{"MB00013.0", 1, 'B', 13, 0, {1}}, Write{"speed", 7, 'W', 90, -1, {7, 0}}}) {
        const Decision d = Ask("PUT", gate + w.gate, "{\"v\":" + std::to_string(w.value) + "}");
        ASSERT_EQ(d.kind, Decision::kWrite) << w.gate << ": " << d.body;
        ASSERT_EQ(d.writes.size(), 1u) << w.gate;
        EXPECT_EQ(d.writes[0].area, w.area) << w.gate;
        EXPECT_EQ(d.writes[0].offset, w.offset) << w.gate;
        EXPECT_EQ(d.writes[0].bit, w.bit) << w.gate;
        EXPECT_EQ(d.writes[0].bytes, w.bytes) << w.gate;
        // Finish turns a confirmed write into 200 and echoes the written value.
        const Decision done = api->Finish(d, WriteOutcome::kConfirmed, {}, kWall);
        EXPECT_EQ(done.status, 200);
        EXPECT_EQ(json::parse(done.body)["v"], w.value);
    }
    // The same decision is finished with each failing outcome: failed and expired give 504,
    // refused 502, stopped 503.
    const Decision d = Ask("PUT", gate + "MW00042", R"({"v":1})");
    EXPECT_EQ(api->Finish(d, WriteOutcome::kFailed, {}, kWall).status, 504);
    EXPECT_EQ(api->Finish(d, WriteOutcome::kExpired, {}, kWall).status, 504);
    EXPECT_EQ(api->Finish(d, WriteOutcome::kRefused, {}, kWall).status, 502);
    EXPECT_EQ(api->Finish(d, WriteOutcome::kStopped, {}, kWall).status, 503);
}

// With read_only every write is refused with 403, even to entries otherwise writable, and the
// status marks the gates unwritable.
TEST_F(HttpApiReadOnly, EveryWriteIsForbidden) {
    for (const char *gate : {"MW00040", "MB00013.0", "speed"}) {
        const Decision d = Ask("PUT", std::string("/api/v1/controllers/press1/gates/") + gate, R"({"v":1})");
        EXPECT_EQ(d.status, 403) << gate;
    }
    EXPECT_FALSE(json::parse(api->StatusJson(kNow, kWall))["controllers"][0]["gates"][0]["writable"]);
}

TEST_F(HttpApi, FreshReadsNeedTheTokenAndReadTheElementsBytes) {
    const std::string gate = "/api/v1/controllers/press1/gates/";
    // A fresh read costs line time, so it needs the token (401 without it); fresh=2 fails the
    // query parser with 400.
    EXPECT_EQ(Ask("GET", gate + "MW00042?fresh=1", "", "").status, 401);
    EXPECT_EQ(Ask("GET", gate + "MW00042?fresh=2").status, 400);
    // A fresh read becomes a kRead over the element's own bytes: MW00042 is 2 bytes at offset 42,
    // and Finish decodes {0x34, 0x12} as 0x1234.
    Decision d = Ask("GET", gate + "MW00042?fresh=1");
    ASSERT_EQ(d.kind, Decision::kRead);
    EXPECT_EQ(d.readOffset, 42u);
    EXPECT_EQ(d.readBytes, 2u);
    EXPECT_EQ(json::parse(api->Finish(d, WriteOutcome::kConfirmed, {0x34, 0x12}, kWall).body)["v"], 0x1234);
    // A bit element reads its whole byte: 0x02 has bit 1 set, so MB00013.1 is 1.
    d = Ask("GET", gate + "MB00013.1?fresh=1");
    ASSERT_EQ(d.kind, Decision::kRead);
    EXPECT_EQ(d.readOffset, 13u);
    EXPECT_EQ(d.readBytes, 1u);
    EXPECT_EQ(json::parse(api->Finish(d, WriteOutcome::kConfirmed, {0x02}, kWall).body)["v"], 1);
    EXPECT_EQ(api->Finish(d, WriteOutcome::kFailed, {}, kWall).status, 504);
}

TEST_F(HttpApi, StatusAndHealth) {
    // Health is 503 until every line is online, and 503 again once one is lost; the body names the
    // lost controller and the driver's line text.
    EXPECT_EQ(Ask("GET", "/healthz").status, 503) << "starting";
    stats_[0]->State(LineState::kOnline);
    stats_[1]->State(LineState::kOnline);
    EXPECT_EQ(Ask("GET", "/healthz").status, 200);
    stats_[1]->State(LineState::kLost);
    stats_[1]->DriverLine(true, "no answer");
    const Decision health = Ask("GET", "/healthz");
    EXPECT_EQ(health.status, 503);
    EXPECT_NE(health.body.find("oven 2: lost since"), std::string::npos) << health.body;
    EXPECT_NE(health.body.find("no answer"), std::string::npos) << health.body;

    PollAll(kNow - 100);
    const json status = json::parse(Ask("GET", "/api/v1/status").body);
    EXPECT_EQ(status["gateway"]["version"], "1.0");
    EXPECT_EQ(status["gateway"]["writes"], true);
    ASSERT_EQ(status["controllers"].size(), 2u);
    const json &press = status["controllers"][0];
    EXPECT_EQ(press["state"], "online");
    // The default line is 9600 8N1, ten bits per byte on the wire (start, 8 data, stop), so the
    // capacity is 9600 / 10 = 960 bytes per second.
    EXPECT_EQ(press["line"]["settings"], "9600 8N1");
    EXPECT_NEAR(press["line_load"]["capacity_bytes_per_second"].get<double>(), 960, 0.01);
    // Each element once, whichever entries serve it: MW00040 is a holding
    // register and a publish entry.
    const json &gates = press["gates"];
    // 4 holding words, 2 holding bytes, 1 input, 4 coils and the 2 named publish entries; the
    // third publish entry shares MW00040 and only adds its kind.
    EXPECT_EQ(gates.size(), 4u + 2 + 1 + 4 + 2);
    EXPECT_EQ(gates[0]["gate"], "MW00040");
    EXPECT_EQ(gates[0]["kinds"], json::array({"holding", "publish"}));
    EXPECT_EQ(gates[0]["v"], 41 << 8 | 40);
    // Indices 11 and 12 are the publish entries after the 11 elements of the other kinds.
    EXPECT_EQ(gates[11]["name"], "speed");
    EXPECT_EQ(gates[11]["writable"], true);
    EXPECT_EQ(gates[12]["writable"], false);
    EXPECT_EQ(status["controllers"][1]["state"], "lost");
    // oven 2 has never been read: its quality is "never" and its value null.
    EXPECT_EQ(status["controllers"][1]["gates"][0]["q"], "never");
    EXPECT_TRUE(status["controllers"][1]["gates"][0]["v"].is_null());
}

TEST_F(HttpApi, OtherPathsAndMethods) {
    // An unknown version or resource gives 404, a known path with a wrong method 405, an unknown
    // query key or a bad escape 400.
    EXPECT_EQ(Ask("GET", "/api/v2/status").status, 404);
    EXPECT_EQ(Ask("GET", "/api/v1/nothing").status, 404);
    EXPECT_EQ(Ask("POST", "/api/v1/status").status, 405);
    EXPECT_EQ(Ask("DELETE", "/api/v1/controllers/press1/gates/MW00040").status, 405);
    EXPECT_EQ(Ask("GET", "/api/v1/controllers/press1/gates/MW00040?x=1").status, 400);
    EXPECT_EQ(Ask("GET", "/api/v1/controllers/press%1/gates/MW00040").status, 400);
    // "oven%202" decodes to the controller "oven 2"; its only register is MW00000, so MW00002 is
    // not served.
    EXPECT_EQ(Ask("GET", "/api/v1/controllers/oven%202/gates/MW00000").status, 503) << "never read";
    EXPECT_EQ(Ask("GET", "/api/v1/controllers/oven%202/gates/MW00002").status, 404);
}

} // namespace
} // namespace hg::http
