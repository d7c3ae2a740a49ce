// Loading the driver library the way every host of ours does: a path given;
// else the one beside the program; else by its name through the system's
// loader (which is how a module loaded into another program finds it).
#ifndef HUXCLIENT_LIBRARY_H
#define HUXCLIENT_LIBRARY_H

#include <string>

#include "driver/abi/huxdrvr.h"

namespace hc {

struct DriverLibrary {
    void *handle = nullptr;
    HuxMainFn entry = nullptr;
};

// The driver's file name for the system's loader: "libhuxdrvr.so" or "HUXDRVR.dll".
const char *DriverFileName();
// Linux: <dir of the program>/../lib/libhuxdrvr.so; Windows: HUXDRVR.dll
// beside the program.
std::string DriverBesideProgram();
// The driver beside the program when it is there, else its file name alone,
// for the loader's search path.
std::string DefaultDriverPath();
// Loads the driver at `path` (empty: DefaultDriverPath()) and finds HuxMain.
bool LoadDriver(const std::string &path, DriverLibrary *library, std::string *error);
// The driver for a module that another program loads (a Python extension):
// its file name alone, so that the loader looks in the module's own search
// path (RUNPATH), then in the system's library directories. The program's
// ../lib belongs to whichever program loaded the module, not to the module.
std::string ModuleDriverPath();
// The file the system's loader took for a loaded driver (its full path, to
// tell a user which driver runs); empty when the loader cannot say.
std::string LoadedFile(const DriverLibrary &library);

} // namespace hc

#endif // HUXCLIENT_LIBRARY_H
