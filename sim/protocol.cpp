/*
 * Turns the bytes the simulated controller receives into frames and answers them. FrameParser
 * collects bytes and splits them into frames or dropped runs, and each frame goes to
 * Controller::Handle with its sequence number. Handle builds an Answer holding the bytes to send
 * and a trace event for each direction, which FormatTrace prints. Controller keeps state between
 * frames: a permitted write (pending_ and its range), which a data frame uses up and which any
 * read or write request with a good LRC cancels; the scripted rules, which are used up as they
 * match; and the random generator, which advances only when PickFault reaches its random branch.
 */
#include "sim/protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace ps4sim {

// XOR of every byte but the first, so the first header byte never enters the check: over {A, B, C}
// the result is B ^ C. Callers pass the frame without its last byte and compare the result with
// that byte.
uint8_t Lrc(const uint8_t *bytes, size_t n) {
    uint8_t x = 0;
    for (size_t i = 1; i < n; ++i) {
        x ^= bytes[i];
    }
    return x;
}

// Uppercase pairs separated by single spaces, with no trailing space: {0x01, 0xAB} becomes "01
// AB". The reserve covers three characters per byte.
std::string Hex(const uint8_t *bytes, size_t n) {
    std::string s;
    s.reserve(n * 3);
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i == 0 ? "%02X" : " %02X", bytes[i]);
        s += b;
    }
    return s;
}

// ---------------------------------------------------------------- parser

std::vector<ParsedItem> FrameParser::Feed(const uint8_t *bytes, size_t n) {
    // Scanning after every single byte lets each item record in endOffset how many bytes of this
    // call had arrived when it was complete. Bytes of an unfinished frame stay in buf_ for the
    // next call.
    std::vector<ParsedItem> out;
    for (size_t i = 0; i < n; ++i) {
        buf_.push_back(bytes[i]);
        Scan(i + 1, out);
    }
    return out;
}

// Hands back the partial frame held so far for the caller to report, and leaves the parser empty.
Bytes FrameParser::Reset() {
    Bytes dropped;
    dropped.swap(buf_);
    return dropped;
}

// Moves the first n buffered bytes into a Dropped item. When the last item of this call is already
// a drop with the same reason, the bytes join it and its endOffset moves on, so a run of garbage
// yields one item.
void FrameParser::Drop(size_t n, const char *why, size_t endOffset, std::vector<ParsedItem> &out) {
    if (!out.empty() && out.back().type == ParsedItem::Dropped && out.back().why == why) {
        out.back().dropped.insert(out.back().dropped.end(), buf_.begin(), buf_.begin() + n);
        out.back().endOffset = endOffset;
    } else {
        ParsedItem item;
        item.type = ParsedItem::Dropped;
        item.dropped.assign(buf_.begin(), buf_.begin() + n);
        item.why = why;
        item.endOffset = endOffset;
        out.push_back(std::move(item));
    }
    buf_.erase(buf_.begin(), buf_.begin() + n);
}

void FrameParser::Scan(size_t endOffset, std::vector<ParsedItem> &out) {
    // Each pass waits for more bytes (return), discards bytes that cannot start a frame, or emits
    // one frame. After each discard the buffer begins at a possible header.
    while (!buf_.empty()) {
        if (buf_[0] != kHead0) {
            // Discards everything before the next first header byte in one step. When there is
            // none, the whole buffer goes.
            auto next = std::find(buf_.begin() + 1, buf_.end(), kHead0);
            Drop(static_cast<size_t>(next - buf_.begin()), "garbage", endOffset, out);
            continue;
        }
        if (buf_.size() < 2) {
            return;
        }
        if (buf_[1] != kHead1) {
            // A first header byte that is not followed by the second is dropped alone, because the
            // byte after it may itself start a frame.
            Drop(1, "garbage", endOffset, out);
            continue;
        }
        if (buf_.size() < 3) {
            return;
        }
        const uint8_t cmd = buf_[2];
        size_t need = 0;
        // Read and permit requests are always 8 bytes: two header bytes, the command, the start
        // and end words high byte first, and the LRC.
        if (cmd == kCmdRead || cmd == kCmdPermit) {
            need = 8;
        } else if (cmd == kCmdData) {
            if (buf_.size() < 4) {
                return;
            }
            // A data frame is two header bytes, the command, a count byte, that many data bytes
            // and the LRC, so count 3 gives 8 bytes. The length is only known once the count byte
            // has arrived.
            need = static_cast<size_t>(buf_[3]) + 5;
        } else {
            // An unknown command byte discards only the first header byte, and the next pass
            // starts at the second.
            Drop(1, "garbage", endOffset, out);
            continue;
        }
        if (buf_.size() < need) {
            return;
        }
        ParsedItem item;
        item.type = ParsedItem::FrameItem;
        item.endOffset = endOffset;
        Frame &f = item.frame;
        f.raw.assign(buf_.begin(), buf_.begin() + static_cast<long>(need));
        // A frame is emitted even when its LRC is wrong; lrcOk tells the controller to treat it as
        // bad.
        f.lrcOk = Lrc(f.raw.data(), need - 1) == f.raw[need - 1];
        if (cmd == kCmdData) {
            f.kind = FrameKind::WriteData;
            f.data.assign(f.raw.begin() + 4, f.raw.end() - 1);
        } else {
            f.kind = cmd == kCmdRead ? FrameKind::ReadRequest : FrameKind::WriteRequest;
            f.start = static_cast<uint16_t>(f.raw[3] << 8 | f.raw[4]);
            f.end = static_cast<uint16_t>(f.raw[5] << 8 | f.raw[6]);
        }
        size_t consumed = need;
        if (!f.lrcOk) {
            // Resume at the next header inside the rejected bytes.
            for (size_t j = 1; j < need; ++j) {
                // The second header byte has to follow, unless the candidate is the last byte
                // buffered and cannot be checked yet. Example: in a bad 8-byte request whose bytes
                // 5 and 6 are the two header bytes, only 5 bytes are consumed and the next pass
                // parses from byte 5.
                if (buf_[j] == kHead0 && (j + 1 >= buf_.size() || buf_[j + 1] == kHead1)) {
                    consumed = j;
                    break;
                }
            }
        }
        // With no later header inside the frame, all of its bytes are consumed.
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(consumed));
        out.push_back(std::move(item));
    }
}

// ---------------------------------------------------------------- faults

const char *FaultName(FaultKind kind) {
    // FaultKind::None has no table entry and prints as "none".
    const FaultKindInfo *info = FindFaultKind(kind);
    return info != nullptr ? info->name : "none";
}

// A negative arg means the kind's default and is left out, giving "short=2" or just "lrc".
std::string FaultText(const Fault &fault) {
    std::string s = FaultName(fault.kind);
    if (fault.arg >= 0) {
        s += "=" + std::to_string(fault.arg);
    }
    return s;
}

namespace {

// Base 0 accepts decimal, 0x hexadecimal and leading-zero octal, so "0x15" gives 21 and "010"
// gives 8. Overflow (errno), trailing text and negative values fail.
bool ParseNumber(const std::string &text, long long maxValue, long long *value) {
    if (text.empty()) {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v < 0 || v > maxValue) {
        return false;
    }
    *value = v;
    return true;
}

} // namespace

bool ParseFault(const std::string &text, FaultRule *rule, std::string *error) {
    FaultRule r;
    std::string rest = text;
    // The text is taken apart as [WHEN:]KIND[=ARG][*TIMES]: the first colon ends WHEN, the first
    // star starts TIMES, and the first equals sign in what is left starts ARG. Example:
    // "permit:nack=0x15*2" gives target Permit, times 2, kind nack and arg 21.
    const auto colon = rest.find(':');
    if (colon != std::string::npos) {
        const std::string when = rest.substr(0, colon);
        rest = rest.substr(colon + 1);
        long long n = 0;
        if (when == "any") {
            r.target = FaultTarget::Any;
        } else if (when == "read") {
            r.target = FaultTarget::Read;
        } else if (when == "permit") {
            r.target = FaultTarget::Permit;
        } else if (when == "data") {
            r.target = FaultTarget::Data;
        } else if (ParseNumber(when, 1LL << 40, &n) && n >= 1) {
            r.atFrame = static_cast<uint64_t>(n);
        } else {
            *error =
                "fault '" + text + "': '" + when + "' is neither a frame number nor any/read/permit/data";
            return false;
        }
    }
    const auto star = rest.find('*');
    if (star != std::string::npos) {
        long long times = 0;
        // TIMES must lie between 1 and 1000000.
        if (!ParseNumber(rest.substr(star + 1), 1000000, &times) || times < 1) {
            *error = "fault '" + text + "': bad repeat count";
            return false;
        }
        r.times = static_cast<int>(times);
        rest = rest.substr(0, star);
    }
    const auto eq = rest.find('=');
    const std::string name = rest.substr(0, eq);
    const FaultKindInfo *info = FindFaultKind(name);
    if (info == nullptr) {
        *error = "fault '" + text + "': unknown kind '" + name + "' (" + FaultKindNames(", ") + ")";
        return false;
    }
    r.fault.kind = info->kind;
    // ARG must lie between 0 and the maxArg of the kind's table entry, and a kind without argName
    // refuses any ARG.
    if (eq != std::string::npos) {
        if (info->argName == nullptr) {
            *error = "fault '" + text + "': " + info->name + " takes no value";
            return false;
        }
        long long arg = 0;
        if (!ParseNumber(rest.substr(eq + 1), info->maxArg, &arg)) {
            *error = "fault '" + text + "': bad value";
            return false;
        }
        r.fault.arg = static_cast<int>(arg);
    }
    *rule = r;
    return true;
}

bool ParseFaultKinds(const std::string &text, std::vector<FaultKind> *kinds, std::string *error) {
    kinds->clear();
    size_t pos = 0;
    // The loop runs while pos <= size, so an empty list, an empty item between two commas or a
    // trailing comma reaches FindFaultKind with an empty name and fails. After a failure, `kinds`
    // keeps the kinds read before the bad name.
    while (pos <= text.size()) {
        const size_t comma = std::min(text.find(',', pos), text.size());
        const std::string name = text.substr(pos, comma - pos);
        const FaultKindInfo *info = FindFaultKind(name);
        if (info == nullptr) {
            *error = "unknown fault kind '" + name + "'";
            return false;
        }
        kinds->push_back(info->kind);
        pos = comma + 1;
    }
    return true;
}

// ---------------------------------------------------------------- trace

std::string FormatTrace(const TraceEvent &e, bool withTime) {
    std::string s;
    char b[64];
    if (withTime) {
        std::snprintf(b, sizeof b, "[%10.3f ms] ", e.ms);
        s += b;
    }
    // Sequence 0 prints as "#-". A full line looks like "#12 H>C read 1000..100F -> ok" followed
    // by the raw bytes; H>C is toward the controller and C>H toward the host.
    if (e.seq == 0) {
        std::snprintf(b, sizeof b, "#- %s %s", e.toController ? "H>C" : "C>H", e.kind.c_str());
    } else {
        std::snprintf(b, sizeof b, "#%llu %s %s", static_cast<unsigned long long>(e.seq),
                      e.toController ? "H>C" : "C>H", e.kind.c_str());
    }
    s += b;
    if (e.hasRange) {
        std::snprintf(b, sizeof b, " %04X..%04X", e.start, e.end);
        s += b;
    }
    if (!e.data.empty()) {
        s += " [" + Hex(e.data) + "]";
    }
    s += " -> " + e.verdict;
    if (!e.raw.empty()) {
        s += " | " + Hex(e.raw);
    }
    return s;
}

// ---------------------------------------------------------------- controller

Controller::Controller(const Config &config) : config_(config) {
    // The marker words are written into memory when the controller is built. rng_ starts from the
    // seed so that the random faults repeat from run to run.
    SetMarkerWords(config.markerStartWord, config.markerEndWord);
    rng_ = config.seed;
}

// A later data frame that writes 0040..0041 or 004A..004B changes these words like any other
// memory.
void Controller::SetMarkerWords(uint16_t startWord, uint16_t endWord) {
    // The host composes both words high byte first.
    mem_[0x40] = static_cast<uint8_t>(startWord >> 8);
    mem_[0x41] = static_cast<uint8_t>(startWord);
    mem_[0x4A] = static_cast<uint8_t>(endWord >> 8);
    mem_[0x4B] = static_cast<uint8_t>(endWord);
}

// Also resets the generator to the seed, so equal arguments give the same faults afterwards.
void Controller::SetRandom(double rate, uint64_t seed, std::vector<FaultKind> kinds) {
    config_.randomRate = rate;
    config_.seed = seed;
    config_.randomKinds = std::move(kinds);
    rng_ = seed;
}

uint64_t Controller::NextRandom() {
    // splitmix64: the same sequence for a seed on every platform.
    uint64_t z = (rng_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

Fault Controller::PickFault(const Frame &frame, uint64_t seq) {
    // Rules are tried in the order they were added and the first match wins. A random fault is
    // drawn only when no rule matches.
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        FaultRule &r = *it;
        bool match = false;
        if (r.atFrame != 0) {
            // A frame-number rule covers seq atFrame up to atFrame + times - 1: with 3:lrc*2,
            // frames 3 and 4 get the fault.
            match = seq >= r.atFrame && seq < r.atFrame + static_cast<uint64_t>(r.times);
        } else {
            switch (r.target) {
            case FaultTarget::Any:
                match = true;
                break;
            case FaultTarget::Read:
                match = frame.kind == FrameKind::ReadRequest;
                break;
            case FaultTarget::Permit:
                match = frame.kind == FrameKind::WriteRequest;
                break;
            case FaultTarget::Data:
                match = frame.kind == FrameKind::WriteData;
                break;
            }
        }
        if (match) {
            const Fault f = r.fault;
            if (r.atFrame != 0) {
                // A frame-number rule is removed on the last frame of its window (seq 4 in that
                // example); a target rule counts times down and is removed at zero. Returning
                // right after erase keeps the invalidated iterator unused.
                if (seq + 1 >= r.atFrame + static_cast<uint64_t>(r.times)) {
                    rules_.erase(it);
                }
            } else if (--r.times <= 0) {
                rules_.erase(it);
            }
            return f;
        }
    }
    if (config_.randomRate > 0) {
        // The top 53 bits are scaled into [0, 1). Both draws happen on every call that gets here,
        // hit or not, so later draws depend only on how many frames reached this point.
        const double r = static_cast<double>(NextRandom() >> 11) * (1.0 / 9007199254740992.0);
        const uint64_t pick = NextRandom();
        if (r < config_.randomRate) {
            // Built once from the table's random flags, which leave out delay.
            static const std::vector<FaultKind> kDefault = [] {
                std::vector<FaultKind> kinds;
                for (const FaultKindInfo &k : kFaultKinds) {
                    if (k.random) {
                        kinds.push_back(k.kind);
                    }
                }
                return kinds;
            }();
            const std::vector<FaultKind> &kinds =
                config_.randomKinds.empty() ? kDefault : config_.randomKinds;
            Fault f;
            // The second draw picks the kind by its remainder over the length of the list.
            f.kind = kinds[pick % kinds.size()];
            return f;
        }
    }
    return Fault{};
}

void Controller::ApplyFault(const Fault &fault, bool isReply, Answer &a) {
    Fault f = fault;
    // A missing ARG takes the table default. For kinds whose default is -1 it stays negative, and
    // the case below picks a value that depends on the answer.
    if (const FaultKindInfo *info = FindFaultKind(f.kind); info != nullptr && f.arg < 0) {
        f.arg = info->defaultArg;
    }
    Bytes &b = a.bytes;
    switch (f.kind) {
    case FaultKind::None:
    // Nack changes nothing here, because the Answer functions already put the refusal in place of
    // the answer.
    case FaultKind::Nack:
        return;
    case FaultKind::Drop:
        b.clear();
        return;
    case FaultKind::Short: {
        // The default keeps all but the last byte, so a 1-byte ack becomes empty. An N at or above
        // the size leaves the answer whole.
        const size_t keep = f.arg >= 0 ? static_cast<size_t>(f.arg) : (b.empty() ? 0 : b.size() - 1);
        if (keep < b.size()) {
            b.resize(keep);
        }
        return;
    }
    case FaultKind::Corrupt: {
        if (b.empty()) {
            return;
        }
        // Index 4 is a reply's first data byte, after three header bytes and the count; any other
        // answer uses byte 0, its single ack or refusal byte. An index past the end hits the last
        // byte.
        size_t i = f.arg >= 0 ? static_cast<size_t>(f.arg) : (isReply ? 4 : 0);
        i = std::min(i, b.size() - 1);
        b[i] ^= 0xFF;
        return;
    }
    case FaultKind::Lrc:
        if (!b.empty()) {
            b.back() ^= 0xFF;
        }
        return;
    case FaultKind::Count:
        // Only replies of at least five bytes have a count, at index 3. The count wraps, so 255 +
        // 1 gives 0. The LRC is recomputed so that only the count is wrong.
        if (isReply && b.size() >= 5) {
            b[3] = f.arg >= 0 ? static_cast<uint8_t>(f.arg) : static_cast<uint8_t>(b[3] + 1);
            b.back() = Lrc(b.data(), b.size() - 1);
        }
        return;
    case FaultKind::Noise: {
        static const uint8_t kNoise[] = {0xFF, 0x55, 0xAA, 0x00, 0x3C, 0xC3};
        // The default of 3 comes from the table. The six-byte pattern repeats for larger N, and
        // the bytes go in front of the answer.
        const size_t n = static_cast<size_t>(f.arg);
        Bytes noise;
        for (size_t i = 0; i < n; ++i) {
            noise.push_back(kNoise[i % sizeof kNoise]);
        }
        b.insert(b.begin(), noise.begin(), noise.end());
        return;
    }
    case FaultKind::Delay:
        // The bytes stay as they are; only the Answer carries the wait, for whoever sends it.
        a.delayMs = f.arg;
        return;
    }
}

// The reason "timeout" marks a partial frame ended by silence; every other reason is shown as
// garbage.
TraceEvent Controller::DroppedEvent(const Bytes &bytes, const std::string &why) const {
    TraceEvent e;
    e.toController = true;
    e.kind = why == "timeout" ? "partial" : "garbage";
    e.verdict = why == "timeout" ? "dropped after silence" : "dropped";
    e.raw = bytes;
    return e;
}

// A data frame shows the range of the pending write, when there is one; read and write requests
// show their own range.
void Controller::DescribeArrival(const Frame &frame, uint64_t seq, Answer &a) const {
    TraceEvent &rx = a.rx;
    rx.seq = a.tx.seq = seq;
    rx.toController = true;
    a.tx.toController = false;
    rx.raw = frame.raw;
    switch (frame.kind) {
    case FrameKind::ReadRequest:
        rx.kind = "read";
        break;
    case FrameKind::WriteRequest:
        rx.kind = "write";
        break;
    case FrameKind::WriteData:
        rx.kind = "data";
        rx.data = frame.data;
        break;
    }
    if (frame.kind != FrameKind::WriteData) {
        rx.hasRange = true;
        rx.start = frame.start;
        rx.end = frame.end;
    } else if (pending_) {
        rx.hasRange = true;
        rx.start = pendingStart_;
        rx.end = pendingEnd_;
    }
}

// Every kind but None counts as applied, including Nack and kinds that left the bytes unchanged,
// such as count on an ack. The trace records the bytes after the fault, as they are sent.
void Controller::FinishAnswer(const Fault &f, bool isReply, Answer &a) {
    ApplyFault(f, isReply, a);
    if (f.kind != FaultKind::None) {
        ++faultsApplied_;
    }
    a.tx.raw = a.bytes;
    a.tx.verdict = f.kind == FaultKind::None ? "ok" : "fault " + FaultText(f);
    if (a.bytes.empty()) {
        a.tx.verdict += ", nothing sent";
    }
}

// A frame whose LRC is wrong gets no answer, except a data frame for a
// pending write: that write is refused.
void Controller::AnswerBadLrc(const Frame &frame, Answer &a) {
    // This refusal uses the configured code and no fault, and it ends the pending write. A bad
    // frame of any other kind leaves pending_ as it was.
    if (frame.kind == FrameKind::WriteData && pending_) {
        pending_ = false;
        a.rx.verdict = "bad LRC, refused";
        a.bytes = Bytes{config_.nackCode};
        a.tx.kind = "nack";
        FinishAnswer(Fault{}, false, a);
    } else {
        a.rx.verdict = "bad LRC, dropped";
        a.tx.kind = "none";
        a.tx.verdict = "no answer";
    }
}

namespace {

int RangeLength(const Frame &frame) {
    return static_cast<int>(frame.end) - static_cast<int>(frame.start) + 1;
}

// The refusal a Nack fault sends: its own code, or the configured one.
Bytes FaultCode(const Fault &f, uint8_t nackCode) {
    // A nack=CODE rule sends CODE; a nack without a value sends the --nack-code byte.
    return Bytes{f.arg >= 0 ? static_cast<uint8_t>(f.arg) : nackCode};
}

} // namespace

bool Controller::AnswerRead(const Frame &frame, const Fault &f, Answer &a) {
    // Any read with a good LRC cancels a permitted write.
    pending_ = false;
    const int length = RangeLength(frame);
    // Once length is at least 1, start <= end <= 0xFFFF, so the copy below ends at or below
    // address 0xFFFF.
    if (length < 1 || length > kMaxRange) {
        a.rx.verdict = "bad range, refused";
        a.bytes = Bytes{config_.nackCode};
        return false;
    }
    // The range check comes before an injected refusal, so a nack fault on a bad range still sends
    // the configured code.
    if (f.kind == FaultKind::Nack) {
        a.rx.verdict = "refused";
        a.bytes = FaultCode(f, config_.nackCode);
        return false;
    }
    a.rx.verdict = "ok";
    Bytes &r = a.bytes;
    r.assign(config_.replyHeader.begin(), config_.replyHeader.end());
    r.push_back(static_cast<uint8_t>(length));
    r.insert(r.end(), mem_.begin() + frame.start, mem_.begin() + frame.start + length);
    // The LRC covers everything after the first header byte, the count and the data included.
    r.push_back(Lrc(r.data(), r.size()));
    a.tx.hasRange = true;
    a.tx.start = frame.start;
    a.tx.end = frame.end;
    // The bytes from index 4 up to the LRC are the memory copied above.
    a.tx.data.assign(r.begin() + 4, r.end() - 1);
    return true;
}

void Controller::AnswerPermit(const Frame &frame, const Fault &f, Answer &a) {
    pending_ = false;
    bool isProtected = false;
    // The overlap test is inclusive: a request for 01F0..0200 touches --protect 0100-01FF.
    for (const Range &p : config_.protect) {
        if (frame.start <= p.last && frame.end >= p.first) {
            isProtected = true;
        }
    }
    const int length = RangeLength(frame);
    // The checks run in this order: range, protection, injected refusal, then permission. Only the
    // last one sets pending_ and answers kAck.
    if (length < 1 || length > kMaxRange) {
        a.rx.verdict = "bad range, refused";
        a.bytes = Bytes{config_.nackCode};
    } else if (isProtected) {
        a.rx.verdict = "write-protected, refused";
        a.bytes = Bytes{config_.nackCode};
    } else if (f.kind == FaultKind::Nack) {
        a.rx.verdict = "refused";
        a.bytes = FaultCode(f, config_.nackCode);
    } else {
        a.rx.verdict = "permitted";
        pending_ = true;
        pendingStart_ = frame.start;
        pendingEnd_ = frame.end;
        a.bytes = Bytes{kAck};
    }
}

void Controller::AnswerData(const Frame &frame, const Fault &f, Answer &a) {
    // A data frame is refused unless a permitted write is pending.
    if (!pending_) {
        a.rx.verdict = "no write pending, refused";
        a.bytes = Bytes{config_.nackCode};
        return;
    }
    // The pending write is used up whatever follows, so a refused data frame needs a new permit
    // before a retry.
    pending_ = false;
    // Example: a permit for 100C..100F expects exactly 4 data bytes.
    if (frame.data.size() != static_cast<size_t>(pendingEnd_ - pendingStart_ + 1)) {
        a.rx.verdict = "byte count does not match the range, refused";
        a.bytes = Bytes{config_.nackCode};
    } else if (f.kind == FaultKind::Nack) {
        a.rx.verdict = "refused";
        a.bytes = FaultCode(f, config_.nackCode);
    } else {
        // The frame carries no address; its data goes to the permitted start.
        std::copy(frame.data.begin(), frame.data.end(), mem_.begin() + pendingStart_);
        a.rx.verdict = "written";
        a.bytes = Bytes{kAck};
    }
}

Answer Controller::Handle(const Frame &frame, uint64_t seq) {
    Answer a;
    DescribeArrival(frame, seq, a);
    // Bad-LRC frames skip PickFault, so they use up no rule and draw no random numbers.
    if (!frame.lrcOk) {
        AnswerBadLrc(frame, a);
        return a;
    }
    // The fault is picked before the answer is built, so a nack fault can take the answer's place
    // inside the Answer functions; the other kinds change the finished bytes in FinishAnswer.
    const Fault f = PickFault(frame, seq);
    bool isReply = false;
    switch (frame.kind) {
    case FrameKind::ReadRequest:
        isReply = AnswerRead(frame, f, a);
        break;
    case FrameKind::WriteRequest:
        AnswerPermit(frame, f, a);
        break;
    case FrameKind::WriteData:
        AnswerData(frame, f, a);
        break;
    }
    // Only a successful read is a reply. An answer that is anything but a single kAck byte is
    // labelled nack.
    if (isReply) {
        a.tx.kind = "reply";
    } else {
        a.tx.kind = a.bytes.size() == 1 && a.bytes[0] == kAck ? "ack" : "nack";
    }
    // isReply tells Corrupt and Count where the data and the count lie.
    FinishAnswer(f, isReply, a);
    return a;
}

} // namespace ps4sim
