// Arbitrary configuration files through huxgate's reader and its poll plan.
// Invariants: a refusal names the file and a line; an accepted file gives
// poll blocks of 1 to 64 bytes, in order, that cover every mapped marker
// byte, and a gateway that answers nothing from a cache never filled.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <memory>

#include "hostapp/huxgate/core/cache.h"
#include "hostapp/huxgate/core/config.h"
#include "hostapp/huxgate/modbus/modbus_config.h"
#include "hostapp/huxgate/modbus/modbus_tables.h"

namespace {

// Aborting makes the fuzzer record this input as a crash whenever an invariant breaks.
void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    namespace mb = hg::modbus;
    const std::string text(reinterpret_cast<const char *>(data), size);
    hg::Config config;
    mb::Settings modbus;
    mb::ModbusConfig front(&modbus);
    std::string error;
    // A refusal must carry an error that begins with the file name "fuzz:" and has at least two
    // more characters after it.
    if (!hg::ParseConfig(text, "fuzz", hg::ParseGateLocally, {&front}, &config, &error)) {
        Check(error.rfind("fuzz:", 0) == 0 && error.size() > 6);
        return 0;
    }
    // An accepted file must yield at least one controller, and the Modbus front must hold one
    // entry per controller.
    Check(!config.controllers.empty() && modbus.controllers.size() == config.controllers.size());
    std::vector<std::unique_ptr<hg::MarkerCache>> caches;
    std::vector<const hg::MarkerCache *> views;
    for (const hg::ControllerConfig &c : config.controllers) {
        // Each cache lives behind a unique_ptr, so the pointers kept in views stay valid while the
        // vector grows.
        caches.push_back(std::make_unique<hg::MarkerCache>(c));
        views.push_back(caches.back().get());
    }
    // The tables are built over caches that were never polled.
    const mb::Tables tables(config, modbus, views);
    for (size_t c = 0; c < config.controllers.size(); ++c) {
        const auto &blocks = caches[c]->Blocks();
        for (size_t i = 0; i < blocks.size(); ++i) {
            Check(blocks[i].bytes >= 1 && blocks[i].bytes <= HUX_MAX_BLOCK_BYTES);
            // The blocks must be in order and must not overlap: each one starts at or after the
            // end of the one before it.
            Check(i == 0 || blocks[i - 1].offset + blocks[i - 1].bytes <= blocks[i].offset);
        }
        for (const mb::MapEntry &m : modbus.controllers[c].maps) {
            const hg::ServedRange &r = config.controllers[c].ranges[m.range];
            // The mapping must fit the 16-bit Modbus address space. Address 65530 with count 6
            // reaches exactly 65536 and passes, while count 7 would abort.
            Check(m.address + r.count <= 65536 && r.LastByte() <= 99999);
            // Each byte of the served range must lie inside some poll block.
            for (uint32_t byte = r.FirstByte(); byte <= r.LastByte(); ++byte) {
                bool covered = false;
                for (const hg::PollBlock &b : blocks) {
                    covered = covered || (byte >= b.offset && byte < b.offset + b.bytes);
                }
                Check(covered);
            }
            // Coils map to function 1, discrete inputs to 2, holding registers to 3 and anything
            // else to 4.
            const uint8_t function = m.table == mb::Table::Coils      ? 1
                                     : m.table == mb::Table::Discrete ? 2
                                     : m.table == mb::Table::Holding  ? 3
                                                                      : 4;
            // The request is the function code, the start address high byte then low byte, and a
            // quantity of 1 given as 0, 1.
            const uint8_t read[5] = {function, static_cast<uint8_t>(m.address >> 8),
                                     static_cast<uint8_t>(m.address), 0, 1};
            const mb::Decision d =
                tables.Handle(static_cast<uint8_t>(modbus.controllers[c].unit), read, sizeof read, 0);
            // With no cache ever filled, every mapped read must end in the target-failed exception
            // rather than data.
            Check(d.kind == mb::Decision::kException && d.exception == mb::kTargetFailed);
        }
    }
    return 0;
}
