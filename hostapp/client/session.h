// One connection to the driver as a host holds it: the records the host owns
// (the context with room to spare), typed calls through HuxMain that return
// the driver's result unchanged, and the driver's log lines of this
// session's calls, taken after a call or handed over as they arrive. Lines
// are told apart by the thread that made the call, so sessions on several
// threads each get their own.
#ifndef HUXCLIENT_SESSION_H
#define HUXCLIENT_SESSION_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "driver/abi/huxdrvr.h"
#include "hostapp/client/gate.h"
#include "hostapp/client/library.h"

namespace hc {

struct LogLine {
    int32_t level = 0;
    std::string text;
};

const char *ResultName(int32_t result); // "ok", "refused", "failed"

class Session {
  public:
    Session();
    explicit Session(HuxMainFn entry);
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Loads the driver (see LoadDriver) for this session.
    bool Load(const std::string &path, std::string *error);
    void Use(HuxMainFn entry) { entry_ = entry; }
    HuxMainFn Entry() const { return entry_; }

    // Every operation returns the driver's result unchanged.
    int32_t Call(uint32_t op, void *data);
    int32_t GetInfo(DriverInfo *info);
    int32_t ColdStart(const std::string &name, int32_t timeout, const LineSettings &settings,
                      bool enabled = true);
    int32_t WarmStart();
    int32_t CloseCom();
    int32_t ReOpenCom();
    int32_t EndHux();
    int32_t ChangeParams(const std::string &name, int32_t timeout, const LineSettings &settings);
    // Parses `gate.text` into gate.addr: the single parser with the gate
    // type its form asks for (or `gateType` when not -1), or the block parser.
    int32_t ParseSingle(Gate &gate, int32_t gateType = -1);
    int32_t ParseBlock(Gate &gate, int32_t blockSize);
    int32_t SingleRead(const Gate &gate, int32_t valueKind, uint16_t *value);
    int32_t SingleWrite(const Gate &gate, uint16_t value);
    // Blocks: the caller's buffer holds at least HUX_MAX_BLOCK_BYTES bytes
    // (the driver may use all of them); nothing is allocated.
    int32_t BlockRead(const Gate &gate, int32_t count, uint8_t *buffer);
    int32_t BlockWrite(const Gate &gate, int32_t count, const uint8_t *buffer);
    // The same with the bytes of `count` elements in a vector.
    int32_t BlockRead(const Gate &gate, int32_t count, std::vector<uint8_t> *bytes);
    int32_t BlockWrite(const Gate &gate, int32_t count, const std::vector<uint8_t> &bytes);

    ComContext &Context() { return store_.context; }
    const ComContext &Context() const { return store_.context; }

    // Log lines of this session's calls since the last TakeLog.
    std::vector<LogLine> TakeLog();
    // Also hand each line to `live` as it arrives (nullptr: stop); with
    // `keep` false the lines are not kept for TakeLog.
    void SetLive(std::function<void(const LogLine &)> live, bool keep = true);

  private:
    friend struct SinkAccess;
    void Deliver(int32_t level, const char *line);

    HuxMainFn entry_ = nullptr;
    DriverLibrary library_;
    // The context the host allocates: the driver's 135 bytes and room to spare.
    struct Store {
        ComContext context;
        uint8_t spare[64];
    } store_{};
    DriverRequest request_{};
    std::vector<LogLine> log_;
    std::function<void(const LogLine &)> live_;
    bool keep_ = true;
};

// The driver's log lines of this process so far, every session's and the
// unclaimed ones, counted without allocating (a benchmark's measured loop).
uint64_t DriverLinesSeen();
// The latest line the driver logged on the calling thread ("" none), kept
// without allocating.
const char *LastDriverLine();

// Where log lines go that arrive outside any session's call (nullptr: dropped).
using UnclaimedLog = void (*)(int32_t level, const char *line);
void SetUnclaimedLog(UnclaimedLog sink);

} // namespace hc

#endif // HUXCLIENT_SESSION_H
