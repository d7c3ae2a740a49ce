// One controller on its serial line: a driver session of its own, a thread
// that runs the poll cycle into the gateway's cache, and the writes the
// server hands over. Writes go first, but while poll blocks are due a write
// request alternates with one block read, so that no write load starves the
// polls; a write that has waited past its deadline is dropped unperformed.
#ifndef HUXGATE_CONTROLLER_H
#define HUXGATE_CONTROLLER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/host/huxdrvr.h"
#include "hostapp/huxgate/gateway.h"

namespace hg {

int64_t NowMs(); // monotonic

// The driver library, loaded once; every controller has its own context.
struct Driver {
    HuxMainFn entry = nullptr;
};

class Controller {
  public:
    // `done` gets the Modbus outcome of a write: 0 confirmed, else an exception code.
    using Done = std::function<void(uint8_t outcome)>;

    Controller(const Driver &driver, Gateway &gateway, int index, const std::string &port);
    ~Controller();
    Controller(const Controller &) = delete;
    Controller &operator=(const Controller &) = delete;

    // Opens the line and learns the marker area. False with `error` when the
    // maps reach past the area the controller reports.
    bool Start(std::string *error);
    // Starts the poll thread.
    void Run();
    // Stops the thread and closes the line; pending writes fail.
    void Stop();
    // The last marker area read (start, last address); false when unknown.
    bool MarkerArea(uint16_t *start, uint16_t *end);
    // Write requests waiting at most; one more is refused as busy.
    static constexpr size_t kWriteQueue = 16;
    enum class Queued { kYes, kFull, kStopped };
    // Queues a write request that arrived at `arrivedMs`; `done` runs on the
    // controller's thread, or on its timer's when the request's deadline
    // (arrival + write_timeout_ms) passes before it was started. When it
    // is not queued, `done` is not called.
    Queued Submit(std::vector<WriteOp> writes, int64_t arrivedMs, Done done);
    // Ends the driver for good (after every controller stopped).
    int32_t EndDriver();

    const std::string &Name() const { return config_.name; }
    uint64_t Cycles() const { return cycles_; }
    // Block reads made again to confirm one after a missed answer.
    uint64_t Confirmations() const { return confirmations_; }

  private:
    struct Job {
        std::vector<WriteOp> writes;
        int64_t deadlineMs = 0;
        Done done;
    };

    int32_t Call(uint32_t op, void *data);
    // A call that notes whether the driver missed an answer on the way.
    int32_t Transact(uint32_t op, void *data);
    int32_t ReadBlock(const PollBlock &block, uint8_t *out);
    // A poll block read; after a missed answer its bytes count only when a
    // second read gives the same. True when `out` holds bytes to store.
    bool PollBlockRead(const PollBlock &block, uint8_t *out, bool *answered);
    // Runs one queued write request; false when there was none.
    bool RunOneJob();
    // Answers 0B to every queued request past its deadline.
    void ExpireJobs();
    void TimerLoop();
    uint8_t Execute(const std::vector<WriteOp> &writes);
    bool CheckArea(std::string *error);
    void Loop();
    void PollCycle();
    void RunJobs();
    // Waits until `untilMs` or a stop; jobs are served meanwhile when `serve`.
    void Wait(int64_t untilMs, bool serve);
    void LineDown();
    bool Stopping();

    Driver driver_;
    Gateway &gateway_;
    int index_;
    ControllerConfig config_;
    std::string port_;
    struct Store {
        ComContext context;
        uint8_t spare[64];
    } store_{};
    bool areaChecked_ = false;
    bool disabled_ = false;
    bool down_ = false;
    int failedCycles_ = 0;
    int backoffMs_ = 0;
    std::atomic<uint64_t> cycles_{0};
    std::atomic<uint64_t> confirmations_{0};
    // Clean transactions after a missed answer before a single read is
    // trusted: the first one may itself have taken the late answer to an
    // earlier request.
    static constexpr int kCleanToTrust = 2;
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

#endif // HUXGATE_CONTROLLER_H
