/*
 * Tells why a serial port cannot be opened by probing the device the way the driver would. On
 * Windows, PortProblem opens the port exclusively and maps the not-found and busy errors to
 * messages. On other systems, DevicePath first turns a driver port name into a /dev path.
 * PortProblem then checks, in order, that the device exists, that it opens, that its lock is free
 * and that it is a character device, and reports the first problem it finds. An empty result means
 * no problem was found.
 */
#include "hostapp/client/port.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace hc {

#if defined(_WIN32)

std::string DevicePath(const std::string &port) {
    return port;
}

std::string PortProblem(const std::string &port) {
    const std::string path = port.rfind("\\\\.\\", 0) == 0 ? port : "\\\\.\\" + port;
    // A share mode of 0 asks for exclusive access, so a port held elsewhere fails with access
    // denied or a sharing violation.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return "";
    }
    switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return "no such device " + port;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return port + " is busy (another program has it open)";
    default:
        // Other errors are not diagnosed and give an empty result.
        return "";
    }
}

#else

std::string DevicePath(const std::string &port) {
    if (!port.empty() && port[0] == '/') {
        return port;
    }
    // A Windows device prefix is dropped, so "\\.\COM3" maps the same way as "COM3".
    std::string name = port.rfind("\\\\.\\", 0) == 0 ? port.substr(4) : port;
    // The form accepted is COM followed by 1 to 6 digits, in any letter case, with no leading
    // zero. The leading-zero rule keeps COM0 from subtracting below zero. For example, COM1 maps
    // to /dev/ttyS0 and com12 to /dev/ttyS11.
    if (name.size() > 3 && (name[0] == 'C' || name[0] == 'c') && (name[1] == 'O' || name[1] == 'o') &&
        (name[2] == 'M' || name[2] == 'm') && name.find_first_not_of("0123456789", 3) == std::string::npos &&
        name[3] != '0' && name.size() <= 9) {
        return "/dev/ttyS" + std::to_string(std::stoul(name.substr(3)) - 1);
    }
    return "/dev/" + port;
}

namespace {

// The group that owns the device, when the user is not in it.
std::string MissingGroup(const struct stat &st) {
    // Matching the effective group alone is enough to rule out a missing group.
    if (getegid() == st.st_gid) {
        return "";
    }
    gid_t groups[256];
    // getgroups returns -1 when the user has more than 256 groups, and then the loop runs zero
    // times.
    const int n = getgroups(256, groups);
    for (int i = 0; i < n; ++i) {
        if (groups[i] == st.st_gid) {
            return "";
        }
    }
    const struct group *g = getgrgid(st.st_gid);
    // When no group entry exists, the numeric gid is reported.
    return g != nullptr ? g->gr_name : std::to_string(st.st_gid);
}

} // namespace

std::string PortProblem(const std::string &port) {
    const std::string path = DevicePath(port);
    struct stat st {};
    // stat runs first so that a missing device is told apart from one that cannot be opened.
    if (stat(path.c_str(), &st) != 0) {
        return errno == ENOENT ? "no such device " + path : path + ": " + std::strerror(errno);
    }
    // O_NOCTTY keeps the port from becoming the controlling terminal. O_NONBLOCK keeps open from
    // waiting on the line.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM) {
            const std::string group = MissingGroup(st);
            return "permission denied on " + path +
                   (group.empty() ? std::string() : " (the user is not in the " + group + " group)");
        }
        if (errno == EBUSY) {
            return path + " is busy (another program has it open)";
        }
        return path + ": " + std::strerror(errno);
    }
    // The driver holds its ports with an exclusive lock: one that is taken
    // means another program has the port.
    const bool busy = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    // Closing the descriptor also releases any lock this probe took.
    close(fd);
    if (busy) {
        return path + " is busy (another program has it open)";
    }
    // The type check comes after the busy check, so a locked non-device is reported as busy.
    if (!S_ISCHR(st.st_mode)) {
        return path + " is not a serial device";
    }
    return "";
}

#endif

} // namespace hc
