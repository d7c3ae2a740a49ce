// Arbitrary configuration files through huxgate's reader and its poll plan.
// Invariants: a refusal names the file and a line; an accepted file gives
// poll blocks of 1 to 64 bytes, in order, that cover every mapped marker
// byte, and a gateway that answers nothing from a cache never filled.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hostapp/huxgate/config.h"
#include "hostapp/huxgate/gateway.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    hg::Config config;
    std::string error;
    if (!hg::ParseConfig(text, "fuzz", hg::ParseGateLocally, &config, &error)) {
        Check(error.rfind("fuzz:", 0) == 0 && error.size() > 6);
        return 0;
    }
    Check(!config.controllers.empty());
    const hg::Gateway gateway(config);
    for (size_t c = 0; c < config.controllers.size(); ++c) {
        const auto &blocks = gateway.Blocks(static_cast<int>(c));
        for (size_t i = 0; i < blocks.size(); ++i) {
            Check(blocks[i].bytes >= 1 && blocks[i].bytes <= HUX_MAX_BLOCK_BYTES);
            Check(i == 0 || blocks[i - 1].offset + blocks[i - 1].bytes <= blocks[i].offset);
        }
        for (const hg::MapEntry &m : config.controllers[c].maps) {
            Check(m.address + m.count <= 65536 && m.LastByte() <= 99999);
            for (uint32_t byte = m.FirstByte(); byte <= m.LastByte(); ++byte) {
                bool covered = false;
                for (const hg::PollBlock &b : blocks) {
                    covered = covered || (byte >= b.offset && byte < b.offset + b.bytes);
                }
                Check(covered);
            }
            const uint8_t function = m.table == hg::Table::Coils      ? 1
                                     : m.table == hg::Table::Discrete ? 2
                                     : m.table == hg::Table::Holding  ? 3
                                                                      : 4;
            const uint8_t read[5] = {function, static_cast<uint8_t>(m.address >> 8),
                                     static_cast<uint8_t>(m.address), 0, 1};
            const hg::Decision d =
                gateway.Handle(static_cast<uint8_t>(config.controllers[c].unit), read, sizeof read, 0);
            Check(d.kind == hg::Decision::kException && d.exception == hg::kTargetFailed);
        }
    }
    return 0;
}
