// One controller on its serial line: a driver session of its own, a thread
// that runs the poll cycle into the gateway's cache, and the writes the
// server hands over, which go ahead of polling.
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
    // Queues a write; `done` runs on the controller's thread.
    void Submit(std::vector<WriteOp> writes, Done done);
    // Ends the driver for good (after every controller stopped).
    int32_t EndDriver();

    const std::string &Name() const { return config_.name; }
    uint64_t Cycles() const { return cycles_; }

  private:
    struct Job {
        std::vector<WriteOp> writes;
        Done done;
    };

    int32_t Call(uint32_t op, void *data);
    int32_t ReadBlock(const PollBlock &block, uint8_t *out);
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

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Job> jobs_;
    bool stop_ = false;
    std::thread thread_;
};

} // namespace hg

#endif // HUXGATE_CONTROLLER_H
