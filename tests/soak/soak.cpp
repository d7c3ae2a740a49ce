// The soak: see soak.h.
#include "tests/soak/soak.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "driver/abi/huxdrvr.h"
#include "sim/simulator.h"
#include "tests/soak/soak_log.h"

namespace soak {
namespace {

using Clock = std::chrono::steady_clock;

// The simulated controller's marker area: 0x1000..0x1FFF (4 KiB).
constexpr uint16_t kMarkerStart = 0x1000;
constexpr uint16_t kMarkerEnd = 0x1FFF;
// kAreaBytes is 4096, and every offset in this file counts from kMarkerStart, so model_[i] stands
// for controller address kMarkerStart + i.
constexpr int kAreaBytes = kMarkerEnd - kMarkerStart + 1;
// Frames an operation may send at most: a bit write's read half (6) and six
// attempts of two frames each.
constexpr int kFramesPerOp = 18;
// Kept findings in the report.
constexpr size_t kMaxFindings = 12;

// Where the model's value of a marker byte comes from.
enum class Source : uint8_t { Unknown, Initial, Read, Write };

// The model's belief about one marker byte; for a Write cell, op is the operation number of that
// write, so Checkpoint can group lost bytes by the write that should have put them there.
struct Cell {
    uint8_t value = 0;
    Source source = Source::Unknown;
    uint64_t op = 0; // the operation that last wrote or read it
};

// The order matters: IsRead takes every kind up to kBlockReadW as a read, so the six read kinds
// must stay first, and kKindCount is both the size of kNames and the range Draw picks from.
enum Kind {
    kReadByte,
    kReadWord,
    kReadBitB,
    kReadBitW,
    kBlockReadB,
    kBlockReadW,
    kWriteByte,
    kWriteWord,
    kWriteBitB,
    kWriteBitW,
    kBlockWriteB,
    kBlockWriteW,
    kKindCount
};

// Indexed by Kind, so the names must follow the enum's order; the name is also the key under which
// Count tallies report_.opsByKind.
const char *KindName(Kind kind) {
    static const char *const kNames[kKindCount] = {
        "single read B",  "single read W",  "bit read B",  "bit read W",  "block read B",  "block read W",
        "single write B", "single write W", "bit write B", "bit write W", "block write B", "block write W"};
    return kNames[kind];
}

bool IsRead(Kind kind) {
    return kind <= kBlockReadW;
}
bool IsBlock(Kind kind) {
    return kind == kBlockReadB || kind == kBlockReadW || kind == kBlockWriteB || kind == kBlockWriteW;
}
// Word kinds address 16-bit elements: their gate index counts words, so their offset into model_
// is index * 2.
bool IsWord(Kind kind) {
    return kind == kReadWord || kind == kReadBitW || kind == kBlockReadW || kind == kWriteWord ||
           kind == kWriteBitW || kind == kBlockWriteW;
}
bool IsBit(Kind kind) {
    return kind == kReadBitB || kind == kReadBitW || kind == kWriteBitB || kind == kWriteBitW;
}

struct Operation;

// Setup must succeed once, then RunOne runs each operation with Checkpoint between batches, and
// Finish copies the fault tally last; options_ and report_ are references, so both must outlive
// the Soak.
class Soak {
  public:
    Soak(const Options &options, Report &report)
        : options_(options), report_(report), rng_(options.seed), sim_(SimConfig(options)) {}

    bool Setup();
    void RunOne(uint64_t n);
    void Checkpoint();
    void Finish();

  private:
    static ps4sim::Config SimConfig(const Options &options) {
        ps4sim::Config config;
        config.seed = options.seed;
        return config;
    }

    // n must be at least 1; the result lies in 0..n-1.
    uint32_t Below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
    // True with probability p: never for p 0, always for p 1.
    bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
    void Finding(const std::string &what);
    void ScriptFaults(int answerLength);
    // The steps of RunOne.
    bool Draw(uint64_t n, Operation *op);
    double Perform(Operation &op, GateTransfer &transfer, int32_t *result);
    void Count(const Operation &op, int32_t result, double ms);
    void CheckTime(const Operation &op, double ms);
    void CheckResult(const Operation &op, int32_t result);
    void CheckBuffer(const Operation &op, const GateTransfer &transfer, int32_t result);
    void UpdateModel(const Operation &op, int32_t result);
    int64_t BoundMs(Kind kind) const;
    bool ParseGate(const std::string &text, bool block, int32_t gateType, int32_t blockSize, GateAddr *gate);
    void CheckRead(Kind kind, const GateAddr &gate, int bytes, int valueKind, const std::vector<uint8_t> &buf,
                   const std::string &text);
    void ApplyWrite(Kind kind, const GateAddr &gate, int bytes, uint16_t requested,
                    const std::vector<uint8_t> &data, uint64_t n);

    const Options &options_;
    Report &report_;
    std::mt19937_64 rng_;
    ps4sim::Simulator sim_;
    std::array<Cell, kAreaBytes> model_{};
    ComContext context_{};
    // Guards faults_, which the trace sink fills and Finish reads.
    std::mutex faultsMu_;
    std::map<std::string, uint64_t> faults_; // applied, by kind, from the controller's trace
    // The successful writes since the last checkpoint: what they were, and
    // with --verbose the driver's lines of them.
    std::map<uint64_t, std::string> writes_;
};

void Soak::Finding(const std::string &what) {
    if (report_.findings.size() < kMaxFindings) {
        std::string text = what;
        // rfind(..., 0) == 0 is a prefix test; lost-write findings already carry the log lines
        // UpdateModel stored with the write. The finding count is capped, but callers still raise
        // their counters.
        if (options_.verbose && what.rfind("lost write", 0) != 0) {
            for (const std::string &line : soaklog::Recent()) {
                text += "\n    log: " + line;
            }
        }
        report_.findings.push_back(text);
    }
    if (options_.verbose) {
        std::fprintf(stderr, "finding: %s\n", what.c_str());
    }
}

// Simulator first, then the trace sink, the memory image and the cold start; any failure leaves a
// finding and false, and Run then runs no operations.
bool Soak::Setup() {
    std::string error;
    if (!sim_.OpenPty(&error) || !sim_.Start(&error)) {
        Finding("simulator: " + error);
        return false;
    }
    report_.line = sim_.Path();
    sim_.SetTraceSink([this](const ps4sim::TraceEvent &event) {
        // Only events coming from the controller whose verdict begins "fault " count; the key is
        // the word after it, up to '=', ',' or a space, so "fault delay=30" counts under "delay".
        if (event.toController || event.verdict.rfind("fault ", 0) != 0) {
            return;
        }
        const std::string text = event.verdict.substr(6);
        std::lock_guard<std::mutex> lock(faultsMu_);
        ++faults_[text.substr(0, text.find_first_of("=, "))];
    });

    // Random memory, known to the model.
    ps4sim::Bytes image(kAreaBytes);
    // Model and controller start equal: every byte holds the same random value, marked Initial.
    for (int i = 0; i < kAreaBytes; ++i) {
        image[i] = static_cast<uint8_t>(rng_());
        model_[i] = Cell{image[i], Source::Initial};
    }
    sim_.Poke(kMarkerStart, image);

    StartParams start{};
    const std::string name = sim_.DriverName();
    std::snprintf(start.name, sizeof start.name, "%s", name.c_str());
    start.enabled = 1;
    start.timeout = options_.timeout;
    start.settings = LineSettings{9600, 8, 0, 0};
    context_.portParams.flags = HUX_FLAGS_DTR_RTS;
    DriverRequest request{};
    request.context = &context_;
    request.op = HUX_OP_COLD_START;
    request.data = &start;
    const int32_t result = HuxMain(&request);
    // The cold start must report exactly the marker area poked above; any other area would put
    // model_ offsets out of step with the controller.
    if (result != HUX_OK || context_.port == 0 || context_.markerStart != kMarkerStart ||
        context_.markerEnd != kMarkerEnd) {
        char b[160];
        std::snprintf(b, sizeof b, "cold start on %s: result %d, port %u, marker area %04x..%04x",
                      name.c_str(), result, context_.port, context_.markerStart, context_.markerEnd);
        Finding(b);
        return false;
    }
    return true;
}

// Faults for the frames the next operation sends: each answer gets one with
// the configured probability. answerLength is the length of the answers the
// operation expects (a read reply, or 1 for acknowledgements; 0 when both
// occur), so that cuts and corruption land anywhere inside them.
void Soak::ScriptFaults(int answerLength) {
    static const ps4sim::FaultKind kAll[] = {ps4sim::FaultKind::Drop,    ps4sim::FaultKind::Short,
                                             ps4sim::FaultKind::Corrupt, ps4sim::FaultKind::Lrc,
                                             ps4sim::FaultKind::Count,   ps4sim::FaultKind::Nack,
                                             ps4sim::FaultKind::Noise,   ps4sim::FaultKind::Delay};
    // Rules name absolute frame numbers, so they start after the simulator's count so far and
    // cover the next 18 frames, the most one operation sends; Perform clears whatever is left.
    const uint64_t base = sim_.GetStats().frames;
    for (int i = 1; i <= kFramesPerOp; ++i) {
        if (!Chance(options_.rate)) {
            continue;
        }
        ps4sim::FaultRule rule;
        rule.atFrame = base + static_cast<uint64_t>(i);
        rule.times = 1;
        rule.fault.kind = options_.kinds.empty()
                              ? kAll[Below(8)]
                              : options_.kinds[Below(static_cast<uint32_t>(options_.kinds.size()))];
        // With answerLength 0 (a bit write, whose answers mix a reply and acknowledgements) cut
        // and corruption positions are drawn within 6 bytes.
        const int length = answerLength > 0 ? answerLength : 6;
        switch (rule.fault.kind) {
        case ps4sim::FaultKind::Short:
            // A cut needs an answer of at least two bytes; for acknowledgements and mixed answers
            // the argument is -1.
            rule.fault.arg = answerLength > 1 ? static_cast<int>(Below(static_cast<uint32_t>(length))) : -1;
            break;
        case ps4sim::FaultKind::Corrupt:
            rule.fault.arg = static_cast<int>(Below(static_cast<uint32_t>(length)));
            break;
        case ps4sim::FaultKind::Nack: {
            int code = static_cast<int>(Below(256));
            rule.fault.arg = code == 0x06 ? 0x15 : code; // 0x06 would be a yes
            break;
        }
        case ps4sim::FaultKind::Noise:
            // Noise of 1 to 8, drawn uniformly.
            rule.fault.arg = 1 + static_cast<int>(Below(8));
            break;
        case ps4sim::FaultKind::Delay:
            // A delay of 1..maxDelayMs ms; std::max keeps Below's argument at least 1 when
            // maxDelayMs is 0 or less.
            rule.fault.arg =
                1 + static_cast<int>(Below(static_cast<uint32_t>(std::max(1, options_.maxDelayMs))));
            break;
        default:
            break;
        }
        sim_.AddFault(rule);
    }
}

// How long an operation may take at most: every attempt with a drain (one
// read of 50 ms) and each of its answers collected by two reads of the
// timeout (a reply cut short costs one read with bytes and one without),
// after a missed answer the wait for the line to fall quiet (two reads of
// the timeout), and a second of slack for a loaded machine.
int64_t Soak::BoundMs(Kind kind) const {
    // With a timeout of 50 units, t is 500 ms, readTx 6 * 1050 + 1000 = 7300 and writeTx 6 * 2050
    // + 1000 = 13300; a read's bound is then 8300 ms.
    const int64_t t = int64_t{options_.timeout} * 10;
    const int64_t readTx = 6 * (50 + 2 * t) + 2 * t;
    const int64_t writeTx = 6 * (50 + 4 * t) + 2 * t;
    int64_t bound = IsRead(kind) ? readTx : writeTx;
    // A bit write reads its byte or word before writing it, so it takes a read's bound on top:
    // 13300 + 7300 + 1000 = 21600 ms in the example above.
    if (kind == kWriteBitB || kind == kWriteBitW) {
        bound += readTx;
    }
    return bound + 1000;
}

// Gates come from the driver's own parser, as a host would configure them; a refusal is a finding
// and an unexpected result, and Draw drops the operation.
bool Soak::ParseGate(const std::string &text, bool block, int32_t gateType, int32_t blockSize,
                     GateAddr *gate) {
    GateDef def{};
    def.address = text.c_str();
    def.gateType = gateType;
    def.blockSize = blockSize;
    DriverRequest request{};
    request.context = &context_;
    request.op = block ? HUX_OP_BLOCK_PARSE : HUX_OP_SINGLE_PARSE;
    request.data = &def;
    if (HuxMain(&request) != HUX_OK) {
        Finding("the parser refused " + text);
        ++report_.unexpectedResults;
        return false;
    }
    *gate = def.gateAddr;
    return true;
}

void Soak::CheckRead(Kind kind, const GateAddr &gate, int bytes, int valueKind,
                     const std::vector<uint8_t> &buf, const std::string &text) {
    // Word gates index words, so index 100 of an MW gate is byte offset 200.
    const int offset = IsWord(kind) ? gate.index * 2 : gate.index;
    // The bytes the read delivered, where it delivered them whole.
    std::vector<int> got(static_cast<size_t>(bytes), -1);
    // Single and bit reads deliver their value little-endian in buf[2..3]; block reads fill buf
    // from byte 0. got stays -1 for bit reads, which compare the word instead.
    uint16_t word = static_cast<uint16_t>(buf[2] | (buf[3] << 8));
    if (IsBlock(kind)) {
        for (int i = 0; i < bytes; ++i) {
            got[i] = buf[i];
        }
    } else if (!IsBit(kind)) {
        got[0] = word & 0xFF;
        if (bytes == 2) {
            got[1] = word >> 8;
        }
    }
    bool wrong = false;
    std::string detail;
    // A bit read must return exactly 0 or 1, equal to the model's bit; a byte whose source is
    // Unknown is neither checked nor learned here.
    if (IsBit(kind)) {
        const Cell &cell = model_[offset]; // bits 0 to 7 lie in the first byte
        if (cell.source != Source::Unknown && word != ((cell.value >> gate.bit) & 1)) {
            wrong = true;
        }
    } else {
        // A single byte read must be extended to 16 bits: signed when valueKind is 1, unsigned
        // otherwise, so 0x9C must read 0xFF9C or 0x009C.
        if (!IsBlock(kind) && bytes == 1) {
            // The byte's extension to 16 bits.
            const uint16_t want = valueKind == 1 ? static_cast<uint16_t>(static_cast<int8_t>(word & 0xFF))
                                                 : static_cast<uint16_t>(word & 0xFF);
            if (word != want) {
                wrong = true;
            }
        }
        for (int i = 0; i < bytes; ++i) {
            Cell &cell = model_[offset + i];
            // Bytes left Unknown by a failed write are learned from this read instead of checked.
            if (cell.source == Source::Unknown) {
                cell = Cell{static_cast<uint8_t>(got[i]), Source::Read};
                ++report_.unknownResolved;
            } else if (cell.value != got[i]) {
                wrong = true;
                char b[64];
                std::snprintf(b, sizeof b, " [%d]: got %02x, memory %02x", i, got[i], cell.value);
                detail += b;
            }
        }
    }
    if (wrong) {
        ++report_.wrongValues;
        Finding(std::string("wrong value: ") + KindName(kind) + " " + text + detail);
        // The controller's memory is the truth from here on.
        const ps4sim::Bytes now =
            sim_.Peek(static_cast<uint16_t>(kMarkerStart + offset), static_cast<size_t>(bytes));
        // After a wrong value the model is reset from the controller's memory, so one bad read
        // gives one finding, not a chain of them.
        for (int i = 0; i < bytes; ++i) {
            model_[offset + i] = Cell{now[i], Source::Read};
        }
    }
}

void Soak::ApplyWrite(Kind kind, const GateAddr &gate, int bytes, uint16_t requested,
                      const std::vector<uint8_t> &data, uint64_t n) {
    const int offset = IsWord(kind) ? gate.index * 2 : gate.index;
    if (IsBlock(kind)) {
        for (int i = 0; i < bytes; ++i) {
            model_[offset + i] = Cell{data[i], Source::Write, n};
        }
    } else if (IsBit(kind)) {
        Cell &cell = model_[offset];
        // A bit write on an Unknown byte leaves it Unknown, since the other bits are not known.
        if (cell.source != Source::Unknown) {
            const uint8_t mask = static_cast<uint8_t>(1u << gate.bit);
            // Any non-zero request sets the bit; Draw sometimes requests 0x0100, which must set it
            // too.
            cell.value = requested != 0 ? (cell.value | mask) : (cell.value & ~mask);
            cell.source = Source::Write;
            cell.op = n;
        }
        // The rest of the byte or word went back as it was read.
    } else {
        // Single writes store the requested value low byte first, the byte order CheckRead reads
        // back.
        model_[offset] = Cell{static_cast<uint8_t>(requested & 0xFF), Source::Write, n};
        if (bytes == 2) {
            model_[offset + 1] = Cell{static_cast<uint8_t>(requested >> 8), Source::Write, n};
        }
    }
}

// One operation as drawn: its kind, gate and the host's buffer.
struct Operation {
    uint64_t n = 0;
    Kind kind = kReadByte;
    bool word = false;
    bool block = false;
    int count = 1;
    int bytes = 1;
    bool outside = false; // the gate's range ends beyond the marker area
    char text[16] = {};
    GateAddr gate{};
    uint16_t requested = 0; // single writes: the value
    int valueKind = 0;
    size_t used = 4; // the bytes of the buffer the operation may use; a canary follows
    std::vector<uint8_t> buf;
    // A copy of buf taken before the call, for CheckBuffer's comparison and as the data of block
    // writes.
    std::vector<uint8_t> before;
    std::string where; // " (operation n)"

    std::string Name() const { return std::string(KindName(kind)) + " " + text; }
};

// Bit kinds go through the single read and write operations; the gate, parsed as digital, carries
// the bit.
uint32_t OpCode(Kind kind) {
    switch (kind) {
    case kBlockReadB:
    case kBlockReadW:
        return HUX_OP_BLOCK_READ;
    case kBlockWriteB:
    case kBlockWriteW:
        return HUX_OP_BLOCK_WRITE;
    default:
        return IsRead(kind) ? HUX_OP_SINGLE_READ : HUX_OP_SINGLE_WRITE;
    }
}

// Returns false, and RunOne skips the operation, only when the parser refuses the drawn text.
bool Soak::Draw(uint64_t n, Operation *op) {
    op->n = n;
    op->kind = static_cast<Kind>(Below(kKindCount));
    op->word = IsWord(op->kind);
    op->block = IsBlock(op->kind);
    const bool bit = IsBit(op->kind);
    const int elementBytes = op->word ? 2 : 1;
    // Blocks hold 1 to 64 bytes either way: up to 64 bytes or 32 words.
    const int maxElements = op->word ? 32 : 64;
    op->count = op->block ? 1 + static_cast<int>(Below(static_cast<uint32_t>(maxElements))) : 1;
    op->bytes = op->count * elementBytes;
    // Now and then a gate whose range ends beyond the marker area.
    op->outside = Chance(0.02);
    const int areaElements = kAreaBytes / elementBytes;
    int index = 0;
    if (op->outside) {
        // The last element lies past the area: a single byte gets index 4096..4135, a block of 10
        // words 2039..2078 of 2048.
        index = areaElements - op->count + 1 + static_cast<int>(Below(40));
    } else {
        // In range: index is at most areaElements - count, so the block ends at the area's last
        // element at most.
        index = static_cast<int>(Below(static_cast<uint32_t>(areaElements - op->count + 1)));
    }
    const int bitNumber = bit ? static_cast<int>(Below(8)) : -1;
    // A word gate's text names its byte offset, which is even.
    const int textNumber = op->word ? index * 2 : index;
    if (bit) {
        std::snprintf(op->text, sizeof op->text, "M%c%05d.%d", op->word ? 'W' : 'B', textNumber, bitNumber);
    } else {
        std::snprintf(op->text, sizeof op->text, "M%c%05d", op->word ? 'W' : 'B', textNumber);
    }
    if (!ParseGate(op->text, op->block, bit ? HUX_GATE_DIGITAL : HUX_GATE_ANALOG, op->count, &op->gate)) {
        return false;
    }

    // The host's buffer with a canary behind what the operation may use.
    op->used = op->block ? static_cast<size_t>(op->bytes) : 4;
    op->buf.resize(op->used + 16);
    for (uint8_t &b : op->buf) {
        b = static_cast<uint8_t>(rng_());
    }
    // Single and bit writes put the value in buf[2..3], low byte first, where reads deliver
    // theirs; 10% of bit writes request 0x0100.
    if (!IsRead(op->kind) && !op->block) {
        op->requested =
            bit ? (Chance(0.1) ? 0x0100 : static_cast<uint16_t>(Below(2))) : static_cast<uint16_t>(rng_());
        op->buf[2] = static_cast<uint8_t>(op->requested & 0xFF);
        op->buf[3] = static_cast<uint8_t>(op->requested >> 8);
    }
    op->before = op->buf;
    // Drawn for every kind, but only CheckRead of single byte reads looks at it.
    op->valueKind = static_cast<int>(Below(3));
    char where[48];
    std::snprintf(where, sizeof where, " (operation %llu)", static_cast<unsigned long long>(n));
    op->where = where;
    return true;
}

// The operation through HuxMain with its faults scripted; its time in ms.
double Soak::Perform(Operation &op, GateTransfer &transfer, int32_t *result) {
    transfer.address = op.text;
    transfer.gateAddr = op.gate;
    transfer.valueKind = op.valueKind;
    // Single transfers pass a count of 7; CheckBuffer expects the driver to have set it to 1
    // unless it refused the operation.
    transfer.count = op.block ? op.count : 7;
    transfer.values = op.buf.data();
    DriverRequest request{};
    request.context = &context_;
    request.data = &transfer;
    request.op = OpCode(op.kind);

    const bool bitWrite = op.kind == kWriteBitB || op.kind == kWriteBitW;
    // A read expects one reply of its data plus 5 bytes, a write 1-byte acknowledgements, and a
    // bit write both, hence 0.
    const int answerLength = IsRead(op.kind) ? op.bytes + 5 : bitWrite ? 0 : 1;
    ScriptFaults(answerLength);
    if (options_.verbose) {
        soaklog::Mark("operation " + std::to_string(op.n) + ": " + KindName(op.kind) + " " + op.text);
    }
    const auto t0 = Clock::now();
    *result = HuxMain(&request);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    // Rules for frames never sent are dropped so they cannot hit the next operation.
    sim_.ClearFaults();
    return ms;
}

void Soak::Count(const Operation &op, int32_t result, double ms) {
    ++report_.ops;
    ++report_.opsByKind[KindName(op.kind)];
    if (options_.verbose) {
        soaklog::Mark("result " + std::to_string(result));
    }
    if (options_.trace) {
        std::fprintf(stderr, "%llu %s %s count %d -> %d in %.1f ms, buffer",
                     static_cast<unsigned long long>(op.n), KindName(op.kind), op.text, op.count, result, ms);
        // buf.size() - 16 is op.used; at most the first 8 bytes are printed.
        for (size_t i = 0; i < std::min<size_t>(op.buf.size() - 16, 8); ++i) {
            std::fprintf(stderr, " %02x", op.buf[i]);
        }
        std::fprintf(stderr, "\n");
    }
    // Results outside 0..2 are not tallied here; CheckResult reports them.
    if (result >= 0 && result <= 2) {
        ++report_.results[result];
    }
}

void Soak::CheckTime(const Operation &op, double ms) {
    const int64_t bound = BoundMs(op.kind);
    if (ms > report_.longestMs) {
        report_.longestMs = ms;
        report_.longestKind = KindName(op.kind);
        report_.boundOfLongestMs = static_cast<double>(bound);
    }
    if (ms > static_cast<double>(bound)) {
        ++report_.timeoutsExceeded;
        Finding(op.Name() + " took " + std::to_string(ms) + " ms" + op.where);
    }
}

void Soak::CheckResult(const Operation &op, int32_t result) {
    const bool bitWrite = op.kind == kWriteBitB || op.kind == kWriteBitW;
    // Outside the marker area the driver must refuse, except a bit write, whose first half is a
    // read and so must fail; -1 only fills want for gates inside.
    const int want = op.outside ? (bitWrite ? HUX_FAILED : HUX_REFUSED) : -1;
    if (op.outside) {
        if (result != want) {
            ++report_.unexpectedResults;
            Finding(op.Name() + " outside the marker area gave " + std::to_string(result) + op.where);
        } else {
            ++report_.refusedOutside;
        }
    } else if (result != HUX_OK && result != HUX_FAILED) {
        ++report_.unexpectedResults;
        Finding(op.Name() + " gave " + std::to_string(result) + op.where);
    }
}

// The transfer record as given (the count 1 for a single transfer that ran),
// the buffer changed only by a successful read and never past its end.
void Soak::CheckBuffer(const Operation &op, const GateTransfer &transfer, int32_t result) {
    if (std::memcmp(&transfer.gateAddr, &op.gate, sizeof op.gate) != 0 ||
        (!op.block && transfer.count != 1 && result != HUX_REFUSED) ||
        (op.block && transfer.count != op.count)) {
        ++report_.bufferViolations;
        Finding(std::string("transfer record changed: ") + op.text + op.where);
    }
    const auto used = static_cast<long>(op.used);
    // The 16 canary bytes past the used part must never change, whatever the result.
    bool bufferOk = std::equal(op.buf.begin() + used, op.buf.end(), op.before.begin() + used);
    // Failed operations and writes must leave the whole buffer as it was; a successful single read
    // may change only bytes 2 and 3.
    if (result != HUX_OK || !IsRead(op.kind)) {
        bufferOk = bufferOk && op.buf == op.before;
    } else if (!op.block) {
        bufferOk = bufferOk && op.buf[0] == op.before[0] && op.buf[1] == op.before[1];
    }
    if (!bufferOk) {
        ++report_.bufferViolations;
        Finding(std::string("host's buffer changed: ") + op.Name() + " result " + std::to_string(result) +
                op.where);
    }
}

// The model learns from a successful operation; a failed write may still
// have reached the controller, so its range is unknown until the next
// successful read or write.
void Soak::UpdateModel(const Operation &op, int32_t result) {
    if (op.outside) {
        return;
    }
    if (result != HUX_OK) {
        if (!IsRead(op.kind)) {
            const int offset = op.word ? op.gate.index * 2 : op.gate.index;
            for (int i = 0; i < op.bytes; ++i) {
                model_[offset + i].source = Source::Unknown;
            }
        }
        return;
    }
    if (IsRead(op.kind)) {
        CheckRead(op.kind, op.gate, op.bytes, op.valueKind, op.buf, std::string(op.text) + op.where);
        return;
    }
    // op.before serves as the written data, since CheckBuffer holds a write's buffer unchanged.
    ApplyWrite(op.kind, op.gate, op.bytes, op.requested, op.before, op.n);
    std::string info = op.Name() + op.where;
    if (options_.verbose) {
        const std::vector<std::string> lines = soaklog::Recent();
        size_t from = lines.size();
        // Only the log lines back to the last "-- operation " mark, the ones of this write, are
        // kept.
        while (from > 0 && lines[from - 1].rfind("-- operation ", 0) != 0) {
            --from;
        }
        for (size_t i = from; i < lines.size(); ++i) {
            info += "\n    log: " + lines[i];
        }
    }
    writes_[op.n] = info;
}

// The checks run before UpdateModel, so a model change only follows an operation already counted
// and checked.
void Soak::RunOne(uint64_t n) {
    Operation op;
    if (!Draw(n, &op)) {
        return;
    }
    GateTransfer transfer{};
    int32_t result = 0;
    const double ms = Perform(op, transfer, &result);
    Count(op, result, ms);
    CheckTime(op, ms);
    CheckResult(op, result);
    CheckBuffer(op, transfer, result);
    UpdateModel(op, result);
}

// Compares the model with the controller's memory once the line is quiet:
// a byte written by a write that returned 0 and holding something else is a
// lost write; any other known byte that changed was changed behind the
// driver's back.
void Soak::Checkpoint() {
    // Waits for faults and delays to pass before reading memory: with 200 ms delays and a timeout
    // of 50 units, 200 + 1500 + 50 = 1750 ms.
    std::this_thread::sleep_for(
        std::chrono::milliseconds(options_.maxDelayMs + 3 * options_.timeout * 10 + 50));
    ++report_.checkpoints;
    const ps4sim::Bytes memory = sim_.Peek(kMarkerStart, kAreaBytes);
    std::map<uint64_t, int> lost; // write operation -> bytes of it not in memory
    for (int i = 0; i < kAreaBytes; ++i) {
        Cell &cell = model_[i];
        if (cell.source == Source::Unknown) {
            ++report_.unknownResolved;
        } else if (cell.value != memory[i]) {
            if (cell.source == Source::Write) {
                // Lost bytes are grouped by the write that should have stored them, giving one
                // lost write per operation.
                ++lost[cell.op];
                ++report_.lostBytes;
            } else {
                char b[96];
                std::snprintf(b, sizeof b, "memory at %04x holds %02x, the model %02x (read or initial)",
                              kMarkerStart + i, memory[i], cell.value);
                Finding(b);
                ++report_.strayWrites;
            }
        }
        // Afterwards the model equals memory; Unknown bytes become Read, and the others keep their
        // source and operation.
        cell = Cell{memory[i], cell.source == Source::Unknown ? Source::Read : cell.source, cell.op};
    }
    for (const auto &entry : lost) {
        ++report_.lostWrites;
        const auto it = writes_.find(entry.first);
        const std::string what =
            it != writes_.end() ? it->second : "operation " + std::to_string(entry.first);
        Finding("lost write, " + std::to_string(entry.second) + " bytes not in memory: " + what);
    }
    // Cleared so the next checkpoint describes only its own writes; a Write byte from an earlier
    // batch shows only its operation number.
    writes_.clear();
}

void Soak::Finish() {
    std::lock_guard<std::mutex> lock(faultsMu_);
    report_.faultsByKind = faults_;
    report_.faults = 0;
    // The total is the sum over kinds, read under the same lock the trace sink takes.
    for (const auto &entry : faults_) {
        report_.faults += entry.second;
    }
}

// User plus system time of the whole process, every thread included.
double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace

Report Run(const Options &options) {
    Report report;
    const auto t0 = Clock::now();
    const double cpu0 = CpuSeconds();
    {
        Soak soak(options, report);
        // A failed setup returns at once with setupFailed set; the time fields stay unset.
        if (!soak.Setup()) {
            report.setupFailed = true;
            return report;
        }
        // Progress lines come every twentieth of the run, every operation when there are fewer
        // than 20.
        const uint64_t step = std::max<uint64_t>(1, options.ops / 20);
        for (uint64_t n = 1; n <= options.ops; ++n) {
            soak.RunOne(n);
            // The last operation skips this checkpoint because the final one below follows anyway.
            if (options.checkEvery != 0 && n % options.checkEvery == 0 && n != options.ops) {
                soak.Checkpoint();
            }
            if (options.progress && n % step == 0) {
                const double s = std::chrono::duration<double>(Clock::now() - t0).count();
                std::fprintf(stderr,
                             "hux_soak: %llu operations, %.1f s, wrong values %llu, lost writes %llu\n",
                             static_cast<unsigned long long>(n), s,
                             static_cast<unsigned long long>(report.wrongValues),
                             static_cast<unsigned long long>(report.lostWrites));
            }
        }
        // The final checkpoint settles every byte still in doubt before Finish copies the fault
        // tally; the inner block ends the Soak before the times are taken.
        soak.Checkpoint();
        soak.Finish();
    }
    report.wallSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    report.cpuSeconds = CpuSeconds() - cpu0;
    return report;
}

std::string Format(const Options &options, const Report &report) {
    std::ostringstream out;
    // Shortens the casts every %llu needs.
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    char b[256];
    std::snprintf(
        b, sizeof b,
        "hux_soak: seed %llu, fault rate %.3f per answer, delays up to %d ms, driver timeout %d ms, "
        "line %s\n",
        u(options.seed), options.rate, options.maxDelayMs, options.timeout * 10, report.line.c_str());
    out << b;
    out << "operations done:         " << report.ops << "\n";
    for (const auto &entry : report.opsByKind) {
        std::snprintf(b, sizeof b, "  %-22s %llu\n", entry.first.c_str(), u(entry.second));
        out << b;
    }
    std::snprintf(
        b, sizeof b,
        "results:                 0: %llu, 1: %llu (%llu outside the marker area, as expected), 2: %llu\n",
        u(report.results[0]), u(report.results[1]), u(report.refusedOutside), u(report.results[2]));
    out << b;
    out << "faults injected:         " << report.faults;
    if (!report.faultsByKind.empty()) {
        out << " (";
        bool first = true;
        for (const auto &entry : report.faultsByKind) {
            out << (first ? "" : ", ") << entry.first << " " << entry.second;
            first = false;
        }
        out << ")";
    }
    out << "\n";
    out << "wrong values delivered:  " << report.wrongValues << "\n";
    out << "lost writes:             " << report.lostWrites << " (" << report.lostBytes << " bytes)\n";
    out << "stray writes:            " << report.strayWrites << "\n";
    std::snprintf(
        b, sizeof b, "timeouts exceeded:       %llu (longest operation %.1f ms, a %s, bound %.0f ms)\n",
        u(report.timeoutsExceeded), report.longestMs, report.longestKind.c_str(), report.boundOfLongestMs);
    out << b;
    out << "buffer violations:       " << report.bufferViolations << "\n";
    out << "unexpected results:      " << report.unexpectedResults << "\n";
    std::snprintf(b, sizeof b,
                  "model:                   %llu checkpoints, %llu unknown bytes learned again\n",
                  u(report.checkpoints), u(report.unknownResolved));
    out << b;
    std::snprintf(b, sizeof b, "time:                    %.1f s wall, %.1f s CPU\n", report.wallSeconds,
                  report.cpuSeconds);
    out << b;
    for (const std::string &finding : report.findings) {
        out << "finding: " << finding << "\n";
    }
    // PASS or FAIL follows report.Clean(), not the findings printed above.
    out << (report.Clean() ? "PASS" : "FAIL") << "\n";
    return out.str();
}

} // namespace soak
