// One controller on its serial line: a driver session of its own, a thread
// that reads the poll blocks into the controller's marker cache, each when
// it is due (its last attempt plus its class's interval; among due blocks
// the one most overdue for its interval first, so that a line that cannot
// keep up stretches every class alike), and the write requests the fronts
// hand over. Writes go first, but while poll blocks are due a write request
// alternates with one block read, so that no write load starves the polls;
// a request that has waited past its deadline is dropped unperformed.
// Outcomes are the core's own, not any front's protocol.
#ifndef HUXGATE_CORE_LINE_H
#define HUXGATE_CORE_LINE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostapp/client/session.h"
#include "hostapp/huxgate/core/cache.h"
#include "hostapp/huxgate/core/config.h"
#include "hostapp/huxgate/core/stats.h"
#include "hostapp/huxgate/core/writes.h"

namespace hg {

int64_t NowMs(); // monotonic

enum class WriteOutcome {
    kConfirmed, // the controller confirmed every part
    kRefused,   // the driver refused a part (a range it will not write); the parts before it were written
    kFailed,    // a part went unconfirmed after the driver's attempts, or the line is down: unknown
    kExpired,   // not started within write_timeout_ms: not carried out
    kStopped,   // the gateway stopped first: not carried out
};
const char *WriteOutcomeName(WriteOutcome outcome);

class Line {
  public:
    using Done = std::function<void(WriteOutcome outcome)>;
    // Write requests waiting at most; one more is refused as busy.
    static constexpr size_t kWriteQueue = 16;
    enum class Queued { kYes, kFull, kStopped };

    Line(HuxMainFn driver, const ControllerConfig &config, const std::string &port, MarkerCache &cache,
         LineStats &stats);
    ~Line();
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;

    // Opens the line and learns the marker area. False with `error` when the
    // ranges reach past the area the controller reports.
    bool Start(std::string *error);
    // Starts the poll thread.
    void Run();
    // Stops the thread and closes the line; queued writes end kStopped.
    void Stop();
    // Queues a write request that arrived at `arrivedMs`. `done` runs on the
    // line's thread, or on its timer's when the request's deadline (arrival
    // + write_timeout_ms) passes before it was started; when the request is
    // not queued, `done` is not called.
    Queued Submit(std::vector<WriteOp> writes, int64_t arrivedMs, Done done);
    // A read of `bytes` marker bytes (1..64) from byte `offset`, through the
    // driver now rather than from the cache: queued with the write requests
    // (the same queue, share of the line, deadline and outcomes; kConfirmed
    // with the bytes the controller answered, after a missed answer only
    // when a second read agrees, else no bytes). The cache is left as it is.
    using ReadDone = std::function<void(WriteOutcome outcome, const std::vector<uint8_t> &bytes)>;
    Queued SubmitRead(uint32_t offset, uint32_t bytes, int64_t arrivedMs, ReadDone done);
    // Ends the driver for good (after every line stopped).
    int32_t EndDriver();

    const std::string &Name() const { return config_.name; }
    // Rounds of the fastest class: every one of its blocks read once more.
    uint64_t Cycles() const { return cycles_; }
    // Block reads made again to confirm one after a missed answer.
    uint64_t Confirmations() const { return confirmations_; }
    // Writes read back because the driver confirmed them after a missed answer.
    uint64_t WriteChecks() const { return writeChecks_; }

  private:
    struct Job {
        std::vector<WriteOp> writes;
        int64_t deadlineMs = 0;
        Done done;
        // A read instead of writes: readBytes > 0, its bytes into readInto.
        uint32_t readOffset = 0;
        uint32_t readBytes = 0;
        std::shared_ptr<std::vector<uint8_t>> readInto;
    };
    Queued Queue(Job job);

    // A call that notes whether the driver missed an answer on the way.
    int32_t Transact(TxKind kind, uint32_t op, void *data, LineStats::Wire wire);
    int32_t ReadBlock(const PollBlock &block, uint8_t *out);
    // A poll block read; after a missed answer its bytes count only when a
    // second read gives the same. True when `out` holds bytes to store.
    bool PollBlockRead(const PollBlock &block, uint8_t *out, bool *answered);
    WriteOutcome Execute(const std::vector<WriteOp> &writes);
    // A write the driver confirmed after a missed answer, checked against
    // what the controller holds (two agreeing reads).
    WriteOutcome ReadBack(const WriteOp &op);
    WriteOutcome ExecuteRead(const Job &job);
    bool CheckArea(std::string *error);
    void Loop();
    // The due block most overdue for its interval at `now`; -1 when none is
    // due, with the time the next one will be in `nextDue`.
    int DueBlock(int64_t now, int64_t *nextDue) const;
    // Reads block `i` into the cache; false when the line gave no answer.
    bool ReadOne(size_t i);
    // A class's round is over: its time, and a line that cannot keep up said once.
    void RoundDone(size_t cls, int64_t now);
    // Runs one queued write request; false when there was none.
    bool RunOneJob();
    // Answers kExpired to every queued request past its deadline.
    void ExpireJobs();
    void TimerLoop();
    // Waits until `untilMs` or a stop; jobs are served meanwhile when `serve`.
    void Wait(int64_t untilMs, bool serve);
    void LineDown();
    bool Stopping();
    void OnDriverLine(const hc::LogLine &line);

    // Clean transactions after a missed answer before a single read is
    // trusted: the first one may itself have taken the late answer to an
    // earlier request.
    static constexpr int kCleanToTrust = 2;

    ControllerConfig config_;
    std::string port_;
    MarkerCache &cache_;
    LineStats &stats_;
    hc::Session session_;
    bool areaChecked_ = false;
    bool disabled_ = false;
    bool down_ = false;
    int failedReads_ = 0; // block reads in a row with no answer, whatever their classes
    std::vector<int64_t> lastAttemptMs_; // per block; INT64_MIN never
    std::vector<int64_t> lastGoodMs_;    // per block; INT64_MIN never
    std::vector<int64_t> roundStartMs_;  // per class; INT64_MIN none yet
    std::vector<int> slowRounds_;        // per class: rounds in a row well over the interval
    bool saidOverloaded_ = false;
    int backoffMs_ = 0;
    std::atomic<uint64_t> cycles_{0};
    std::atomic<uint64_t> confirmations_{0};
    std::atomic<uint64_t> writeChecks_{0};
    std::atomic<uint64_t> retries_{0}; // the driver's retry lines so far
    // Clean transactions since the last missed answer, up to kCleanToTrust.
    int clean_ = kCleanToTrust;

    std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable timerCv_;
    std::deque<Job> jobs_;
    bool stop_ = false;
    std::thread thread_;
    std::thread timer_;
};

} // namespace hg

#endif // HUXGATE_CORE_LINE_H
