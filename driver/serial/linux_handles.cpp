// Handles of the termios layer and the state each one owns: CreateFileA,
// CloseHandle, the timeouts, SetupComm.
//
// A handle names a slot of a fixed table; the slot holds the descriptor and
// the handle's state. A handle is the slot's number plus one, so it is never
// 0 (which means "no port" to the driver), never INVALID_HANDLE_VALUE, and
// always fits in 32 bits. Slots are taken and given back with atomic
// operations, so that threads may open and close different ports at the same
// time; nothing is allocated.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "driver/serial/linux_port.h"
#include "driver/serial/winapi.h"
#include "driver/serial/winapi_linux.h"

namespace huxlinux {
namespace {

// Ports open at the same time in one process.
constexpr int kSlots = 256;
constexpr int kFree = -1;

struct Slot {
    // The descriptor, or kFree. Taking a slot (kFree to a descriptor) and
    // giving it back order everything done with the state in between.
    std::atomic<int> fd{kFree};
    PortState state{};
};

Slot slots[kSlots];

// The slot a handle names, or nullptr.
Slot *SlotOf(HANDLE handle) {
    const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    if (value == 0 || value > static_cast<uintptr_t>(kSlots)) {
        return nullptr;
    }
    return &slots[value - 1];
}

// Takes a free slot for fd; INVALID_HANDLE_VALUE (errno EMFILE) when every
// slot is taken.
HANDLE Claim(int fd, bool terminal) {
    for (int i = 0; i < kSlots; ++i) {
        int expected = kFree;
        if (slots[i].fd.compare_exchange_strong(expected, fd, std::memory_order_acq_rel)) {
            slots[i].state = PortState{COMMTIMEOUTS{}, terminal};
            return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(i) + 1);
        }
    }
    errno = EMFILE;
    return INVALID_HANDLE_VALUE;
}

// Gives the slot of an open handle back; false when another thread closed
// it first.
bool Release(HANDLE handle, int fd) {
    int expected = fd;
    return SlotOf(handle)->fd.compare_exchange_strong(expected, kFree, std::memory_order_acq_rel);
}

// Gives up a descriptor that could not be made a handle, keeping errno.
HANDLE Abandon(int fd, bool exclusive) {
    const int error = errno;
    if (exclusive) {
        ioctl(fd, TIOCNXCL);
    }
    close(fd);
    errno = error;
    return INVALID_HANDLE_VALUE;
}

} // namespace

bool Port(HANDLE handle, int *fd, PortState **state) {
    Slot *slot = SlotOf(handle);
    *fd = slot != nullptr ? slot->fd.load(std::memory_order_acquire) : kFree;
    if (*fd < 0) {
        errno = EBADF;
        return false;
    }
    *state = &slot->state;
    return true;
}

} // namespace huxlinux

using huxlinux::PortState;

namespace {

// The state of a handle that is open on a terminal, the only kind of device
// that has timeouts; null (errno EBADF or ENOTTY) for any other.
PortState *TerminalState(HANDLE handle) {
    int fd = -1;
    PortState *state = nullptr;
    if (!huxlinux::Port(handle, &fd, &state)) {
        return nullptr;
    }
    if (!state->terminal) {
        errno = ENOTTY;
        return nullptr;
    }
    return state;
}

} // namespace

HANDLE CreateFileA(LPCSTR fileName, DWORD /*access*/, DWORD /*shareMode*/, void * /*security*/,
                   DWORD /*disposition*/, DWORD /*flagsAndAttributes*/, HANDLE /*templateFile*/) {
    // Read and write, existing devices only, exclusive use: what the serial
    // module asks for, whatever the arguments say.
    char path[PATH_MAX];
    if (!LinuxDevicePath(fileName, path, sizeof(path))) {
        return INVALID_HANDLE_VALUE;
    }
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return INVALID_HANDLE_VALUE;
    }
    // Exclusive use: the advisory lock stops a second open through this layer
    // in any process, root's included; TIOCEXCL stops other programs that do
    // not take the lock (except root's).
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            errno = EBUSY;
        }
        return huxlinux::Abandon(fd, false);
    }
    termios2 tio{};
    const bool terminal = huxlinux::GetTermios(fd, &tio);
    if (terminal) {
        ioctl(fd, TIOCEXCL);
        if (huxlinux::MakeRaw(&tio, true) && !huxlinux::SetTermios(fd, &tio)) {
            return huxlinux::Abandon(fd, true);
        }
    }
    const HANDLE handle = huxlinux::Claim(fd, terminal);
    return handle != INVALID_HANDLE_VALUE ? handle : huxlinux::Abandon(fd, terminal);
}

BOOL CloseHandle(HANDLE handle) {
    int fd = -1;
    PortState *state = nullptr;
    if (!huxlinux::Port(handle, &fd, &state)) {
        return FALSE;
    }
    // Someone else may still hold the terminal open (the other program on a
    // pseudo-terminal): leave it open to the next user.
    if (state->terminal) {
        ioctl(fd, TIOCNXCL);
    }
    *state = PortState{};
    if (!huxlinux::Release(handle, fd)) {
        errno = EBADF;
        return FALSE;
    }
    return close(fd) == 0 ? TRUE : FALSE;
}

BOOL GetCommTimeouts(HANDLE handle, COMMTIMEOUTS *timeouts) {
    PortState *state = TerminalState(handle);
    if (state == nullptr) {
        return FALSE;
    }
    *timeouts = state->timeouts;
    return TRUE;
}

BOOL SetCommTimeouts(HANDLE handle, COMMTIMEOUTS *timeouts) {
    PortState *state = TerminalState(handle);
    if (state == nullptr) {
        return FALSE;
    }
    state->timeouts = *timeouts;
    return TRUE;
}

BOOL SetupComm(HANDLE handle, DWORD /*inQueue*/, DWORD /*outQueue*/) {
    // The kernel sizes a terminal's queues itself.
    int fd = -1;
    PortState *state = nullptr;
    return huxlinux::Port(handle, &fd, &state) ? TRUE : FALSE;
}
