// A host with one thread per line: four connections, each on a simulated
// controller of its own behind its own pseudo-terminal, driven at the same
// time from four threads through HuxMain and the termios layer, with faults
// injected into every line's answers. Every value read is checked against
// that line's controller memory, every write is looked for there, and at the
// end each memory must hold exactly what its own thread wrote: a request that
// went to another thread's port, or an answer taken from one, shows as a
// wrong value.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "driver/host/entry.h"
#include "driver/abi/huxdrvr.h"
#include "sim/simulator.h"

namespace {

using ps4sim::Bytes;

constexpr int kLines = 4;
constexpr int kOperations = 120; // per line
// Read timeout: 200 ms, long enough that a busy machine (or a sanitizer)
// does not lose a good answer.
constexpr int32_t kTimeout = 20;
constexpr uint16_t kMarkerStart = 0x1000;
constexpr int kUsedBytes = 256; // each thread works on the first 256 marker bytes
// One answer in kFaultEvery gets a fault, in turn of every kind: never two
// within one transaction's six attempts, so that every transaction succeeds.
constexpr uint64_t kFaultEvery = 7;

const ps4sim::FaultKind kKinds[] = {
    ps4sim::FaultKind::Drop,  ps4sim::FaultKind::Short, ps4sim::FaultKind::Corrupt, ps4sim::FaultKind::Lrc,
    ps4sim::FaultKind::Count, ps4sim::FaultKind::Nack,  ps4sim::FaultKind::Noise};

enum class Op {
    ReadByte,
    ReadSignedByte,
    ReadWord,
    ReadBit,
    WriteByte,
    WriteWord,
    WriteBit,
    ReadBlock,
    WriteBlock,
    Reopen
};
constexpr int kOpKinds = 10;

// One connection and everything its thread owns.
class Connection {
  public:
    explicit Connection(int number) : number_(number), random_(static_cast<uint32_t>(1000 + number)) {}

    // On the main thread: the simulator, its memory and its faults.
    bool Prepare(std::string *error) {
        sim_ = std::make_unique<ps4sim::Simulator>();
        if (!sim_->OpenPty(error) || !sim_->Start(error)) {
            return false;
        }
        model_.resize(kUsedBytes);
        for (uint8_t &b : model_) {
            b = static_cast<uint8_t>(random_());
        }
        sim_->Poke(kMarkerStart, model_);
        // Discovery takes frames 1 and 2; faults start after it.
        for (uint64_t frame = 5, i = 0; frame < 4 * kOperations; frame += kFaultEvery, ++i) {
            ps4sim::FaultRule rule;
            rule.atFrame = frame;
            rule.fault.kind = kKinds[i % std::size(kKinds)];
            sim_->AddFault(rule);
        }
        return true;
    }

    // On the connection's own thread.
    void Run() {
        StartParams start{};
        std::strncpy(start.name, sim_->DriverName().c_str(), sizeof start.name - 1);
        start.enabled = 1;
        start.timeout = kTimeout;
        start.settings = LineSettings{9600, 8, 0, 0};
        if (Call(HUX_OP_COLD_START, &start) != HUX_OK || store_.context.markerEnd == 0) {
            Fail("cold start");
            return;
        }
        for (int i = 0; i < kOperations; ++i) {
            Step(static_cast<Op>(random_() % kOpKinds));
        }
        if (Call(HUX_OP_CLOSE_COM, nullptr) != HUX_OK) {
            Fail("close");
        }
    }

    // On the main thread, after Run.
    void Check() const {
        SCOPED_TRACE("line " + std::to_string(number_));
        for (const std::string &f : failures_) {
            ADD_FAILURE() << f;
        }
        EXPECT_EQ(sim_->Peek(kMarkerStart, kUsedBytes), model_) << "the memory holds what this line wrote";
        EXPECT_GE(sim_->GetStats().faults, static_cast<uint64_t>(kOperations / kFaultEvery))
            << "faults were injected";
        EXPECT_GT(steps_, kOperations / 2) << "transfers were made";
    }

    void Stop() { sim_->Stop(); }

  private:
    int32_t Call(uint32_t op, void *data) {
        DriverRequest request{};
        request.context = &store_.context;
        request.op = op;
        request.data = data;
        return HuxMain(&request);
    }

    void Fail(const std::string &what) {
        if (failures_.size() < 20) {
            failures_.push_back(what);
        }
    }

    // Parses a gate's text as the host does once per gate.
    bool Parse(const std::string &text, int32_t blockSize, GateAddr *addr) {
        GateDef def{};
        def.address = text.c_str();
        def.gateType = text.find('.') != std::string::npos ? HUX_GATE_DIGITAL : HUX_GATE_ANALOG;
        def.blockSize = blockSize;
        if (Call(blockSize < 0 ? HUX_OP_SINGLE_PARSE : HUX_OP_BLOCK_PARSE, &def) != HUX_OK) {
            Fail("parse " + text);
            return false;
        }
        *addr = def.gateAddr;
        return true;
    }

    static std::string Gate(char area, int index, int bit) {
        char text[32];
        if (bit < 0) {
            std::snprintf(text, sizeof text, "M%c%05d", area, index);
        } else {
            std::snprintf(text, sizeof text, "M%c%05d.%d", area, index, bit);
        }
        return text;
    }

    // One transfer, checked against the model and the controller's memory.
    void Step(Op op) {
        ++steps_;
        if (op == Op::Reopen) {
            if (Call(HUX_OP_CLOSE_COM, nullptr) != HUX_OK || Call(HUX_OP_REOPEN_COM, nullptr) != HUX_OK) {
                Fail("close and reopen");
            }
            return;
        }
        if (op == Op::ReadBlock || op == Op::WriteBlock) {
            Block(op == Op::WriteBlock);
            return;
        }
        const bool word = op == Op::ReadWord || op == Op::WriteWord;
        const bool bit = op == Op::ReadBit || op == Op::WriteBit;
        const bool write = op == Op::WriteByte || op == Op::WriteWord || op == Op::WriteBit;
        const int index = static_cast<int>(random_() % (word ? kUsedBytes / 2 : kUsedBytes));
        const int bitNumber = bit ? static_cast<int>(random_() % 8) : -1;
        const int offset = word ? 2 * index : index;
        // A word gate's text names the byte offset of its word.
        const std::string text = Gate(word ? 'W' : 'B', offset, bitNumber);
        GateTransfer t{};
        t.address = text.c_str();
        if (!Parse(text, -1, &t.gateAddr)) {
            return;
        }
        t.valueKind = op == Op::ReadSignedByte ? 1 : 0;
        t.count = 1;
        uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        t.values = buffer;
        const uint16_t value = static_cast<uint16_t>(random_() & (bit ? 1 : 0xFFFF));
        if (write) {
            buffer[2] = static_cast<uint8_t>(value);
            buffer[3] = static_cast<uint8_t>(value >> 8);
        }
        const int32_t result = Call(write ? HUX_OP_SINGLE_WRITE : HUX_OP_SINGLE_READ, &t);
        if (result != HUX_OK) {
            Fail(text + (write ? " write" : " read") + " returned " + std::to_string(result));
            return;
        }
        if (write) {
            if (bit) {
                const uint8_t mask = static_cast<uint8_t>(1u << bitNumber);
                model_[offset] = static_cast<uint8_t>(value ? model_[offset] | mask : model_[offset] & ~mask);
            } else {
                model_[offset] = static_cast<uint8_t>(value);
                if (word) {
                    model_[offset + 1] = static_cast<uint8_t>(value >> 8);
                }
            }
            const size_t n = word ? 2 : 1;
            const Bytes want(model_.begin() + offset, model_.begin() + offset + static_cast<long>(n));
            if (sim_->Peek(static_cast<uint16_t>(kMarkerStart + offset), n) != want) {
                Fail(text + " write: the controller's memory does not hold the value");
            }
            return;
        }
        uint16_t want =
            word ? static_cast<uint16_t>(model_[offset] | model_[offset + 1] << 8) : model_[offset];
        if (op == Op::ReadSignedByte) {
            want = static_cast<uint16_t>(static_cast<int8_t>(model_[offset]));
        }
        if (bit) {
            want = static_cast<uint16_t>((want >> bitNumber) & 1);
        }
        const uint16_t got = static_cast<uint16_t>(buffer[2] | buffer[3] << 8);
        if (got != want || buffer[0] != 0xEE || buffer[1] != 0xEE) {
            Fail(text + " read " + std::to_string(got) + ", the controller holds " + std::to_string(want));
        }
    }

    void Block(bool write) {
        const int count = 1 + static_cast<int>(random_() % HUX_MAX_BLOCK_BYTES);
        const int index = static_cast<int>(random_() % (kUsedBytes - count + 1));
        const std::string text = Gate('B', index, -1);
        GateTransfer t{};
        t.address = text.c_str();
        if (!Parse(text, count, &t.gateAddr)) {
            return;
        }
        t.count = count;
        Bytes buffer(HUX_MAX_BLOCK_BYTES + 8, 0xEE);
        if (write) {
            for (int i = 0; i < count; ++i) {
                buffer[static_cast<size_t>(i)] = static_cast<uint8_t>(random_());
            }
        }
        t.values = buffer.data();
        const int32_t result = Call(write ? HUX_OP_BLOCK_WRITE : HUX_OP_BLOCK_READ, &t);
        const std::string what = text + " block of " + std::to_string(count) + (write ? " write" : " read");
        if (result != HUX_OK) {
            Fail(what + " returned " + std::to_string(result));
            return;
        }
        const auto first = model_.begin() + index;
        if (write) {
            std::copy(buffer.begin(), buffer.begin() + count, first);
            if (sim_->Peek(static_cast<uint16_t>(kMarkerStart + index), static_cast<size_t>(count)) !=
                Bytes(first, first + count)) {
                Fail(what + ": the controller's memory does not hold the data");
            }
            return;
        }
        if (!std::equal(first, first + count, buffer.begin()) ||
            std::any_of(buffer.begin() + count, buffer.end(), [](uint8_t b) { return b != 0xEE; })) {
            Fail(what + ": not what the controller holds, or beyond the block");
        }
    }

    int number_;
    std::mt19937 random_;
    std::unique_ptr<ps4sim::Simulator> sim_;
    Bytes model_;
    struct {
        ComContext context;
        uint8_t spare[32];
    } store_{};
    std::vector<std::string> failures_;
    int steps_ = 0;
};

TEST(LinesInThreads, FourConnectionsFromFourThreadsWithFaults) {
    hux::SetEnded(0);
    std::vector<std::unique_ptr<Connection>> lines;
    for (int i = 0; i < kLines; ++i) {
        lines.push_back(std::make_unique<Connection>(i));
        std::string error;
        ASSERT_TRUE(lines.back()->Prepare(&error)) << error;
    }
    std::vector<std::thread> threads;
    for (auto &line : lines) {
        threads.emplace_back([&line] { line->Run(); });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    for (auto &line : lines) {
        line->Stop();
        line->Check();
    }
}

} // namespace
