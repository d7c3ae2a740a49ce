// Arbitrary REST requests against huxgate's HTTP request logic with a
// configured map. Input: a byte choosing the method (and now and then a
// look at the whole status), a byte choosing the Authorization header and
// how fresh the cache is, then the request target up to the first NUL and
// the body after it.
// Invariants: every answer is JSON, an error's with its "error" text; its
// status is one the API documents; a write or a fresh read is decided only
// with the right token, a write only with PUT, for a served element that
// its front lets clients write, with a value that fits it, as driver writes
// inside the mapped marker bytes; every outcome of a line turns into JSON.
#include <cstdint>
#include <cstdlib>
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

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

const char kConfig[] = R"(
[http]
[[controller]]
name = "a"
port = "x"
poll_ms = 100
  [[controller.holding]]
  address = 0
  gate = "MW00040"
  count = 40
  [[controller.holding]]
  address = 40
  gate = "MB00200"
  count = 70
  [[controller.input]]
  address = 0
  gate = "MW00300"
  count = 6
  [[controller.coils]]
  address = 0
  gate = "MB00012.3"
  count = 100
  [[controller.discrete]]
  address = 7
  gate = "MB00400.7"
  count = 9
[[controller]]
name = "b c"
unit = 2
port = "y"
  [[controller.holding]]
  address = 0
  gate = "MB00000"
)";

constexpr char kToken[] = "fuzz-token";

const hg::Config &Configuration() {
    static const hg::Config config = [] {
        hg::Config c;
        hg::modbus::Settings modbus;
        hg::modbus::ModbusConfig modbusConfig(&modbus);
        hg::http::HttpSettings http;
        hg::http::HttpConfig httpConfig(&http);
        std::string error;
        Check(hg::ParseConfig(kConfig, "fuzz", hg::ParseGateLocally, {&modbusConfig, &httpConfig}, &c, &error));
        return c;
    }();
    return config;
}

// The API over caches and statistics of its own, new for every input.
struct Gateway {
    const hg::Config &config = Configuration();
    std::vector<std::unique_ptr<hg::MarkerCache>> caches;
    std::vector<std::unique_ptr<hg::LineStats>> stats;
    std::unique_ptr<hg::http::Api> api;

    Gateway() {
        std::vector<const hg::MarkerCache *> cacheViews;
        std::vector<const hg::LineStats *> statViews;
        for (const hg::ControllerConfig &c : config.controllers) {
            caches.push_back(std::make_unique<hg::MarkerCache>(c));
            stats.push_back(std::make_unique<hg::LineStats>());
            cacheViews.push_back(caches.back().get());
            statViews.push_back(stats.back().get());
        }
        api = std::make_unique<hg::http::Api>(config, cacheViews, statViews, kToken, "1.0", 1);
    }
};

bool Served(const hg::ControllerConfig &c, uint32_t byte) {
    for (const hg::ServedRange &r : c.ranges) {
        if (byte >= r.FirstByte() && byte <= r.LastByte()) {
            return true;
        }
    }
    return false;
}

nlohmann::json ParseJson(const std::string &text) {
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    Check(!doc.is_discarded() && doc.is_object());
    return doc;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) {
        return 0;
    }
    Gateway gateway;
    static const char *const kMethods[] = {"GET", "HEAD", "PUT", "POST", "DELETE", "PATCH", "OPTIONS", ""};
    const std::string method = kMethods[data[0] % 8];
    static const char *const kAuth[] = {"", "Bearer fuzz-token", "Bearer fuzz-tokem", "bearer   fuzz-token ",
                                        "Basic fuzz-token", "Bearer"};
    const std::string authorization = kAuth[(data[1] & 0x0F) % 6];
    const bool rightToken = (data[1] & 0x0F) % 6 == 1 || (data[1] & 0x0F) % 6 == 3;
    const std::string rest(reinterpret_cast<const char *>(data + 2), size - 2);
    const size_t nul = rest.find('\0');
    const std::string target = rest.substr(0, nul);
    const std::string body = nul == std::string::npos ? "" : rest.substr(nul + 1);

    // The cache: never read, fresh, or stale, as the second byte says.
    const int64_t now = 1000000;
    const int freshness = (data[1] >> 4) % 3;
    if (freshness > 0) {
        for (size_t c = 0; c < gateway.caches.size(); ++c) {
            const std::vector<hg::PollBlock> &blocks = gateway.caches[c]->Blocks();
            for (size_t b = 0; b < blocks.size(); ++b) {
                std::vector<uint8_t> bytes(blocks[b].bytes, static_cast<uint8_t>(b * 37 + 11));
                gateway.caches[c]->StoreBlock(b, bytes.data(), freshness == 1 ? now : now - 1000000);
            }
        }
    }

    // The parsers alone.
    std::vector<std::string> segments;
    std::string query;
    std::string why;
    if (hg::http::SplitTarget(target, &segments, &query, &why)) {
        Check(segments.size() <= 8);
        for (const std::string &s : segments) {
            Check(!s.empty() && s.size() <= 64);
            for (char ch : s) {
                Check(static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f);
            }
        }
    } else {
        Check(!why.empty());
    }
    uint32_t value = 0;
    if (hg::http::ParseValueBody(body, &value, &why)) {
        Check(value <= 65535);
    }

    const hg::http::ApiRequest request{method, target, authorization, body};
    const hg::http::Decision d = gateway.api->Handle(request, now, 1797000000000);
    switch (d.kind) {
    case hg::http::Decision::kAnswer: {
        static const int kStatuses[] = {200, 400, 401, 403, 404, 405, 503};
        bool known = false;
        for (int s : kStatuses) {
            known = known || d.status == s;
        }
        Check(known);
        const nlohmann::json doc = ParseJson(d.body);
        const bool health = doc.contains("ok");
        Check(d.status == 200 || health || doc.contains("error"));
        break;
    }
    case hg::http::Decision::kWrite: {
        Check(method == "PUT" && rightToken && !gateway.config.readOnly);
        const hg::ControllerConfig &c = gateway.config.controllers[d.controller];
        Check(!d.writes.empty());
        for (const hg::WriteOp &op : d.writes) {
            Check(!op.bytes.empty() && op.bytes.size() <= 64);
            for (size_t k = 0; k < op.bytes.size(); ++k) {
                Check(Served(c, op.offset + static_cast<uint32_t>(k)));
            }
            Check(op.bit < 0 || (op.bit <= 7 && op.bytes.size() == 1 && op.bytes[0] <= 1));
        }
        Check(d.element.bit < 0 ? d.value <= (d.element.area == 'W' ? 65535 : 255) : d.value <= 1);
        for (hg::WriteOutcome o : {hg::WriteOutcome::kConfirmed, hg::WriteOutcome::kRefused, hg::WriteOutcome::kFailed,
                                   hg::WriteOutcome::kExpired, hg::WriteOutcome::kStopped}) {
            const hg::http::Decision r = gateway.api->Finish(d, o, {}, 1797000000000);
            ParseJson(r.body);
            Check((o == hg::WriteOutcome::kConfirmed) == (r.status == 200));
        }
        break;
    }
    case hg::http::Decision::kRead: {
        Check((method == "GET" || method == "HEAD") && rightToken);
        Check(d.readBytes >= 1 && d.readBytes <= 2);
        Check(Served(gateway.config.controllers[d.controller], d.readOffset));
        const std::vector<uint8_t> bytes(body.begin(), body.end());
        const hg::http::Decision r = gateway.api->Finish(d, hg::WriteOutcome::kConfirmed, bytes, 1797000000000);
        Check(r.status == 200);
        ParseJson(r.body);
        break;
    }
    }
    // The whole status now and then: it costs more than the rest together.
    if ((data[0] & 0xF8) == 0x08) {
        ParseJson(gateway.api->StatusJson(now, 1797000000000));
    }
    return 0;
}
