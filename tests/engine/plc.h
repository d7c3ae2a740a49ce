// A scripted controller on the far end of the fake device, and the fixture
// the engine tests share: a connection opened through ColdStart against it.
#ifndef HUX_TESTS_ENGINE_PLC_H
#define HUX_TESTS_ENGINE_PLC_H

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <regex>
#include <string>
#include <vector>

#include "driver/gates/parse.h"
#include "driver/abi/huxdrvr.h"
#include "driver/host/entry.h"
#include "sim/protocol.h"
#include "tests/fake/fake_device.h"
#include "tests/support/test_log.h"

namespace plc {

using fake::Bytes;

// What happens to the answer to one frame the controller receives.
enum class Fault {
    None,       // answered as a controller does
    Silent,     // the answer is lost
    Nack,       // a refusal code instead of the answer
    BadLrc,     // the answer with its last byte (a reply's LRC) flipped
    WrongCount, // a read reply whose byte count is one too high (LRC right)
    Short,      // the answer without its last byte
    Overlong,   // the answer followed by one stray byte
    Late,       // the answer arrives after one read has timed out
};

struct Action {
    Fault fault = Fault::None;
    uint8_t code = 0x15; // the refusal code for Nack
};

// Reply header bytes 0 to 2: not examined by the driver (1 and 2 are in the LRC).
constexpr uint8_t kReplyHead[3] = {0x0C, 0x07, 0x82};

// A read reply for the given data: three header bytes, count, data, LRC.
inline Bytes ReadReply(const Bytes &data, uint8_t count) {
    Bytes reply(kReplyHead, kReplyHead + 3);
    reply.push_back(count);
    reply.insert(reply.end(), data.begin(), data.end());
    reply.push_back(ps4sim::Lrc(reply));
    return reply;
}

// The simulator's controller, fed through its own frame parser, with a script
// of one fault per frame received. Everything that answers is the
// simulator's; the script only picks the fault of the next answer.
struct Controller {
    ps4sim::Controller sim{Settings()};
    std::array<uint8_t, 0x10000> &memory = sim.Memory();
    std::deque<Action> script; // one action per frame received; None when empty
    std::vector<Bytes> frames; // every frame received, in order (and what made none)

    // Marker area: markerStart = start; markerEnd = endWord - 2.
    void SetArea(uint16_t start, uint16_t endWord) { sim.SetMarkerWords(start, endWord); }

    void Fail(Fault fault, int times = 1, uint8_t code = 0x15) {
        for (int i = 0; i < times; ++i) {
            script.push_back(Action{fault, code});
        }
    }
    void Pass(int times = 1) { Fail(Fault::None, times); }

    void Attach(fake::Device &device) {
        device.onWrite = [this](fake::Device &dev, const Bytes &written) { OnWrite(dev, written); };
    }

    // Every write is one burst on the line: the frames in it are answered in
    // order, and a partial frame is dropped when the line falls silent.
    // Bytes that make no frame are kept in `frames` too, unanswered.
    void OnWrite(fake::Device &dev, const Bytes &written) {
        for (const ps4sim::ParsedItem &item : parser_.Feed(written.data(), written.size())) {
            if (item.type == ps4sim::ParsedItem::FrameItem) {
                Answer(dev, item.frame);
            } else {
                frames.push_back(item.dropped);
            }
        }
        const Bytes partial = parser_.Reset();
        if (!partial.empty()) {
            frames.push_back(partial);
        }
    }

  private:
    // Empty memory (the fixture sets the marker area) and the reply header
    // kReplyHead.
    static ps4sim::Config Settings() {
        ps4sim::Config config;
        config.markerStartWord = 0;
        config.markerEndWord = 0;
        std::copy(kReplyHead, kReplyHead + 3, config.replyHeader.begin());
        return config;
    }

    // The simulator's fault for a scripted one; Overlong is added on the line.
    static ps4sim::Fault SimFault(const Action &action) {
        switch (action.fault) {
        case Fault::Silent:
            return {ps4sim::FaultKind::Drop, -1};
        case Fault::Nack:
            return {ps4sim::FaultKind::Nack, action.code};
        case Fault::BadLrc:
            return {ps4sim::FaultKind::Lrc, -1};
        case Fault::WrongCount:
            return {ps4sim::FaultKind::Count, -1};
        case Fault::Short:
            return {ps4sim::FaultKind::Short, -1};
        case Fault::Late:
            return {ps4sim::FaultKind::Delay, -1};
        case Fault::None:
        case Fault::Overlong:
            break;
        }
        return {};
    }

    void Answer(fake::Device &dev, const ps4sim::Frame &frame) {
        frames.push_back(frame.raw);
        Action action;
        if (!script.empty()) {
            action = script.front();
            script.pop_front();
        }
        // A rule for exactly this frame: the next one that arrives.
        sim.ClearRules();
        const ps4sim::Fault fault = SimFault(action);
        if (fault.kind != ps4sim::FaultKind::None) {
            sim.AddRule(ps4sim::FaultRule{ps4sim::FaultTarget::Any, 0, fault, 1});
        }
        ps4sim::Answer answer = sim.Handle(frame, frames.size());
        sim.ClearRules();
        if (answer.bytes.empty()) {
            return;
        }
        if (action.fault == Fault::Overlong) {
            answer.bytes.push_back(0xAA);
        }
        if (answer.delayMs > 0) {
            dev.Queue(Bytes{}); // one read times out before the answer is in
        }
        dev.Queue(answer.bytes);
    }

    ps4sim::FrameParser parser_;
};

// The frames of one kind (command byte) that the controller received.
inline std::vector<Bytes> FramesOf(const Controller &plc, uint8_t command) {
    std::vector<Bytes> out;
    for (const Bytes &frame : plc.frames) {
        if (frame.size() > 2 && frame[2] == command) {
            out.push_back(frame);
        }
    }
    return out;
}

// A ComContext with room behind it, so that writes past the driver's 0x87
// bytes show up.
struct GuardedContext {
    ComContext context;
    uint8_t guard[16];
};

constexpr uint8_t kFill = 0xEE;

class EngineTest : public ::testing::Test {
  protected:
    static constexpr uint16_t kStart = 0x1000;
    static constexpr uint16_t kEndWord = 0x1802; // markerEnd 0x1800

    fake::Device *device = nullptr;
    Controller plc;
    GuardedContext guarded{};
    ComContext &context = guarded.context;
    GateTransfer transfer{};
    std::array<uint8_t, 80> values{};
    DriverRequest request{};

    void SetUp() override {
        hux::SetEnded(0);
        fake::Reset();
        testlog::Clear();
        testlog::ClearFormats();
        std::memset(static_cast<void *>(&guarded), kFill, sizeof guarded);
        context.port = 0;
        device = &fake::AddDevice("COM1");
        plc.SetArea(kStart, kEndWord);
        plc.Attach(*device);
        values.fill(kFill);
        request.context = &context;
        request.data = &transfer;
    }
    void TearDown() override {
        hux::SetEnded(0);
        // Every format the host's logger received is one of the driver's
        // constant texts, naming its own step, whose %s are a quoted gate
        // address or a device name: a host may match on the formats
        // themselves, not only on the lines they make.
        static const std::regex kStep(R"(HUXDR> [A-Z][A-Za-z]*\(\) ?[, ].*)");
        for (const std::string &format : testlog::Formats()) {
            if (format == "HUXDR> version compiled on %s at time %s") {
                continue;
            }
            std::string rest = std::regex_replace(format, std::regex("'%s'|%\\.12s"), "");
            EXPECT_TRUE(std::regex_match(format, kStep) && rest.find("%s") == std::string::npos) << format;
        }
    }

    // Opens COM1 through a cold start (discovery included) and forgets
    // everything that happened on the way.
    void Open(int32_t timeout = 10) {
        StartParams start{};
        std::strcpy(start.name, "COM1");
        start.enabled = 1;
        start.timeout = timeout;
        start.settings = LineSettings{9600, 8, 0, 0};
        DriverRequest cold{&context, HUX_OP_COLD_START, 0, 0, &start};
        ASSERT_EQ(HuxMain(&cold), HUX_OK);
        ASSERT_NE(context.port, 0u);
        Forget();
    }

    void Forget() {
        fake::ClearCalls();
        testlog::Clear();
        plc.frames.clear();
        device->written.clear();
    }

    // Fills the transfer for an address text as the parser decodes it.
    void Gate(const char *text, int32_t count = 1, int32_t valueKind = 0) {
        GateDef def{};
        def.address = text;
        ASSERT_EQ(hux::Parse(&def), hux::ParseResult::kAccepted) << text;
        transfer.address = text;
        transfer.gateAddr = def.gateAddr;
        transfer.valueKind = valueKind;
        transfer.count = count;
        transfer.values = values.data();
        testlog::Clear();
    }

    int32_t Run(uint32_t op) {
        request.op = op;
        return HuxMain(&request);
    }

    uint16_t SingleValue() const { return static_cast<uint16_t>(values[2] | (values[3] << 8)); }
    void SetSingleValue(uint16_t v) {
        values[2] = static_cast<uint8_t>(v & 0xFF);
        values[3] = static_cast<uint8_t>(v >> 8);
    }

    // The bytes of the record from offset 0x87 on are the host's, not the driver's.
    bool GuardIntact() const {
        const auto *bytes = reinterpret_cast<const uint8_t *>(&guarded);
        for (size_t i = 0x87; i < sizeof guarded; ++i) {
            if (bytes[i] != kFill) {
                return false;
            }
        }
        return true;
    }
};

// before + k + after for the attempts 1 to n.
inline std::vector<std::string> Numbered(const std::string &before, const std::string &after, int n) {
    std::vector<std::string> out;
    for (int k = 1; k <= n; ++k) {
        out.push_back(before + std::to_string(k) + after);
    }
    return out;
}

} // namespace plc

#endif // HUX_TESTS_ENGINE_PLC_H
