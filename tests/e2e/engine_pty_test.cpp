// The whole driver through HuxMain over a real pseudo-terminal, with the
// simulated controller serving the master side from a thread.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "driver/abi/huxdrvr.h"
#include "driver/host/entry.h"
#include "sim/simulator.h"
#include "tests/support/test_log.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The controller: the simulator on a pseudo-terminal, serving from its own
// thread, with the marker area 0x2000 to 0x27FF.
class PtyController {
  public:
    ~PtyController() { Stop(); }

    void Poke(uint16_t address, uint8_t value) { sim_.Poke(address, Bytes{value}); }
    Bytes Peek(uint16_t address, size_t n) { return sim_.Peek(address, n); }

    bool Start() {
        std::string error;
        sim_.SetMarkerWords(0x2000, 0x2800); // end bound 0x2800: last address 0x27FE
        sim_.RecordTrace(true);
        if (!sim_.OpenPty(&error) || sim_.Path().rfind("/dev/", 0) != 0) {
            return false;
        }
        name_ = sim_.Path().substr(5); // "pts/N": the driver opens names relative to /dev
        // Hold the slave open so that the terminal does not hang up while the
        // driver has it closed.
        holder_ = open(sim_.Path().c_str(), O_RDWR | O_NOCTTY);
        return holder_ >= 0 && sim_.Start(&error);
    }

    void Stop() {
        sim_.Stop();
        if (holder_ >= 0) {
            close(holder_);
            holder_ = -1;
        }
    }

    const std::string &Name() const { return name_; }

    // The frames received, answered or not, in order.
    std::vector<Bytes> Frames() const {
        std::vector<Bytes> frames;
        for (const ps4sim::TraceEvent &event : sim_.Trace()) {
            if (event.toController && event.seq != 0) {
                frames.push_back(event.raw);
            }
        }
        return frames;
    }
    void ClearFrames() { sim_.ClearTrace(); }
    // The answers to the next n frames are lost.
    void Ignore(int n) {
        sim_.AddFault(ps4sim::FaultRule{ps4sim::FaultTarget::Any, 0, {ps4sim::FaultKind::Drop, -1}, n});
    }

  private:
    ps4sim::Simulator sim_;
    std::string name_;
    int holder_ = -1;
};

class EnginePty : public ::testing::Test {
  protected:
    PtyController plc;
    ComContext context{};
    uint8_t values[80] = {};
    GateTransfer transfer{};

    void SetUp() override {
        hux::SetEnded(0);
        testlog::Clear();
        ASSERT_TRUE(plc.Start()) << "no pseudo-terminal";
        ASSERT_LT(plc.Name().size(), 12u);
    }
    void TearDown() override {
        if (context.port != 0 && hux::Ended() == 0) {
            DriverRequest close{&context, HUX_OP_CLOSE_COM, 0, 0, nullptr};
            HuxMain(&close);
        }
        plc.Stop();
        hux::SetEnded(0);
    }

    int32_t Call(uint32_t op, void *data = nullptr) {
        DriverRequest request{&context, op, 0, 0, data};
        return HuxMain(&request);
    }
    int32_t Transfer(uint32_t op, const char *text, int32_t area, int32_t index, int32_t bit, int32_t count) {
        transfer.address = text;
        transfer.gateAddr = GateAddr{0, area, index, bit, area == 'W' ? 16 : 8};
        transfer.count = count;
        transfer.values = values;
        return Call(op, &transfer);
    }
    uint16_t SingleValue() const { return static_cast<uint16_t>(values[2] | values[3] << 8); }
};

TEST_F(EnginePty, WholeDriverOverALine) {
    // Cold start: open, discovery.
    StartParams start{};
    std::strcpy(start.name, plc.Name().c_str());
    start.enabled = 1;
    start.timeout = 100; // one second
    start.settings = LineSettings{9600, 8, 0, 0};
    ASSERT_EQ(Call(HUX_OP_COLD_START, &start), HUX_OK);
    ASSERT_NE(context.port, 0u);
    EXPECT_EQ(context.markerStart, 0x2000);
    EXPECT_EQ(context.markerEnd, 0x27FE);
    const std::vector<std::string> texts = testlog::Texts();
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts[2], "HUXDR> ColdStart() port " + plc.Name() + " opened, file handle " +
                            std::to_string(context.port));
    EXPECT_EQ(texts[3], "HUXDR> ReadAddressOffset() Marker area in PLC from 2000h to 27feh");
    EXPECT_EQ(texts[4], "HUXDR> ColdStart() exited, 0");

    // A word read.
    testlog::Clear();
    plc.Poke(0x2028, 0x34);
    plc.Poke(0x2029, 0x12);
    ASSERT_EQ(Transfer(HUX_OP_SINGLE_READ, "MW00040", 'W', 20, -1, 1), HUX_OK);
    EXPECT_EQ(SingleValue(), 0x1234);

    // A bit write: read, change, write back.
    plc.ClearFrames();
    plc.Poke(0x200C, 0x41);
    values[2] = 1;
    values[3] = 0;
    ASSERT_EQ(Transfer(HUX_OP_SINGLE_WRITE, "MB00012.3", 'B', 12, 3, 1), HUX_OK);
    EXPECT_EQ(plc.Peek(0x200C, 1), Bytes{0x49});
    EXPECT_EQ(SingleValue(), 1);
    EXPECT_EQ(transfer.gateAddr.bit, 3);
    EXPECT_EQ(plc.Frames(), (std::vector<Bytes>{{0x0C, 0x07, 0x82, 0x20, 0x0C, 0x20, 0x0C, 0x85},
                                                {0x0C, 0x07, 0x83, 0x20, 0x0C, 0x20, 0x0C, 0x84},
                                                {0x0C, 0x07, 0x14, 0x01, 0x49, 0x5B}}));

    // A block write of 64 bytes and the block read back.
    for (int i = 0; i < 64; ++i) {
        values[i] = static_cast<uint8_t>(i * 3 + 1);
    }
    ASSERT_EQ(Transfer(HUX_OP_BLOCK_WRITE, "MB00100", 'B', 100, -1, 64), HUX_OK);
    EXPECT_EQ(plc.Peek(0x2064, 64), Bytes(values, values + 64));
    const Bytes written(values, values + 64);
    std::memset(values, 0, sizeof values);
    ASSERT_EQ(Transfer(HUX_OP_BLOCK_READ, "MW00100", 'W', 50, -1, 32), HUX_OK);
    EXPECT_EQ(Bytes(values, values + 64), written);
    EXPECT_EQ(values[64], 0);
    EXPECT_TRUE(testlog::Lines().empty());

    // An unanswered request: the read gives up after the timeout (a second),
    // drains the line and asks again.
    plc.Ignore(1);
    ASSERT_EQ(Transfer(HUX_OP_SINGLE_READ, "MB00012", 'B', 12, -1, 1), HUX_OK);
    EXPECT_EQ(SingleValue(), 0x49);
    EXPECT_EQ(testlog::Texts(),
              std::vector<std::string>{"HUXDR> DoRead() error receiving data, retry 1 'MB00012'"});

    // Close, reopen with the context's flags, read again.
    testlog::Clear();
    ASSERT_EQ(Call(HUX_OP_CLOSE_COM), HUX_OK);
    EXPECT_EQ(context.port, 0u);
    EXPECT_EQ(Transfer(HUX_OP_SINGLE_READ, "MB00012", 'B', 12, -1, 1), HUX_REFUSED);
    context.portParams.flags = HUX_FLAGS_DTR_RTS;
    ASSERT_EQ(Call(HUX_OP_REOPEN_COM), HUX_OK);
    ASSERT_NE(context.port, 0u);
    EXPECT_EQ(Call(HUX_OP_REOPEN_COM), HUX_FAILED) << "the device is held for exclusive use";
    plc.Poke(0x200C, 0x7E);
    ASSERT_EQ(Transfer(HUX_OP_SINGLE_READ, "MB00012", 'B', 12, -1, 1), HUX_OK);
    EXPECT_EQ(SingleValue(), 0x7E);

    // End: the port is closed and every request answers 0.
    testlog::Clear();
    ASSERT_EQ(Call(HUX_OP_END), HUX_OK);
    EXPECT_EQ(hux::Ended(), 1);
    EXPECT_EQ(context.port, 0u);
    EXPECT_EQ(testlog::Texts(),
              (std::vector<std::string>{"HUXDR> CloseCom() exited 0", "HUXDR> EndHux() exited, 0"}));
    plc.ClearFrames();
    EXPECT_EQ(Transfer(HUX_OP_SINGLE_READ, "MB00012", 'B', 12, -1, 1), HUX_OK);
    EXPECT_EQ(Call(HUX_OP_COLD_START, &start), HUX_OK);
    EXPECT_EQ(context.port, 0u);
    EXPECT_TRUE(plc.Frames().empty());
}

} // namespace
