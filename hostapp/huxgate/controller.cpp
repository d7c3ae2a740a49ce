/*
 * Drives one controller over its serial line through the driver's entry point, and each call
 * carries this controller's own context. Start opens the line and checks the configured maps
 * against the marker area. Run then starts a poll thread (Loop) and a timer thread (TimerLoop).
 * Loop repeats PollCycle, which runs one queued write before each poll block read and stores the
 * bytes in the gateway; after repeated silence it closes the line and reopens it with a growing
 * back-off. Submit queues write jobs under mu_, and each queued job's done runs once, from
 * RunOneJob, ExpireJobs or Stop, never with mu_ held.
 */
#include "hostapp/huxgate/controller.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "hostapp/huxgate/log.h"

namespace hg {

namespace {

// Poll cycles in a row with no good read before the line counts as lost.
constexpr int kCyclesToLose = 3;
// The back-off between reopen attempts grows to this many times retry_ms.
constexpr int kMaxBackoffFactor = 16;
// Reads of one block to find two that agree, after a missed answer.
constexpr int kConfirmTries = 3;

// Formats a 16-bit address as four lower-case hex digits and an 'h', so 0x03ff gives "03ffh"; the
// 8-byte buffer holds those five characters and the terminator.
std::string Hex4(uint16_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04xh", v);
    return text;
}

} // namespace

// Uses the steady clock, so deadlines and ages do not move when the wall clock is set.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// config_ is a copy of this controller's entry in the gateway's configuration, picked by index,
// which must be in range.
Controller::Controller(const Driver &driver, Gateway &gateway, int index, const std::string &port)
    : driver_(driver), gateway_(gateway), index_(index),
      config_(gateway.GetConfig().controllers[static_cast<size_t>(index)]), port_(port) {}

// If Run never started the threads, Stop closes nothing here and only fails any queued jobs.
Controller::~Controller() {
    Stop();
}

// Every driver call passes store_.context, this controller's state alone, so several controllers
// share one driver entry without sharing state.
int32_t Controller::Call(uint32_t op, void *data) {
    DriverRequest request{};
    request.context = &store_.context;
    request.op = op;
    request.data = data;
    return driver_.entry(&request);
}

// A call counts as missed when it returns HUX_FAILED or when DriverRetries() moved during it, and
// a miss resets clean_ to 0. Each HUX_OK call without a miss raises clean_ by one, up to
// kCleanToTrust. After a miss it therefore takes two clean OK calls before PollBlockRead trusts a
// single read again. Other results leave clean_ as it is.
int32_t Controller::Transact(uint32_t op, void *data) {
    const uint64_t before = DriverRetries();
    const int32_t r = Call(op, data);
    if (r == HUX_FAILED || DriverRetries() != before) {
        clean_ = 0;
    } else if (r == HUX_OK && clean_ < kCleanToTrust) {
        ++clean_;
    }
    return r;
}

bool Controller::Start(std::string *error) {
    SetThreadSource(config_.name);
    StartParams p{};
    // p is zeroed and at most one byte less than the field is copied, so a long port name is cut
    // but its last byte stays zero.
    std::strncpy(p.name, port_.c_str(), sizeof p.name - 1);
    p.enabled = 1;
    p.timeout = config_.timeout;
    p.settings = config_.settings;
    const int32_t r = Transact(HUX_OP_COLD_START, &p);
    // A failed open is not fatal. down_ makes Loop wait backoffMs_ and then try HUX_OP_REOPEN_COM,
    // and Execute fails writes until the line is back.
    if (r != HUX_OK) {
        Log(Level::Warning, config_.name + ": cannot open " + port_ + " (result " + std::to_string(r) +
                                "); retrying in the background");
        down_ = true;
        backoffMs_ = config_.retryMs;
    }
    // If the open gave no marker area (markerEnd still 0), CheckArea passes, and PollCycle checks
    // again after each read.
    const bool ok = CheckArea(error);
    SetThreadSource("");
    return ok;
}

bool Controller::MarkerArea(uint16_t *start, uint16_t *end) {
    *start = store_.context.markerStart;
    *end = store_.context.markerEnd;
    return *end != 0;
}

// The maps must lie in the marker area the controller reports; checked once,
// as soon as the area is known.
bool Controller::CheckArea(std::string *error) {
    // Checks at most once, and only after markerEnd has become nonzero; until then every call
    // passes.
    if (areaChecked_ || store_.context.markerEnd == 0) {
        return true;
    }
    areaChecked_ = true;
    const uint16_t start = store_.context.markerStart;
    const uint16_t end = store_.context.markerEnd;
    // end is the last address, so start 0x0000 and end 0x03ff give 1024 bytes. An end below start
    // gives 0, which every map fails.
    const uint32_t size = end >= start ? static_cast<uint32_t>(end - start) + 1 : 0;
    Log(Level::Info, config_.name + ": marker area " + Hex4(start) + " to " + Hex4(end) + ", " +
                         std::to_string(size) + " bytes");
    for (const MapEntry &m : config_.maps) {
        if (m.LastByte() >= size) {
            *error = config_.name + ": the " + TableName(m.table) + " map of line " + std::to_string(m.line) +
                     " (" + m.gate + ", count " + std::to_string(m.count) +
                     ") runs past the marker area of " + std::to_string(size) + " bytes";
            // While disabled_ is set, Loop no longer polls; it only serves write requests, and
            // Execute answers each of them as failed.
            disabled_ = true;
            return false;
        }
    }
    return true;
}

void Controller::Run() {
    thread_ = std::thread([this] { Loop(); });
    timer_ = std::thread([this] { TimerLoop(); });
}

void Controller::Stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // stop_ is set under mu_ because Wait, TimerLoop and Submit test it under the same lock;
        // they cannot miss it between their test and their wait.
        stop_ = true;
    }
    cv_.notify_all();
    timerCv_.notify_all();
    if (timer_.joinable()) {
        timer_.join();
    }
    // Both threads are joined before the line is closed, so the close never overlaps a driver call
    // of the poll thread.
    if (thread_.joinable()) {
        thread_.join();
        SetThreadSource(config_.name);
        Call(HUX_OP_CLOSE_COM, nullptr);
        SetThreadSource("");
    }
    // Jobs left once both threads have ended fail here. The callbacks run outside the lock, so
    // they may call Submit, which then returns kStopped.
    std::deque<Job> left;
    {
        std::lock_guard<std::mutex> lock(mu_);
        left.swap(jobs_);
    }
    for (Job &job : left) {
        job.done(kTargetFailed);
    }
}

int32_t Controller::EndDriver() {
    SetThreadSource(config_.name);
    const int32_t r = Call(HUX_OP_END, nullptr);
    SetThreadSource("");
    return r;
}

Controller::Queued Controller::Submit(std::vector<WriteOp> writes, int64_t arrivedMs, Done done) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) {
        return Queued::kStopped;
    }
    // At most kWriteQueue (16) jobs wait. The 17th is refused with kFull, and its done is never
    // called.
    if (jobs_.size() >= kWriteQueue) {
        return Queued::kFull;
    }
    // The deadline counts from arrival on the monotonic clock: arrivedMs 1000 with
    // write_timeout_ms 2000 gives a deadline of 3000.
    jobs_.push_back(Job{std::move(writes), arrivedMs + config_.writeTimeoutMs, std::move(done)});
    // cv_ wakes a serving Wait on the poll thread. timerCv_ makes TimerLoop recompute its next
    // deadline, which may now be earlier.
    cv_.notify_all();
    timerCv_.notify_all();
    return Queued::kYes;
}

void Controller::ExpireJobs() {
    std::vector<Job> expired;
    {
        std::lock_guard<std::mutex> lock(mu_);
        const int64_t now = NowMs();
        for (auto it = jobs_.begin(); it != jobs_.end();) {
            if (now >= it->deadlineMs) {
                // Jobs are moved out under the lock and answered after it. A job that RunOneJob
                // has already taken is no longer in jobs_, so it cannot be answered twice.
                expired.push_back(std::move(*it));
                it = jobs_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Job &job : expired) {
        job.done(kTargetFailed);
    }
}

// The deadlines are kept here, not on the line's thread, which may spend
// seconds in one driver call while the requests behind it run out of time.
void Controller::TimerLoop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
        // INT64_MAX means no job is waiting, and the loop then sleeps until Submit or Stop
        // notifies.
        int64_t next = INT64_MAX;
        for (const Job &job : jobs_) {
            next = std::min(next, job.deadlineMs);
        }
        if (next != INT64_MAX && next <= NowMs()) {
            // ExpireJobs takes mu_ itself, so the lock is released around the call.
            lock.unlock();
            ExpireJobs();
            lock.lock();
            continue;
        }
        if (next == INT64_MAX) {
            timerCv_.wait(lock);
        } else {
            // A wake-up before the deadline, spurious or caused by a new job, only leads to
            // another pass that recomputes next.
            timerCv_.wait_for(lock, std::chrono::milliseconds(next - NowMs()));
        }
    }
}

// Reads block.bytes bytes of area B from block.offset into out through Transact, so a miss here
// resets clean_.
int32_t Controller::ReadBlock(const PollBlock &block, uint8_t *out) {
    const std::string text = GateText('B', block.offset);
    GateTransfer t{};
    t.address = text.c_str();
    t.gateAddr = GateAddr{0, 'B', static_cast<int32_t>(block.offset), -1, 8};
    t.count = static_cast<int32_t>(block.bytes);
    t.values = out;
    return Transact(HUX_OP_BLOCK_READ, &t);
}

bool Controller::PollBlockRead(const PollBlock &block, uint8_t *out, bool *answered) {
    // trusted is sampled before the read. A single read stands on its own only when no miss came
    // before it or during it.
    const bool trusted = clean_ >= kCleanToTrust;
    *answered = ReadBlock(block, out) == HUX_OK;
    if (!*answered) {
        return false;
    }
    if (trusted && clean_ >= kCleanToTrust) {
        return true;
    }
    // An answer went missing on the way here: the bytes may be the late
    // answer to an earlier request. They count when a second read agrees.
    uint8_t again[HUX_MAX_BLOCK_BYTES];
    // Each confirming read is compared with the one before it, and on a mismatch it becomes the
    // new reference: A, then B, then B returns true with B in out. Three mismatches, or a
    // confirming read that fails, return false. answered stays true in that case, so the cycle
    // still counts the line as alive even though nothing is stored.
    for (int i = 0; i < kConfirmTries; ++i) {
        ++confirmations_;
        if (ReadBlock(block, again) != HUX_OK) {
            return false;
        }
        if (std::equal(out, out + block.bytes, again)) {
            return true;
        }
        std::copy(again, again + block.bytes, out);
    }
    return false;
}

// Runs the writes in order and stops at the first one the driver does not
// confirm: a refusal becomes exception 4, a failure on the line 0x0B.
uint8_t Controller::Execute(const std::vector<WriteOp> &writes) {
    // While the line is down or the maps are disabled, nothing is sent and the whole request
    // fails.
    if (down_ || disabled_) {
        return kTargetFailed;
    }
    for (const WriteOp &op : writes) {
        const std::string text = op.Gate();
        GateDef def{};
        def.address = text.c_str();
        def.gateType = op.bit >= 0 ? 6 : 0;
        def.blockSize = op.Count();
        // Parsing goes through Call, not Transact, so only the write itself affects clean_. The
        // parse fills def.gateAddr, which the transfer then uses.
        if (Call(op.bit >= 0 ? HUX_OP_SINGLE_PARSE : HUX_OP_BLOCK_PARSE, &def) != HUX_OK) {
            return kDeviceFailure;
        }
        uint8_t buffer[HUX_MAX_BLOCK_BYTES] = {};
        GateTransfer t{};
        t.address = text.c_str();
        t.gateAddr = def.gateAddr;
        t.values = buffer;
        int32_t r = 0;
        if (op.bit >= 0) {
            buffer[2] = op.bytes[0]; // the single-value word, low byte
            t.count = 1;
            r = Transact(HUX_OP_SINGLE_WRITE, &t);
        } else {
            std::copy(op.bytes.begin(), op.bytes.end(), buffer);
            t.count = op.Count();
            r = Transact(HUX_OP_BLOCK_WRITE, &t);
        }
        // Writes before a failed one stay done and have already reached the cache; the writes
        // after it are never tried.
        if (r == HUX_REFUSED) {
            return kDeviceFailure;
        }
        if (r != HUX_OK) {
            return kTargetFailed;
        }
        // Only a confirmed write goes into the gateway's cache, and it does so before the next
        // write is tried.
        gateway_.StoreWrite(index_, op);
    }
    return 0;
}

bool Controller::RunOneJob() {
    Job job;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (jobs_.empty()) {
            return false;
        }
        // The job is taken out under mu_ and run without it, so Submit and TimerLoop are not held
        // up while the driver call lasts.
        job = std::move(jobs_.front());
        jobs_.pop_front();
    }
    // Past its deadline its client has been told, or is about to be, that
    // it failed: it must not happen after that.
    job.done(NowMs() >= job.deadlineMs ? static_cast<uint8_t>(kTargetFailed) : Execute(job.writes));
    return true;
}

void Controller::RunJobs() {
    while (RunOneJob()) {
    }
}

bool Controller::Stopping() {
    std::lock_guard<std::mutex> lock(mu_);
    return stop_;
}

void Controller::Wait(int64_t untilMs, bool serve) {
    for (;;) {
        if (serve) {
            // Jobs are run before each wait and again after each wake-up. The predicate ends the
            // wait early only on a stop or, when serving, on a queued job.
            RunJobs();
        }
        std::unique_lock<std::mutex> lock(mu_);
        if (stop_) {
            return;
        }
        const int64_t left = untilMs - NowMs();
        // An untilMs already past, as after a poll cycle longer than pollMs, returns after one
        // round of jobs.
        if (left <= 0) {
            return;
        }
        cv_.wait_for(lock, std::chrono::milliseconds(left),
                     [this, serve] { return stop_ || (serve && !jobs_.empty()); });
    }
}

void Controller::PollCycle() {
    const std::vector<PollBlock> &blocks = gateway_.Blocks(index_);
    // good counts answered reads, confirmed or not, and one answer in a cycle is enough to keep
    // the line up.
    int good = 0;
    uint8_t data[HUX_MAX_BLOCK_BYTES];
    for (size_t i = 0; i < blocks.size(); ++i) {
        // A stop ends the cycle at once, without counting it in cycles_ or failedCycles_.
        if (Stopping()) {
            return;
        }
        // Writes go first, but one request at a time between block reads:
        // a steady stream of writes stretches the cycle, never stops it.
        RunOneJob();
        bool answered = false;
        if (PollBlockRead(blocks[i], data, &answered)) {
            gateway_.StoreBlock(index_, i, data, NowMs());
        }
        if (answered) {
            ++good;
        }
        std::string error;
        // The marker area may first become known after a read, so the maps are checked then. A
        // misfit ends the cycle with disabled_ set.
        if (!CheckArea(&error)) {
            Log(Level::Error, error + "; not serving it");
            return;
        }
    }
    ++cycles_;
    // A cycle with any answer clears failedCycles_ and resets the back-off. A silent cycle adds
    // one, and Loop closes the line after kCyclesToLose (3) silent cycles in a row.
    if (good > 0) {
        if (down_) {
            Log(Level::Info, config_.name + ": line back on " + port_);
            down_ = false;
        }
        failedCycles_ = 0;
        backoffMs_ = config_.retryMs;
    } else {
        ++failedCycles_;
    }
}

void Controller::LineDown() {
    Log(Level::Warning, config_.name + ": line lost on " + port_ + "; closing it and retrying in " +
                            std::to_string(backoffMs_) + " ms");
    Call(HUX_OP_CLOSE_COM, nullptr);
    // down_ makes Execute refuse writes and switches Loop to reopening.
    down_ = true;
}

void Controller::Loop() {
    SetThreadSource(config_.name);
    backoffMs_ = config_.retryMs;
    while (!Stopping()) {
        if (disabled_) {
            Wait(NowMs() + 1000, true);
            continue;
        }
        if (down_) {
            Wait(NowMs() + backoffMs_, true);
            if (Stopping()) {
                break;
            }
            // The wait before each reopen doubles per attempt, up to 16 times retry_ms. With
            // retry_ms 1000 the waits run 1000, 2000, 4000, 8000, 16000, 16000 ms.
            backoffMs_ = std::min(backoffMs_ * 2, config_.retryMs * kMaxBackoffFactor);
            if (Call(HUX_OP_REOPEN_COM, nullptr) != HUX_OK) {
                continue;
            }
            // One poll cycle tests the reopened line. If it brings no answer, down_ stays set and
            // the line is closed again before the next wait.
            PollCycle();
            if (down_) {
                Call(HUX_OP_CLOSE_COM, nullptr);
            }
            continue;
        }
        // The interval counts from the start of the cycle, so the cycle's own duration is part of
        // pollMs.
        const int64_t start = NowMs();
        PollCycle();
        if (failedCycles_ >= kCyclesToLose) {
            failedCycles_ = 0;
            LineDown();
            continue;
        }
        Wait(start + config_.pollMs, true);
    }
    SetThreadSource("");
}

} // namespace hg
