/*
 * Finds, loads and identifies the driver shared library on each platform. An explicit path wins;
 * otherwise DefaultDriverPath takes the copy that DriverBesideProgram locates when that file
 * exists, or else the bare file name for the system loader to search. LoadDriver opens the library
 * and resolves its HuxMain export into a DriverLibrary. On failure it writes a message to *error,
 * returns false and leaves the DriverLibrary unchanged. LoadedFile later asks the loader which
 * file it actually took.
 */
#include "hostapp/client/library.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>
#endif

namespace hc {

#if defined(_WIN32)

const char *DriverFileName() {
    return "HUXDRVR.dll";
}

std::string DriverBesideProgram() {
    char self[MAX_PATH];
    // The return value is the count of characters copied, so the string is built from that length
    // rather than from a terminator.
    const DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
    std::string dir(self, n);
    const auto slash = dir.find_last_of("\\/");
    // The directory is cut at the last backslash or slash; a name with neither falls back to the
    // current directory.
    dir = slash == std::string::npos ? "." : dir.substr(0, slash);
    return dir + "\\" + DriverFileName();
}

std::string DefaultDriverPath() {
    const std::string beside = DriverBesideProgram();
    // INVALID_FILE_ATTRIBUTES means the file cannot be found there, so the bare name goes to
    // LoadLibrary's own search order.
    return GetFileAttributesA(beside.c_str()) != INVALID_FILE_ATTRIBUTES ? beside : DriverFileName();
}

bool LoadDriver(const std::string &path, DriverLibrary *library, std::string *error) {
    const std::string file = path.empty() ? DefaultDriverPath() : path;
    HMODULE module = LoadLibraryA(file.c_str());
    if (module == nullptr) {
        *error = "cannot load " + file + " (Windows error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    FARPROC entry = GetProcAddress(module, "HuxMain");
    if (entry == nullptr) {
        *error = file + " exports no HuxMain";
        // Releasing the module keeps a failed load from leaving the library mapped while *library
        // stays empty.
        FreeLibrary(module);
        return false;
    }
    library->handle = module;
    // FARPROC is cast through void* to reach the HuxMain pointer type.
    library->entry = reinterpret_cast<HuxMainFn>(reinterpret_cast<void *>(entry));
    return true;
}

std::string LoadedFile(const DriverLibrary &library) {
    if (library.handle == nullptr) {
        return "";
    }
    char file[MAX_PATH];
    const DWORD n = GetModuleFileNameA(static_cast<HMODULE>(library.handle), file, sizeof file);
    // A count equal to the buffer size means the path was truncated, so an empty string is
    // returned instead.
    return n > 0 && n < sizeof file ? std::string(file, n) : std::string();
}

#else

const char *DriverFileName() {
    return "libhuxdrvr.so";
}

std::string DriverBesideProgram() {
    char self[PATH_MAX];
    // readlink does not terminate the text, so its returned length builds the string. For example,
    // "/opt/hux/bin/app" yields "/opt/hux/bin/../lib/libhuxdrvr.so".
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(".");
    const auto slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : dir.substr(0, slash);
    return dir + "/../lib/" + DriverFileName();
}

std::string DefaultDriverPath() {
    // Installed where the library directory is not ../lib (a multiarch
    // /usr/lib/<triplet>), the loader finds the driver by name: in the
    // program's RUNPATH or the system's library directories.
    const std::string beside = DriverBesideProgram();
    return access(beside.c_str(), F_OK) == 0 ? beside : std::string(DriverFileName());
}

bool LoadDriver(const std::string &path, DriverLibrary *library, std::string *error) {
    const std::string file = path.empty() ? DefaultDriverPath() : path;
    // RTLD_NOW resolves every symbol at load, so a missing dependency fails here rather than at
    // the first call. RTLD_LOCAL keeps the driver's symbols out of the global namespace.
    void *handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror can return null, and then the file name stands in the message.
        const char *why = dlerror();
        *error = std::string("cannot load the driver: ") + (why != nullptr ? why : file);
        return false;
    }
    void *entry = dlsym(handle, "HuxMain");
    if (entry == nullptr) {
        *error = file + " exports no HuxMain";
        dlclose(handle);
        return false;
    }
    library->handle = handle;
    library->entry = reinterpret_cast<HuxMainFn>(entry);
    return true;
}

std::string LoadedFile(const DriverLibrary &library) {
    // dladdr on the entry function names the object that holds it, whether the driver was opened
    // by path or by bare name.
    Dl_info where{};
    if (library.entry == nullptr || dladdr(reinterpret_cast<void *>(library.entry), &where) == 0 ||
        where.dli_fname == nullptr) {
        return "";
    }
    // The name the loader opened, made absolute where it is a relative path.
    char full[PATH_MAX];
    // When realpath fails, the loader's name is returned as it is.
    return realpath(where.dli_fname, full) != nullptr ? std::string(full) : std::string(where.dli_fname);
}

#endif

// Only the bare name is returned, so the loader searches the module's RUNPATH and then the system
// directories, never a program-relative ../lib.
std::string ModuleDriverPath() {
    return DriverFileName();
}

} // namespace hc
