// Device names, rates and line settings of the termios layer:
// LinuxDevicePath, raw mode, GetCommState, SetCommState.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/ioctl.h>

#include "driver/serial/linux_port.h"
#include "driver/serial/winapi.h"
#include "driver/serial/winapi_linux.h"

namespace huxlinux {

bool GetTermios(int fd, termios2 *tio) {
    return ioctl(fd, TCGETS2, tio) == 0;
}

bool SetTermios(int fd, const termios2 *tio) {
    return ioctl(fd, TCSETS2, tio) == 0;
}

// No line editing, echo, signals, software flow control or character
// translation; a read takes what has arrived (VMIN 1, VTIME 0, together with
// O_NONBLOCK: a read never waits in the kernel, and poll() reports input from
// the first byte on). Without line, only what the line discipline does is
// looked at, which no device driver overrides.
bool MakeRaw(termios2 *tio, bool line) {
    const termios2 before = *tio;
    tio->c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                           IXOFF | IXANY | INPCK | IGNPAR | IUCLC | IMAXBEL | IUTF8);
    tio->c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio->c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOPRT | ECHOKE |
                                           ICANON | ISIG | IEXTEN | XCASE | TOSTOP | EXTPROC);
    if (line) {
        tio->c_cflag |= CREAD | CLOCAL;
    }
    tio->c_cc[VMIN] = 1;
    tio->c_cc[VTIME] = 0;
    return std::memcmp(&before, tio, sizeof(before)) != 0;
}

bool RestoreRaw(int fd) {
    termios2 tio{};
    return GetTermios(fd, &tio) && MakeRaw(&tio, false) && SetTermios(fd, &tio);
}

namespace {

struct Rate {
    speed_t code;
    DWORD bps;
};

constexpr Rate kRates[] = {
    {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},         {B150, 150},
    {B200, 200},         {B300, 300},         {B600, 600},         {B1200, 1200},       {B1800, 1800},
    {B2400, 2400},       {B4800, 4800},       {B9600, 9600},       {B19200, 19200},     {B38400, 38400},
    {B57600, 57600},     {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
    {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000}, {B1500000, 1500000},
    {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000},
};

// A standard rate by its code, any other as BOTHER with the rate itself.
void SetRate(termios2 *tio, DWORD bps) {
    speed_t code = BOTHER;
    for (const Rate &r : kRates) {
        if (r.bps == bps) {
            code = r.code;
        }
    }
    tio->c_cflag &= ~static_cast<tcflag_t>(CBAUD | CIBAUD);
    tio->c_cflag |= code | (code << IBSHIFT);
    tio->c_ospeed = bps;
    tio->c_ispeed = bps;
}

DWORD GetRate(const termios2 &tio) {
    const speed_t code = tio.c_cflag & CBAUD;
    for (const Rate &r : kRates) {
        if (r.code == code) {
            return r.bps;
        }
    }
    return tio.c_ospeed;
}

// A modem-control request that the device cannot serve because it has no
// modem lines (a pseudo-terminal, a bare USB bridge).
bool NoModemLines(int error) {
    return error == ENOTTY || error == EINVAL || error == EOPNOTSUPP;
}

bool ModemLines(int fd, int request, int bits) {
    if (bits == 0) {
        return true;
    }
    if (ioctl(fd, request, &bits) == 0) {
        return true;
    }
    return NoModemLines(errno);
}

// The descriptor behind a handle; sets EBADF for a handle that is not open.
bool Fd(HANDLE handle, int *fd) {
    PortState *state = nullptr;
    return Port(handle, fd, &state);
}

} // namespace
} // namespace huxlinux

using huxlinux::Fd;
using huxlinux::GetRate;
using huxlinux::GetTermios;
using huxlinux::MakeRaw;
using huxlinux::ModemLines;
using huxlinux::SetRate;
using huxlinux::SetTermios;

bool LinuxDevicePath(const char *name, char *path, size_t size) {
    if (name == nullptr || name[0] == '\0') {
        errno = ENOENT;
        return false;
    }
    int written = 0;
    if (name[0] == '/') {
        written = snprintf(path, size, "%s", name);
    } else {
        const char *n = name;
        if (std::strncmp(n, "\\\\.\\", 4) == 0) {
            n += 4;
        }
        unsigned long number = 0;
        bool com = (n[0] == 'C' || n[0] == 'c') && (n[1] == 'O' || n[1] == 'o') &&
                   (n[2] == 'M' || n[2] == 'm') && n[3] >= '1' && n[3] <= '9';
        for (const char *d = n + 3; com && *d != '\0'; ++d) {
            if (*d < '0' || *d > '9' || number > 100000) {
                com = false;
            } else {
                number = number * 10 + static_cast<unsigned long>(*d - '0');
            }
        }
        if (com) {
            written = snprintf(path, size, "/dev/ttyS%lu", number - 1);
        } else {
            written = snprintf(path, size, "/dev/%s", name);
        }
    }
    if (written < 0 || static_cast<size_t>(written) >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

BOOL GetCommState(HANDLE handle, DCB *dcb) {
    int fd = -1;
    termios2 tio{};
    if (!Fd(handle, &fd) || !GetTermios(fd, &tio)) {
        return FALSE;
    }
    int lines = 0;
    const bool haveLines = ioctl(fd, TIOCMGET, &lines) == 0;
    const bool crtscts = (tio.c_cflag & CRTSCTS) != 0;

    *dcb = DCB{};
    dcb->DCBlength = sizeof(DCB);
    dcb->BaudRate = GetRate(tio);
    dcb->fBinary = 1;
    dcb->fParity = (tio.c_iflag & INPCK) ? 1 : 0;
    dcb->fOutxCtsFlow = crtscts ? 1 : 0;
    dcb->fDtrControl = haveLines && (lines & TIOCM_DTR) ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    if (crtscts) {
        dcb->fRtsControl = RTS_CONTROL_HANDSHAKE;
    } else {
        dcb->fRtsControl = haveLines && (lines & TIOCM_RTS) ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    }
    switch (tio.c_cflag & CSIZE) {
    case CS5:
        dcb->ByteSize = 5;
        break;
    case CS6:
        dcb->ByteSize = 6;
        break;
    case CS7:
        dcb->ByteSize = 7;
        break;
    default:
        dcb->ByteSize = 8;
        break;
    }
    if (!(tio.c_cflag & PARENB)) {
        dcb->Parity = NOPARITY;
    } else if (tio.c_cflag & CMSPAR) {
        dcb->Parity = (tio.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
    } else {
        dcb->Parity = (tio.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
    }
    if (!(tio.c_cflag & CSTOPB)) {
        dcb->StopBits = ONESTOPBIT;
    } else {
        // A UART sends one and a half stop bits where two are asked for
        // with five data bits.
        dcb->StopBits = dcb->ByteSize == 5 ? ONE5STOPBITS : TWOSTOPBITS;
    }
    dcb->XonChar = 0x11;
    dcb->XoffChar = 0x13;
    return TRUE;
}

BOOL SetCommState(HANDLE handle, DCB *dcb) {
    int fd = -1;
    if (!Fd(handle, &fd)) {
        return FALSE;
    }
    if (dcb == nullptr || dcb->BaudRate == 0 || dcb->ByteSize < 5 || dcb->ByteSize > 8 ||
        dcb->Parity > SPACEPARITY || dcb->StopBits > TWOSTOPBITS) {
        errno = EINVAL;
        return FALSE;
    }
    termios2 tio{};
    if (!GetTermios(fd, &tio)) {
        return FALSE;
    }
    MakeRaw(&tio, true);
    SetRate(&tio, dcb->BaudRate);

    tcflag_t c = tio.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    c |= kSizes[dcb->ByteSize - 5];
    switch (dcb->Parity) {
    case ODDPARITY:
        c |= PARENB | PARODD;
        break;
    case EVENPARITY:
        c |= PARENB;
        break;
    case MARKPARITY:
        c |= PARENB | CMSPAR | PARODD;
        break;
    case SPACEPARITY:
        c |= PARENB | CMSPAR;
        break;
    default:
        break;
    }
    if (dcb->StopBits != ONESTOPBIT) {
        c |= CSTOPB; // one and a half: as the UART makes of two (1.5 with five data bits)
    }
    if (dcb->fOutxCtsFlow || dcb->fRtsControl == RTS_CONTROL_HANDSHAKE) {
        c |= CRTSCTS;
    }
    tio.c_cflag = c;
    if (!SetTermios(fd, &tio)) {
        return FALSE;
    }

    // DTR and RTS levels. The handshake modes raise their line (the kernel
    // then drives RTS under CRTSCTS); RTS toggling has no equivalent and
    // leaves RTS low, its level between transmissions.
    int raise = 0;
    int lower = 0;
    (dcb->fDtrControl == DTR_CONTROL_DISABLE ? lower : raise) |= TIOCM_DTR;
    (dcb->fRtsControl == RTS_CONTROL_DISABLE || dcb->fRtsControl == RTS_CONTROL_TOGGLE ? lower : raise) |=
        TIOCM_RTS;
    return ModemLines(fd, TIOCMBIS, raise) && ModemLines(fd, TIOCMBIC, lower) ? TRUE : FALSE;
}
