// Arbitrary Modbus TCP streams against huxgate's framing and request logic
// with a configured map. Input: one byte choosing how fresh the cache is,
// then the bytes a client sends, cut into frames by their MBAP headers.
// Invariants: a frame is exactly what its header announces and never reaches
// past the stream; every answer is well formed (the request's transaction
// and unit, protocol 0, a length that counts its bytes, the function or its
// exception); every decision is an exception the gateway documents, a read
// with one value per address in range, or writes of at most 64 bytes inside
// the mapped marker bytes; once confirmed, the written values read back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <memory>

#include "hostapp/huxgate/core/cache.h"
#include "hostapp/huxgate/core/config.h"
#include "hostapp/huxgate/modbus/mbap.h"
#include "hostapp/huxgate/modbus/modbus_config.h"
#include "hostapp/huxgate/modbus/modbus_tables.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

const char kConfig[] = R"([server]
read_only = false
[[controller]]
name = "a"
unit = 1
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
  address = 65530
  gate = "MW00300"
  count = 6
  [[controller.coils]]
  address = 0
  gate = "MB00012.3"
  count = 100
  [[controller.coils]]
  address = 200
  gate = "MB00100.0"
  count = 16
  [[controller.discrete]]
  address = 7
  gate = "MB00400.7"
  count = 9
[[controller]]
name = "b"
unit = 2
port = "y"
  [[controller.holding]]
  address = 65535
  gate = "MB00000"
)";

namespace mb = hg::modbus;

struct Parsed {
    hg::Config config;
    mb::Settings modbus;
};

const Parsed &Configuration() {
    static const Parsed parsed = [] {
        Parsed p;
        mb::ModbusConfig front(&p.modbus);
        std::string error;
        Check(hg::ParseConfig(kConfig, "fuzz", hg::ParseGateLocally, {&front}, &p.config, &error));
        return p;
    }();
    return parsed;
}

// The Modbus tables over fresh caches, as huxgate holds them.
struct Gateway {
    std::vector<std::unique_ptr<hg::MarkerCache>> caches;
    std::unique_ptr<mb::Tables> tables;

    explicit Gateway(const Parsed &p) {
        std::vector<const hg::MarkerCache *> views;
        for (const hg::ControllerConfig &c : p.config.controllers) {
            caches.push_back(std::make_unique<hg::MarkerCache>(c));
            views.push_back(caches.back().get());
        }
        tables = std::make_unique<mb::Tables>(p.config, p.modbus, views);
    }
};

// The answer to frame `f` as the server sends it (a write as confirmed),
// and its form checked.
void CheckAnswer(const mb::MbapFrame &f, const mb::Decision &d) {
    std::vector<uint8_t> out;
    if (d.kind == mb::Decision::kException) {
        mb::AppendException(&out, f.transaction, f.unit, f.pdu[0], d.exception);
    } else if (d.kind == mb::Decision::kRead) {
        mb::AppendReadAnswer(&out, f.transaction, f.unit, d.function, d.values);
    } else {
        mb::AppendAnswer(&out, f.transaction, f.unit, f.pdu, 5);
    }
    Check(out.size() >= 9 && out.size() <= mb::kMaxAduBytes);
    Check((out[0] << 8 | out[1]) == f.transaction && out[2] == 0 && out[3] == 0);
    Check(static_cast<size_t>(out[4] << 8 | out[5]) + 6 == out.size() && out[6] == f.unit);
    if (d.kind == mb::Decision::kException) {
        Check(out.size() == 9 && out[7] == (f.pdu[0] | 0x80) && out[8] == d.exception);
    } else if (d.kind == mb::Decision::kRead) {
        Check(out[7] == f.pdu[0] && out[8] + 9u == out.size());
    } else {
        Check(out.size() == 12 && out[7] == f.pdu[0]);
    }
}

void CheckDecision(const hg::Config &config, Gateway &gateway, uint8_t unit, const uint8_t *pdu,
                   const mb::Decision &d, int64_t now) {
    switch (d.kind) {
    case mb::Decision::kException:
        Check(d.exception == mb::kIllegalFunction || d.exception == mb::kIllegalAddress ||
              d.exception == mb::kIllegalValue || d.exception == mb::kPathUnavailable ||
              d.exception == mb::kTargetFailed);
        return;
    case mb::Decision::kRead:
        Check(d.function >= 1 && d.function <= 4);
        Check(d.values.size() == d.count && d.count >= 1);
        Check(static_cast<uint32_t>(d.address) + d.count <= 65536);
        if (d.function <= 2) {
            for (uint16_t v : d.values) {
                Check(v <= 1);
            }
        }
        return;
    case mb::Decision::kWrite:
        break;
    }
    Check(d.function == 5 || d.function == 6 || d.function == 15 || d.function == 16);
    Check(!d.writes.empty());
    const hg::ControllerConfig &cc = config.controllers[static_cast<size_t>(d.controller)];
    for (const hg::WriteOp &op : d.writes) {
        Check(!op.bytes.empty() && op.bytes.size() <= HUX_MAX_BLOCK_BYTES);
        Check(op.offset + op.bytes.size() - 1 <= cc.LastByte());
        if (op.bit >= 0) {
            Check(op.bit <= 7 && op.bytes.size() == 1 && op.bytes[0] <= 1);
        }
        if (op.area == 'W') {
            Check(op.bytes.size() % 2 == 0 && op.offset % 2 == 0 && op.bit < 0);
        }
        gateway.caches[static_cast<size_t>(d.controller)]->StoreWrite(op);
    }
    // Written values read back from a fresh cache.
    const bool bits = d.function == 5 || d.function == 15;
    const uint8_t read[5] = {static_cast<uint8_t>(bits ? 1 : 3), static_cast<uint8_t>(d.address >> 8),
                             static_cast<uint8_t>(d.address), static_cast<uint8_t>(d.count >> 8),
                             static_cast<uint8_t>(d.count)};
    const mb::Decision back = gateway.tables->Handle(unit, read, sizeof read, now);
    if (back.kind == mb::Decision::kRead) {
        for (uint32_t i = 0; i < d.count; ++i) {
            uint16_t expected = 0;
            if (d.function == 5) {
                expected = pdu[3] == 0xFF ? 1 : 0;
            } else if (d.function == 15) {
                expected = pdu[6 + i / 8] >> (i % 8) & 1;
            } else {
                const uint8_t *v = d.function == 6 ? pdu + 3 : pdu + 6 + 2 * i;
                expected = static_cast<uint16_t>(v[0] << 8 | v[1]);
            }
            Check(back.values[i] == expected);
        }
    } else {
        Check(back.exception == mb::kTargetFailed); // only a stale cache keeps it from being read
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const Parsed &parsed = Configuration();
    const hg::Config &config = parsed.config;
    Gateway gateway(parsed);
    const int64_t now = 1000000;
    // Poll all, some or none of the blocks; the rest stays never read.
    for (size_t c = 0; c < config.controllers.size(); ++c) {
        const auto &blocks = gateway.caches[c]->Blocks();
        for (size_t i = 0; i < blocks.size(); ++i) {
            if ((data[0] >> (i % 8) & 1) == 0) {
                std::vector<uint8_t> bytes(blocks[i].bytes, static_cast<uint8_t>(i * 37 + 11));
                gateway.caches[c]->StoreBlock(i, bytes.data(), now - (data[0] & 0x80 ? 1000 : 0));
            }
        }
    }
    const uint8_t *stream = data + 1;
    const size_t n = size - 1;
    size_t at = 0;
    for (;;) {
        mb::MbapFrame f;
        std::string why;
        const mb::Cut cut = mb::CutFrame(stream + at, n - at, &f, &why);
        if (cut == mb::Cut::kBad) {
            Check(!why.empty());
            return 0;
        }
        if (cut == mb::Cut::kNeedMore) {
            return 0;
        }
        Check(f.pdu == stream + at + mb::kMbapHeaderBytes && f.pduBytes >= 1 && f.pduBytes <= 253);
        Check(f.frameBytes == f.pduBytes + mb::kMbapHeaderBytes && at + f.frameBytes <= n);
        // The PDU alone, so that a read past its end is caught.
        const std::vector<uint8_t> pdu(f.pdu, f.pdu + f.pduBytes);
        f.pdu = pdu.data();
        const mb::Decision d = gateway.tables->Handle(f.unit, pdu.data(), pdu.size(), now);
        CheckAnswer(f, d);
        CheckDecision(config, gateway, f.unit, pdu.data(), d, now);
        at += f.frameBytes;
    }
}
