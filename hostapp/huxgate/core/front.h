// A front: one way huxgate serves the controllers' markers (Modbus TCP, and
// more to come). It reads its own part of the file, and once the core's
// lines run it serves from the core on threads of its own until stopped.
#ifndef HUXGATE_CORE_FRONT_H
#define HUXGATE_CORE_FRONT_H

#include <string>

#include "hostapp/huxgate/core/config.h"
#include "hostapp/huxgate/core/core.h"

namespace hg {

class Front {
  public:
    virtual ~Front() = default;
    // Its part of the configuration, registered with the reader.
    virtual FrontConfig &Configuration() = 0;
    // Whether the file gives it anything to serve.
    virtual bool Wanted(const Config &config) const = 0;
    // What it would serve, for --check.
    virtual void PrintPlan(const Config &config) const = 0;
    // Takes what it must before the lines open (a listening socket); false
    // with `error` (exit 3).
    virtual bool Prepare(const Config &config, std::string *error) = 0;
    // Serves from `core` on its own threads.
    virtual void Start(Core &core) = 0;
    // Stops serving; after this it touches the core no more.
    virtual void Stop() = 0;
};

} // namespace hg

#endif // HUXGATE_CORE_FRONT_H
