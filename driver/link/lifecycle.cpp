// Connection lifecycle: cold and warm start, close, reopen, change of
// parameters, end of the driver.
#include <cstring>

#include "driver/abi/log.h"
#include "driver/link/link.h"
#include "driver/serial/serial.h"
#include "driver/sucom/engine.h"

namespace hux {
namespace {

// Sets the port's read timeout. A timeout of 0 or below would let a read
// wait without bound; the port then keeps the one it has.
void ApplyTimeout(uint32_t port, int32_t units) {
    if (units > 0) {
        SerialSetReadTimeout(port, units);
    }
}

// Opens the device of params and takes it as the context's port, with the
// context's read timeout. false when it cannot be opened (OpenCom logged it).
bool OpenPort(ComContext *context, const PortParams *params) {
    const uint32_t port = OpenCom(params);
    if (port == 0) {
        return false;
    }
    context->port = port;
    ApplyTimeout(port, context->timeout);
    return true;
}

} // namespace

bool IsNullDevice(const char *name) {
    // Compared with their terminators, so no byte past the field is read.
    return std::memcmp(name, "NULLDEV", sizeof "NULLDEV") == 0 || std::memcmp(name, "NUL", sizeof "NUL") == 0;
}

bool NameTerminated(const char *name) {
    return std::memchr(name, '\0', HUX_NAME_SIZE) != nullptr;
}

void CopyName(char *to, const char *from) {
    for (size_t i = 0; i < HUX_NAME_SIZE; ++i) {
        to[i] = from[i];
        if (from[i] == '\0') {
            break;
        }
    }
}

void FormatBuildDate(const char *compilerDate, char *out, size_t size) {
    if (size == 0) {
        return;
    }
    size_t n = 0;
    for (size_t i = 0; compilerDate[i] != '\0' && n + 1 < size; ++i) {
        // "Mmm dd yyyy": a day below 10 is padded with a space at position 4.
        if (i == 4 && compilerDate[i] == ' ') {
            continue;
        }
        out[n++] = compilerDate[i];
    }
    out[n] = '\0';
}

uint32_t OpenCom(const PortParams *params) {
    uint32_t port = 0;
    if (!NameTerminated(params->name) ||
        SerialOpen(params->name, &params->settings, params->flags, &port) != SERIAL_OK) {
        err(HUX_LOG_ERROR, "HUXDR> OpenCom() exited with error");
        return 0;
    }
    err(HUX_LOG_INFO, "HUXDR> OpenCom() exited OK, file handle %u", static_cast<unsigned>(port));
    return port;
}

LinkResult ColdStart(ComContext *context, const StartParams *start) {
    char date[16];
    FormatBuildDate(__DATE__, date, sizeof date);
    err(HUX_LOG_INFO, "HUXDR> version compiled on %s at time %s", date, __TIME__);

    // The context is taken as new.
    context->timeout = start->timeout;
    context->port = 0;
    context->markerEnd = 0;

    PortParams params{};
    CopyName(params.name, start->name);
    params.settings = start->settings;
    params.flags = kColdStartFlags;

    if (start->enabled != 0) {
        if (IsNullDevice(start->name)) {
            err(HUX_LOG_INFO, "HUXDR> ColdStart() NULLDEV => no communication");
        } else {
            if (!OpenPort(context, &params)) {
                err(HUX_LOG_INFO, "HUXDR> ColdStart() unable to open %.12s port", start->name);
                return LinkResult::kNoDevice;
            }
            err(HUX_LOG_INFO, "HUXDR> ColdStart() port %.12s opened, file handle %u", start->name,
                static_cast<unsigned>(context->port));
            if (ReadAddressOffset(context) != EngineResult::kDone) {
                err(HUX_LOG_INFO, "HUXDR> ColdStart() reading start addr from PLC failed");
            }
        }
        CopyName(context->portParams.name, start->name);
        context->portParams.settings = start->settings;
    }
    err(HUX_LOG_INFO, "HUXDR> ColdStart() exited, 0");
    return LinkResult::kDone;
}

LinkResult WarmStart(ComContext *context) {
    if (context->port != 0) {
        SerialPurge(context->port);
    }
    err(HUX_LOG_INFO, "HUXDR> WarmStart() exited, 0");
    return LinkResult::kDone;
}

LinkResult CloseCom(ComContext *context) {
    if (context->port != 0) {
        if (SerialClose(context->port) != SERIAL_OK) {
            err(HUX_LOG_INFO, "HUXDR> CloseCom() exited 2");
            return LinkResult::kPortFailed;
        }
        context->port = 0;
    }
    err(HUX_LOG_INFO, "HUXDR> CloseCom() exited 0");
    return LinkResult::kDone;
}

LinkResult EndHux(ComContext *context) {
    const LinkResult result = CloseCom(context);
    err(HUX_LOG_INFO, "HUXDR> EndHux() exited, %d", static_cast<int>(result));
    return result;
}

LinkResult ReOpenCom(ComContext *context) {
    if (IsNullDevice(context->portParams.name)) {
        err(HUX_LOG_INFO, "HUXDR> ReOpenCom() NULLDEV => no communications");
    } else if (!OpenPort(context, &context->portParams)) {
        err(HUX_LOG_ERROR, "HUXDR> ReOpenCom() exited 2");
        return LinkResult::kPortFailed;
    }
    err(HUX_LOG_INFO, "HUXDR> ReOpenCom() exited 0");
    return LinkResult::kDone;
}

LinkResult ChangeHuxParams(ComContext *context, const ChangeParams *change) {
    // A name without its terminator names no device, and the context's name
    // field is the host's text too: such a request is refused before any of
    // it is taken. The open port, name, line settings and timeout stay as
    // they were; the open of that name fails and logs as any failed open.
    if (!NameTerminated(change->name)) {
        PortParams refused{};
        std::memcpy(refused.name, change->name, HUX_NAME_SIZE);
        OpenCom(&refused);
        err(HUX_LOG_INFO, "HUXDR> ChangeHuxParams() exited 2");
        return LinkResult::kPortFailed;
    }
    if (change->timeout != 0 && change->timeout != -1) {
        context->timeout = change->timeout;
    }
    if (context->port != 0 && std::strncmp(change->name, context->portParams.name, HUX_NAME_SIZE) != 0) {
        CloseCom(context);
    }
    CopyName(context->portParams.name, change->name);
    if (change->settings.baud != 0) {
        context->portParams.settings = change->settings;
    }
    if (IsNullDevice(context->portParams.name)) {
        err(HUX_LOG_INFO, "HUXDR> ChangeHuxParams() NULLDEV => no communications");
        return LinkResult::kDone;
    }
    if (!OpenPort(context, &context->portParams)) {
        err(HUX_LOG_INFO, "HUXDR> ChangeHuxParams() exited 2");
        return LinkResult::kPortFailed;
    }
    return LinkResult::kDone;
}

} // namespace hux
