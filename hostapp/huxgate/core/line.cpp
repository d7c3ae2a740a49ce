#include "hostapp/huxgate/core/line.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "hostapp/client/port.h"
#include "hostapp/huxgate/core/log.h"

namespace hg {

namespace {

// Block reads in a row with no answer before the line counts as lost.
constexpr int kReadsToLose = 3;
// A class whose rounds take this many times its interval, this many rounds
// in a row, is read less often than asked: the line cannot keep up.
constexpr double kSlowRound = 1.5;
constexpr int kSlowRoundsToSay = 3;
// The back-off between reopen attempts grows to this many times retry_ms.
constexpr int kMaxBackoffFactor = 16;
// Reads of one block to find two that agree, after a missed answer.
constexpr int kConfirmTries = 3;

// Bytes on the line, request and replies, of the transactions huxgate makes.
// The discovery's two exchanges, about.
constexpr LineStats::Wire kOpenWire{8 + 8, 5 + 9};
// A block read: the request, then the reply's header, data and check byte.
LineStats::Wire BlockReadWire(const PollBlock &b) {
    return {8, b.bytes + 5};
}
// The request and its permission, the data frame and its confirmation.
LineStats::Wire BlockWriteWire(size_t bytes) {
    return {8 + 4 + static_cast<uint32_t>(bytes) + 1, 5 + 5};
}
// The byte read, then the write of the single value.
constexpr LineStats::Wire kBitWriteWire{8 + 8 + 6, 1 + 5 + 5 + 5};

std::string Hex4(uint16_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04xh", v);
    return text;
}

} // namespace

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const char *WriteOutcomeName(WriteOutcome outcome) {
    switch (outcome) {
    case WriteOutcome::kConfirmed:
        return "confirmed";
    case WriteOutcome::kRefused:
        return "refused by the driver";
    case WriteOutcome::kFailed:
        return "not confirmed by the controller";
    case WriteOutcome::kExpired:
        return "not started within write_timeout_ms";
    case WriteOutcome::kStopped:
        return "stopped";
    }
    return "?";
}

Line::Line(HuxMainFn driver, const ControllerConfig &config, const std::string &port, MarkerCache &cache,
           LineStats &stats)
    : config_(config), port_(port), cache_(cache), stats_(stats), session_(driver) {
    session_.SetLive([this](const hc::LogLine &line) { OnDriverLine(line); }, false);
}

Line::~Line() {
    Stop();
}

void Line::OnDriverLine(const hc::LogLine &line) {
    const bool error = line.level >= HUX_LOG_ERROR;
    if (line.text.find("retry") != std::string::npos) {
        ++retries_;
    }
    stats_.DriverLine(error, line.text);
    Log(error ? Level::Error : Level::Info, config_.name + ": " + line.text);
}

int32_t Line::Transact(TxKind kind, uint32_t op, void *data, LineStats::Wire wire) {
    const uint64_t before = retries_;
    const auto start = std::chrono::steady_clock::now();
    const int32_t r = session_.Call(op, data);
    stats_.Duration(kind, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    const uint64_t retries = retries_ - before;
    stats_.Transaction(kind, r, wire, retries);
    if (r == HUX_FAILED || retries != 0) {
        clean_ = 0;
    } else if (r == HUX_OK && clean_ < kCleanToTrust) {
        ++clean_;
    }
    return r;
}

bool Line::Start(std::string *error) {
    StartParams p{};
    std::snprintf(p.name, sizeof p.name, "%s", port_.c_str());
    p.enabled = 1;
    p.timeout = config_.timeout;
    p.settings = config_.settings;
    const int32_t r = Transact(TxKind::kOpen, HUX_OP_COLD_START, &p, kOpenWire);
    if (r != HUX_OK) {
        const std::string why = hc::PortProblem(port_);
        Log(Level::Warning, config_.name + ": cannot open " + port_ + " (result " + std::to_string(r) +
                                (why.empty() ? "" : ": " + why) + "); retrying in the background");
        down_ = true;
        backoffMs_ = config_.retryMs;
        stats_.State(LineState::kLost);
    }
    return CheckArea(error);
}

// The ranges must lie in the marker area the controller reports; checked
// once, as soon as the area is known.
bool Line::CheckArea(std::string *error) {
    const ComContext &context = session_.Context();
    if (areaChecked_ || context.markerEnd == 0) {
        return true;
    }
    areaChecked_ = true;
    const uint16_t start = context.markerStart;
    const uint16_t end = context.markerEnd;
    stats_.Area(start, end);
    const uint32_t size = end >= start ? static_cast<uint32_t>(end - start) + 1 : 0;
    Log(Level::Info, config_.name + ": marker area " + Hex4(start) + " to " + Hex4(end) + ", " +
                         std::to_string(size) + " bytes");
    for (const ServedRange &r : config_.ranges) {
        if (r.LastByte() >= size) {
            *error = config_.name + ": the " + r.kind + " map of line " + std::to_string(r.line) + " (" + r.gate +
                     ", count " + std::to_string(r.count) + ") runs past the marker area of " +
                     std::to_string(size) + " bytes";
            disabled_ = true;
            return false;
        }
    }
    return true;
}

void Line::Run() {
    thread_ = std::thread([this] { Loop(); });
    timer_ = std::thread([this] { TimerLoop(); });
}

void Line::Stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    timerCv_.notify_all();
    if (timer_.joinable()) {
        timer_.join();
    }
    if (thread_.joinable()) {
        thread_.join();
        session_.CloseCom();
    }
    std::deque<Job> left;
    {
        std::lock_guard<std::mutex> lock(mu_);
        left.swap(jobs_);
    }
    for (Job &job : left) {
        job.done(WriteOutcome::kStopped);
    }
}

int32_t Line::EndDriver() {
    return session_.EndHux();
}

Line::Queued Line::Submit(std::vector<WriteOp> writes, int64_t arrivedMs, Done done) {
    Job job;
    job.writes = std::move(writes);
    job.deadlineMs = arrivedMs + config_.writeTimeoutMs;
    job.done = std::move(done);
    return Queue(std::move(job));
}

Line::Queued Line::SubmitRead(uint32_t offset, uint32_t bytes, int64_t arrivedMs, ReadDone done) {
    auto data = std::make_shared<std::vector<uint8_t>>();
    Job job;
    job.deadlineMs = arrivedMs + config_.writeTimeoutMs;
    job.readOffset = offset;
    job.readBytes = std::clamp<uint32_t>(bytes, 1, HUX_MAX_BLOCK_BYTES);
    job.readInto = data;
    job.done = [data, done = std::move(done)](WriteOutcome outcome) {
        static const std::vector<uint8_t> kNone;
        done(outcome, outcome == WriteOutcome::kConfirmed ? *data : kNone);
    };
    return Queue(std::move(job));
}

Line::Queued Line::Queue(Job job) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) {
        return Queued::kStopped;
    }
    if (jobs_.size() >= kWriteQueue) {
        return Queued::kFull;
    }
    jobs_.push_back(std::move(job));
    cv_.notify_all();
    timerCv_.notify_all();
    return Queued::kYes;
}

void Line::ExpireJobs() {
    std::vector<Job> expired;
    {
        std::lock_guard<std::mutex> lock(mu_);
        const int64_t now = NowMs();
        for (auto it = jobs_.begin(); it != jobs_.end();) {
            if (now >= it->deadlineMs) {
                expired.push_back(std::move(*it));
                it = jobs_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Job &job : expired) {
        job.done(WriteOutcome::kExpired);
    }
}

// The deadlines are kept here, not on the line's thread, which may spend
// seconds in one driver call while the requests behind it run out of time.
void Line::TimerLoop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
        int64_t next = INT64_MAX;
        for (const Job &job : jobs_) {
            next = std::min(next, job.deadlineMs);
        }
        if (next != INT64_MAX && next <= NowMs()) {
            lock.unlock();
            ExpireJobs();
            lock.lock();
            continue;
        }
        if (next == INT64_MAX) {
            timerCv_.wait(lock);
        } else {
            timerCv_.wait_for(lock, std::chrono::milliseconds(next - NowMs()));
        }
    }
}

int32_t Line::ReadBlock(const PollBlock &block, uint8_t *out) {
    const std::string text = hc::GateText('B', block.offset);
    GateTransfer t{};
    t.address = text.c_str();
    t.gateAddr = GateAddr{0, 'B', static_cast<int32_t>(block.offset), -1, 8};
    t.count = static_cast<int32_t>(block.bytes);
    t.values = out;
    return Transact(TxKind::kBlockRead, HUX_OP_BLOCK_READ, &t, BlockReadWire(block));
}

bool Line::PollBlockRead(const PollBlock &block, uint8_t *out, bool *answered) {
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
    for (int i = 0; i < kConfirmTries; ++i) {
        ++confirmations_;
        stats_.Confirmation();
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
// confirm.
WriteOutcome Line::Execute(const std::vector<WriteOp> &writes) {
    if (down_ || disabled_) {
        return WriteOutcome::kFailed;
    }
    for (const WriteOp &op : writes) {
        hc::Gate gate;
        gate.text = op.Gate();
        const int32_t parsed =
            op.bit >= 0 ? session_.ParseSingle(gate, HUX_GATE_DIGITAL) : session_.ParseBlock(gate, op.Count());
        if (parsed != HUX_OK) {
            return WriteOutcome::kRefused;
        }
        const bool trusted = clean_ >= kCleanToTrust;
        int32_t r = 0;
        if (op.bit >= 0) {
            uint8_t buffer[4] = {0, 0, op.bytes[0], 0}; // the single-value word, low byte
            GateTransfer t{};
            t.address = gate.text.c_str();
            t.gateAddr = gate.addr;
            t.count = 1;
            t.values = buffer;
            r = Transact(TxKind::kBitWrite, HUX_OP_SINGLE_WRITE, &t, kBitWriteWire);
        } else {
            uint8_t buffer[HUX_MAX_BLOCK_BYTES] = {};
            std::copy(op.bytes.begin(), op.bytes.end(), buffer);
            GateTransfer t{};
            t.address = gate.text.c_str();
            t.gateAddr = gate.addr;
            t.count = op.Count();
            t.values = buffer;
            r = Transact(TxKind::kBlockWrite, HUX_OP_BLOCK_WRITE, &t, BlockWriteWire(op.bytes.size()));
        }
        if (r == HUX_REFUSED) {
            return WriteOutcome::kRefused;
        }
        if (r != HUX_OK) {
            return WriteOutcome::kFailed;
        }
        if (!trusted || clean_ < kCleanToTrust) {
            // An answer went missing on the way: the "yes" this write took
            // may have been a late one to an earlier request. What the
            // controller holds decides.
            const WriteOutcome checked = ReadBack(op);
            if (checked != WriteOutcome::kConfirmed) {
                return checked;
            }
            continue;
        }
        cache_.StoreWrite(op);
    }
    return WriteOutcome::kConfirmed;
}

WriteOutcome Line::ReadBack(const WriteOp &op) {
    ++writeChecks_;
    const PollBlock block{op.offset, op.bit >= 0 ? 1 : static_cast<uint32_t>(op.bytes.size())};
    uint8_t data[HUX_MAX_BLOCK_BYTES];
    bool answered = false;
    clean_ = 0; // the read back is confirmed by a second read
    if (!PollBlockRead(block, data, &answered)) {
        return WriteOutcome::kFailed; // unknown: it may or may not have been written
    }
    const bool written = op.bit >= 0 ? ((data[0] >> op.bit) & 1) == op.bytes[0]
                                     : std::equal(op.bytes.begin(), op.bytes.end(), data);
    if (written) {
        cache_.StoreWrite(op);
        return WriteOutcome::kConfirmed;
    }
    // Not written after all: the cache takes what the controller holds.
    cache_.StoreWrite(WriteOp{'B', op.offset, -1, std::vector<uint8_t>(data, data + block.bytes)});
    Log(Level::Warning, config_.name + ": a write of " + op.Gate() +
                            " the driver confirmed is not in the controller (a late answer taken for its own)");
    return WriteOutcome::kFailed;
}

WriteOutcome Line::ExecuteRead(const Job &job) {
    if (down_ || disabled_) {
        return WriteOutcome::kFailed;
    }
    uint8_t data[HUX_MAX_BLOCK_BYTES];
    bool answered = false;
    if (!PollBlockRead(PollBlock{job.readOffset, job.readBytes}, data, &answered)) {
        return WriteOutcome::kFailed;
    }
    job.readInto->assign(data, data + job.readBytes);
    return WriteOutcome::kConfirmed;
}

bool Line::RunOneJob() {
    Job job;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (jobs_.empty()) {
            return false;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
    }
    // Past its deadline its client has been told, or is about to be, that
    // it failed: it must not happen after that.
    job.done(NowMs() >= job.deadlineMs ? WriteOutcome::kExpired
             : job.readBytes > 0          ? ExecuteRead(job)
                                          : Execute(job.writes));
    return true;
}

bool Line::Stopping() {
    std::lock_guard<std::mutex> lock(mu_);
    return stop_;
}

void Line::Wait(int64_t untilMs, bool serve) {
    for (;;) {
        // Writes one after another while no poll is due; the poll then goes
        // ahead of the rest, or a steady stream of writes would keep it off
        // the line.
        while (serve && NowMs() < untilMs && RunOneJob()) {
        }
        std::unique_lock<std::mutex> lock(mu_);
        if (stop_) {
            return;
        }
        const int64_t left = untilMs - NowMs();
        if (left <= 0) {
            return;
        }
        cv_.wait_for(lock, std::chrono::milliseconds(left),
                     [this, serve] { return stop_ || (serve && !jobs_.empty()); });
    }
}

int Line::DueBlock(int64_t now, int64_t *nextDue) const {
    const PollPlan &plan = cache_.Plan();
    int best = -1;
    double bestScore = -1;
    for (size_t i = 0; i < plan.blocks.size(); ++i) {
        const int interval = plan.classes[static_cast<size_t>(plan.blocks[i].pollClass)].intervalMs;
        if (lastAttemptMs_[i] == INT64_MIN) {
            return static_cast<int>(i); // never read: first, in the plan's order
        }
        const int64_t due = lastAttemptMs_[i] + interval;
        if (due > now) {
            *nextDue = std::min(*nextDue, due);
            continue;
        }
        const double score = static_cast<double>(now - lastAttemptMs_[i]) / interval;
        if (score > bestScore) {
            bestScore = score;
            best = static_cast<int>(i);
        }
    }
    return best;
}

void Line::RoundDone(size_t cls, int64_t now) {
    const PollClass &c = cache_.Plan().classes[cls];
    if (roundStartMs_[cls] != INT64_MIN) {
        const int64_t round = now - roundStartMs_[cls];
        stats_.ClassRound(cls, round);
        if (cls == 0) {
            ++cycles_;
            stats_.Cycle(round);
        }
        slowRounds_[cls] = round > kSlowRound * c.intervalMs ? slowRounds_[cls] + 1 : 0;
        if (slowRounds_[cls] >= kSlowRoundsToSay && !saidOverloaded_) {
            saidOverloaded_ = true;
            stats_.Overloaded();
            Log(Level::Warning, config_.name + ": the line cannot keep up: class " + c.Name() + " is read every " +
                                    std::to_string(round) + " ms, not every " + std::to_string(c.intervalMs) +
                                    " ms (huxgate --check shows what the poll needs)");
        }
    }
    roundStartMs_[cls] = now;
}

bool Line::ReadOne(size_t i) {
    const PollPlan &plan = cache_.Plan();
    const PollBlock &block = plan.blocks[i];
    const size_t cls = static_cast<size_t>(block.pollClass);
    const int64_t start = NowMs();
    if (plan.classes[cls].blocks.front() == i) {
        RoundDone(cls, start);
    }
    lastAttemptMs_[i] = start;
    uint8_t data[HUX_MAX_BLOCK_BYTES];
    bool answered = false;
    if (PollBlockRead(block, data, &answered)) {
        const int64_t now = NowMs();
        if (lastGoodMs_[i] != INT64_MIN) {
            stats_.ClassAge(cls, static_cast<double>(now - lastGoodMs_[i]) / 1000);
        }
        lastGoodMs_[i] = now;
        cache_.StoreBlock(i, data, now);
    }
    if (!answered) {
        ++failedReads_;
        return false;
    }
    failedReads_ = 0;
    if (down_) {
        Log(Level::Info, config_.name + ": line back on " + port_);
        down_ = false;
    }
    stats_.State(LineState::kOnline);
    backoffMs_ = config_.retryMs;
    return true;
}

void Line::LineDown() {
    Log(Level::Warning, config_.name + ": line lost on " + port_ + "; closing it and retrying in " +
                            std::to_string(backoffMs_) + " ms");
    session_.CloseCom();
    down_ = true;
    stats_.State(LineState::kLost);
}

void Line::Loop() {
    backoffMs_ = config_.retryMs;
    const PollPlan &plan = cache_.Plan();
    lastAttemptMs_.assign(plan.blocks.size(), INT64_MIN);
    lastGoodMs_.assign(plan.blocks.size(), INT64_MIN);
    roundStartMs_.assign(plan.classes.size(), INT64_MIN);
    slowRounds_.assign(plan.classes.size(), 0);
    stats_.Classes(plan, LineBytesPerSecond(config_.settings));
    while (!Stopping()) {
        if (disabled_ || plan.blocks.empty()) {
            Wait(NowMs() + 1000, true);
            continue;
        }
        int64_t nextDue = INT64_MAX;
        const int due = DueBlock(NowMs(), &nextDue);
        if (down_) {
            Wait(NowMs() + backoffMs_, true);
            if (Stopping()) {
                break;
            }
            backoffMs_ = std::min(backoffMs_ * 2, config_.retryMs * kMaxBackoffFactor);
            if (Transact(TxKind::kOpen, HUX_OP_REOPEN_COM, nullptr, LineStats::Wire{}) != HUX_OK) {
                continue;
            }
            if (!ReadOne(due >= 0 ? static_cast<size_t>(due) : 0)) {
                session_.CloseCom();
            }
            continue;
        }
        if (due < 0) {
            Wait(std::min(nextDue, NowMs() + 1000), true);
            continue;
        }
        // Writes keep their share: one request between two due block reads.
        RunOneJob();
        ReadOne(static_cast<size_t>(due));
        std::string error;
        if (!CheckArea(&error)) {
            Log(Level::Error, error + "; not serving it");
            continue;
        }
        if (failedReads_ >= kReadsToLose) {
            failedReads_ = 0;
            LineDown();
        }
    }
}

} // namespace hg
