// Reading and writing in the termios layer: ReadFile and WriteFile under the
// Windows timeout rules, and ClearCommError's input count.
//
// Every wait has a deadline taken from the handle's own timeouts, which
// nothing outside this process can change. An exchange on the line costs four
// system calls: the input count of the drain (ClearCommError), write, poll,
// read. The terminal's settings are looked at only while a wait drags on: a
// program that undid raw mode (cooked input, or a VMIN that keeps poll() from
// waking) can then delay a reply by at most kRawCheckMs, and never a read
// beyond its deadline.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "driver/serial/linux_port.h"
#include "driver/serial/winapi.h"

namespace {

using huxlinux::Port;
using huxlinux::PortState;

using Nanos = int64_t;
constexpr Nanos kNoDeadline = INT64_MAX;
// How long a wait goes on before the terminal's settings are checked.
constexpr Nanos kRawCheckNs = 100 * 1000000;

Nanos Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Nanos>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

Nanos AddMillis(Nanos at, uint64_t ms) {
    const uint64_t limit = static_cast<uint64_t>(kNoDeadline - at) / 1000000;
    return ms >= limit ? kNoDeadline - 1 : at + static_cast<Nanos>(ms) * 1000000;
}

// Milliseconds for poll() until `until`, rounded up: poll() never returns
// before its timeout has run out, so a deadline is met, not missed by a
// fraction of a millisecond.
int PollMillis(Nanos until, Nanos now) {
    const Nanos ms = (until - now + 999999) / 1000000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Waits for an event on fd until deadline (kNoDeadline: without limit).
// Returns 1 when an event is there, or when a terminal had to be put back
// into raw mode (what it held back may be readable now); 0 when the deadline
// has passed; -1 on an error. On a terminal, every kRawCheckNs of waiting and
// at the deadline, the settings are checked.
int WaitFor(int fd, short events, Nanos deadline, bool terminal) {
    Nanos now = Now();
    for (;;) {
        if (now >= deadline) {
            return terminal && huxlinux::RestoreRaw(fd) ? 1 : 0;
        }
        Nanos until = deadline;
        if (terminal && deadline - now > kRawCheckNs) {
            until = now + kRawCheckNs;
        }
        const int timeout = until == kNoDeadline ? -1 : PollMillis(until, now);
        pollfd p{fd, events, 0};
        const int r = poll(&p, 1, timeout);
        if (r > 0) {
            if (p.revents & POLLNVAL) {
                errno = EBADF;
                return -1;
            }
            return 1; // input, room, hang-up or error: the next call tells
        }
        if (r < 0 && errno != EINTR) {
            return -1;
        }
        now = Now();
        if (r == 0 && now < deadline && terminal && huxlinux::RestoreRaw(fd)) {
            return 1;
        }
        // Timed out or interrupted: look at the clock again.
    }
}

// How one read waits, from the handle's timeouts under the Windows rules.
struct ReadPlan {
    bool anyByte;        // return as soon as any byte is in
    bool atOnce;         // return at once with what is there
    DWORD intervalMs;    // ends the read this long after a byte without another; 0 none
    Nanos totalDeadline; // kNoDeadline: none
};

// The Windows rules. An interval of MAXDWORD returns as soon as any byte is
// in; with multiplier and constant 0 it returns at once with what is there,
// with multiplier MAXDWORD it waits up to the constant for the first byte.
// Otherwise the total timeout is multiplier x bytes asked for + constant
// (none when both are 0), and an interval other than 0 ends the read when
// that many ms pass after a byte without another.
ReadPlan PlanRead(const COMMTIMEOUTS &t, DWORD toRead) {
    const bool anyByte = t.ReadIntervalTimeout == MAXDWORD;
    uint64_t totalMs = 0;
    if (anyByte && t.ReadTotalTimeoutMultiplier == MAXDWORD) {
        totalMs = t.ReadTotalTimeoutConstant;
    } else {
        totalMs = static_cast<uint64_t>(t.ReadTotalTimeoutMultiplier) * toRead + t.ReadTotalTimeoutConstant;
    }
    ReadPlan plan{};
    plan.anyByte = anyByte;
    plan.atOnce = anyByte && totalMs == 0;
    plan.intervalMs = anyByte ? 0 : t.ReadIntervalTimeout;
    plan.totalDeadline = totalMs != 0 ? AddMillis(Now(), totalMs) : kNoDeadline;
    return plan;
}

// Reads up to toRead bytes from fd as plan says; *got tells how many came.
// FALSE when a wait or a read failed.
BOOL ReadUnderPlan(int fd, bool terminal, const ReadPlan &plan, uint8_t *bytes, DWORD toRead, DWORD *got) {
    Nanos intervalDeadline = kNoDeadline;
    // Reply bytes are rarely in yet when a read starts; wait before the first
    // read instead of trying one that finds nothing.
    bool wait = !plan.atOnce;
    for (;;) {
        if (wait) {
            const Nanos deadline =
                plan.totalDeadline < intervalDeadline ? plan.totalDeadline : intervalDeadline;
            const int r = WaitFor(fd, POLLIN, deadline, terminal);
            if (r == 0) {
                return TRUE; // timed out: a successful read of what arrived
            }
            if (r < 0) {
                return FALSE;
            }
        }
        const ssize_t n = ::read(fd, bytes + *got, toRead - *got);
        if (n > 0) {
            *got += static_cast<DWORD>(n);
            if (*got >= toRead || plan.anyByte) {
                return TRUE;
            }
            if (plan.intervalMs != 0) {
                intervalDeadline = AddMillis(Now(), plan.intervalMs);
            }
            wait = true; // what had arrived is taken: wait for more
            continue;
        }
        if (n == 0) {
            return TRUE; // end of file, or the device hung up
        }
        if (errno == EAGAIN || errno == EINTR) {
            if (plan.atOnce) {
                return TRUE;
            }
            wait = true;
            continue;
        }
        return FALSE;
    }
}

} // namespace

BOOL ClearCommError(HANDLE handle, DWORD *errors, COMSTAT *stat) {
    int fd = -1;
    PortState *state = nullptr;
    int waiting = 0;
    if (!Port(handle, &fd, &state) || ioctl(fd, FIONREAD, &waiting) != 0) {
        return FALSE;
    }
    if (errors != nullptr) {
        *errors = 0; // line errors are not reported: bytes are passed on as they came
    }
    if (stat != nullptr) {
        // Only the input count is filled in: the driver drains input before
        // every attempt, so this call sits between two transactions, and a
        // second query for the output queue (which no caller looks at) would
        // cost each of them another system call. cbOutQue reads 0.
        std::memset(static_cast<void *>(stat), 0, sizeof(*stat));
        stat->cbInQue = waiting > 0 ? static_cast<DWORD>(waiting) : 0;
    }
    return TRUE;
}

BOOL ReadFile(HANDLE handle, void *buffer, DWORD toRead, DWORD *read, void * /*overlapped*/) {
    if (read != nullptr) {
        *read = 0;
    }
    int fd = -1;
    PortState *state = nullptr;
    if (!Port(handle, &fd, &state)) {
        return FALSE;
    }
    if (toRead == 0) {
        return TRUE;
    }
    const ReadPlan plan = PlanRead(state->timeouts, toRead);
    DWORD got = 0;
    const BOOL ok = ReadUnderPlan(fd, state->terminal, plan, static_cast<uint8_t *>(buffer), toRead, &got);
    if (read != nullptr) {
        *read = got;
    }
    return ok;
}

BOOL WriteFile(HANDLE handle, const void *buffer, DWORD toWrite, DWORD *written, void * /*overlapped*/) {
    if (written != nullptr) {
        *written = 0;
    }
    int fd = -1;
    PortState *state = nullptr;
    if (!Port(handle, &fd, &state)) {
        return FALSE;
    }
    const uint8_t *bytes = static_cast<const uint8_t *>(buffer);
    DWORD done = 0;
    bool timed = false; // the deadline is set only once a write has to wait
    Nanos deadline = kNoDeadline;
    BOOL ok = TRUE;
    while (done < toWrite) {
        const ssize_t n = ::write(fd, bytes + done, toWrite - done);
        if (n > 0) {
            done += static_cast<DWORD>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            if (!timed) {
                timed = true;
                const COMMTIMEOUTS &t = state->timeouts;
                const uint64_t ms = static_cast<uint64_t>(t.WriteTotalTimeoutMultiplier) * toWrite +
                                    t.WriteTotalTimeoutConstant;
                if (ms != 0) {
                    deadline = AddMillis(Now(), ms);
                }
            }
            const int r = WaitFor(fd, POLLOUT, deadline, state->terminal);
            if (r == 0) {
                break; // timed out: a successful write of fewer bytes
            }
            if (r > 0) {
                continue;
            }
        } else if (n == 0) {
            errno = EIO;
        }
        ok = FALSE;
        break;
    }
    if (written != nullptr) {
        *written = done;
    }
    return ok;
}
