/*
 * Runs driver calls for a host and routes each log line the driver emits to the session that made
 * the call. A process-wide sink, installed once, counts each line and copies it into a per-thread
 * buffer. It then hands the line to the Session that tCalling marks on the current thread, or else
 * to the unclaimed callback. Call sets tCalling around each HuxMain invocation and restores the
 * previous value afterwards. Each typed method builds its parameter record locally, and Call wraps
 * it in request_, pointed at the session-owned context. Parse methods copy the driver's address
 * back into the Gate.
 */
#include "hostapp/client/session.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "kelvor.h"

namespace hc {

namespace {

// The session whose call is running on this thread: the driver logs on the
// calling thread, inside the call.
thread_local Session *tCalling = nullptr;
// The unclaimed sink is atomic, so SetUnclaimedLog on one thread never tears the pointer the sink
// reads on another.
std::atomic<UnclaimedLog> gUnclaimed{nullptr};
// This counts lines from every thread, claimed or not.
std::atomic<uint64_t> gLines{0};
// The fixed per-thread buffer needs no allocation; lines longer than 255 characters are truncated.
thread_local char tLastLine[256] = {};

void CopyName(char (&field)[HUX_NAME_SIZE], const std::string &name) {
    // Zeroing the whole field, then copying at most size-1 characters, leaves the name always
    // terminated; longer names are cut.
    std::memset(field, 0, sizeof field);
    std::strncpy(field, name.c_str(), sizeof field - 1);
}

} // namespace

struct SinkAccess {
    static void Sink(int32_t level, const char *line, void *) {
        ++gLines;
        // Formatting with "%s" into the fixed buffer truncates and never allocates.
        std::snprintf(tLastLine, sizeof tLastLine, "%s", line);
        if (tCalling != nullptr) {
            tCalling->Deliver(level, line);
            return;
        }
        if (const UnclaimedLog sink = gUnclaimed.load()) {
            sink(level, line);
        }
    }
    // Once per process; the logger has one sink, and this one hands each
    // line to the session whose call is running on the calling thread.
    static void Install() {
        // A function-local static initializer runs once, even when sessions are created on several
        // threads at the same time.
        static const bool installed = [] {
            kelvor_set_min_level(0);
            kelvor_set_sink(&SinkAccess::Sink, nullptr);
            return true;
        }();
        (void)installed;
    }
};

uint64_t DriverLinesSeen() {
    return gLines.load();
}

const char *LastDriverLine() {
    return tLastLine;
}

void SetUnclaimedLog(UnclaimedLog sink) {
    // The sink is installed here too, so unclaimed lines arrive even before any Session exists.
    SinkAccess::Install();
    gUnclaimed = sink;
}

const char *ResultName(int32_t result) {
    switch (result) {
    case HUX_OK:
        return "ok";
    case HUX_REFUSED:
        return "refused";
    case HUX_FAILED:
        return "failed";
    default:
        return "unknown result";
    }
}

Session::Session() {
    SinkAccess::Install();
}

Session::Session(HuxMainFn entry) : entry_(entry) {
    SinkAccess::Install();
}

bool Session::Load(const std::string &path, std::string *error) {
    if (!LoadDriver(path, &library_, error)) {
        return false;
    }
    entry_ = library_.entry;
    return true;
}

void Session::Deliver(int32_t level, const char *line) {
    // Returning early when neither live nor keep is set skips building a string for a line nobody
    // wants.
    if (!live_ && !keep_) {
        return;
    }
    // The text is copied once into a std::string that serves both the callback and the kept log.
    LogLine l{level, line};
    if (live_) {
        live_(l);
    }
    if (keep_) {
        log_.push_back(std::move(l));
    }
}

void Session::SetLive(std::function<void(const LogLine &)> live, bool keep) {
    live_ = std::move(live);
    keep_ = keep;
}

std::vector<LogLine> Session::TakeLog() {
    std::vector<LogLine> out;
    // Swapping leaves log_ empty, so the next TakeLog returns only newer lines.
    out.swap(log_);
    return out;
}

int32_t Session::Call(uint32_t op, void *data) {
    // The request is reset on every call, so fields from an earlier operation never reach the
    // driver.
    request_ = DriverRequest{};
    request_.context = &store_.context;
    request_.op = op;
    request_.data = data;
    // The outer session is saved and restored, so a call made inside another call's live callback
    // still routes later lines to the outer session.
    Session *outer = tCalling;
    tCalling = this;
    const int32_t r = entry_(&request_);
    tCalling = outer;
    return r;
}

int32_t Session::GetInfo(DriverInfo *info) {
    return Call(HUX_OP_GET_INFO, info);
}

int32_t Session::ColdStart(const std::string &name, int32_t timeout, const LineSettings &settings,
                           bool enabled) {
    StartParams p{};
    CopyName(p.name, name);
    p.enabled = enabled ? 1 : 0;
    p.timeout = timeout;
    p.settings = settings;
    return Call(HUX_OP_COLD_START, &p);
}

int32_t Session::WarmStart() {
    return Call(HUX_OP_WARM_START, nullptr);
}

int32_t Session::CloseCom() {
    return Call(HUX_OP_CLOSE_COM, nullptr);
}

int32_t Session::ReOpenCom() {
    return Call(HUX_OP_REOPEN_COM, nullptr);
}

int32_t Session::EndHux() {
    return Call(HUX_OP_END, nullptr);
}

int32_t Session::ChangeParams(const std::string &name, int32_t timeout, const LineSettings &settings) {
    ::ChangeParams p{};
    CopyName(p.name, name);
    p.timeout = timeout;
    p.settings = settings;
    return Call(HUX_OP_CHANGE_PARAMS, &p);
}

int32_t Session::ParseSingle(Gate &gate, int32_t gateType) {
    GateDef def{};
    def.address = gate.text.c_str();
    // A gateType of -1 picks the type from the text: "MB00012.3" is digital and "MW00040" is
    // analog.
    def.gateType = gateType == -1 ? gate.GateType() : gateType;
    def.gateAddr = gate.addr;
    const int32_t r = Call(HUX_OP_SINGLE_PARSE, &def);
    // The address is copied back whatever the result is.
    gate.addr = def.gateAddr;
    return r;
}

int32_t Session::ParseBlock(Gate &gate, int32_t blockSize) {
    GateDef def{};
    def.address = gate.text.c_str();
    def.blockSize = blockSize;
    def.gateAddr = gate.addr;
    const int32_t r = Call(HUX_OP_BLOCK_PARSE, &def);
    gate.addr = def.gateAddr;
    return r;
}

int32_t Session::SingleRead(const Gate &gate, int32_t valueKind, uint16_t *value) {
    uint8_t buffer[4] = {};
    GateTransfer t{};
    t.address = gate.text.c_str();
    t.gateAddr = gate.addr;
    t.valueKind = valueKind;
    t.count = 1;
    t.values = buffer;
    const int32_t r = Call(HUX_OP_SINGLE_READ, &t);
    // The single-value word: offset 2, little-endian.
    *value = static_cast<uint16_t>(buffer[2] | buffer[3] << 8);
    return r;
}

int32_t Session::SingleWrite(const Gate &gate, uint16_t value) {
    // The value goes at offset 2, low byte first, the same layout SingleRead decodes.
    uint8_t buffer[4] = {0, 0, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    GateTransfer t{};
    t.address = gate.text.c_str();
    t.gateAddr = gate.addr;
    t.count = 1;
    t.values = buffer;
    return Call(HUX_OP_SINGLE_WRITE, &t);
}

int32_t Session::BlockRead(const Gate &gate, int32_t count, uint8_t *buffer) {
    GateTransfer t{};
    t.address = gate.text.c_str();
    t.gateAddr = gate.addr;
    t.count = count;
    t.values = buffer;
    return Call(HUX_OP_BLOCK_READ, &t);
}

int32_t Session::BlockWrite(const Gate &gate, int32_t count, const uint8_t *buffer) {
    GateTransfer t{};
    t.address = gate.text.c_str();
    t.gateAddr = gate.addr;
    t.count = count;
    t.values = const_cast<uint8_t *>(buffer); // the driver only reads a write's values
    return Call(HUX_OP_BLOCK_WRITE, &t);
}

int32_t Session::BlockRead(const Gate &gate, int32_t count, std::vector<uint8_t> *bytes) {
    // A count below 1 still goes to the driver (a script may ask it that)
    // and gives back no bytes.
    const size_t n = count > 0 ? static_cast<size_t>(count) * (gate.IsWord() ? 2 : 1) : 0;
    // The buffer holds at least HUX_MAX_BLOCK_BYTES because the driver may fill all of it, and
    // more when the request is larger.
    std::vector<uint8_t> buffer(n < HUX_MAX_BLOCK_BYTES ? HUX_MAX_BLOCK_BYTES : n);
    const int32_t r = BlockRead(gate, count, buffer.data());
    // The result is trimmed to the element bytes, discarding whatever else the driver wrote.
    buffer.resize(n);
    *bytes = std::move(buffer);
    return r;
}

int32_t Session::BlockWrite(const Gate &gate, int32_t count, const std::vector<uint8_t> &bytes) {
    std::vector<uint8_t> buffer(bytes);
    // The copy is padded with zeros to the size the driver may read.
    buffer.resize(HUX_MAX_BLOCK_BYTES > bytes.size() ? HUX_MAX_BLOCK_BYTES : bytes.size());
    return BlockWrite(gate, count, buffer.data());
}

} // namespace hc
