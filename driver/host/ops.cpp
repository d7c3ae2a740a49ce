// The handlers of the operation table: the host's request unpacked into the
// typed operations of the layers below, and their results made the host's
// result codes.
#include "driver/host/ops.h"

#include "driver/gates/parse.h"
#include "driver/host/entry.h"
#include "driver/host/info.h"
#include "driver/link/link.h"
#include "driver/sucom/engine.h"

namespace hux::ops {
namespace {

// The request's data is taken, unchecked, as the type each operation expects; the host must pass
// the matching structure for each op.
template <typename Data> Data *DataOf(const DriverRequest *request) {
    return static_cast<Data *>(request->data);
}

} // namespace

// Any value that is not kAccepted, kRejected included, falls out of the switch to HUX_REFUSED.
int32_t HostCode(ParseResult result) {
    switch (result) {
    case ParseResult::kAccepted:
        return HUX_OK;
    case ParseResult::kRejected:
        break;
    }
    return HUX_REFUSED;
}

// A device that a cold start cannot open is a refusal; a port that cannot
// be closed, reopened or moved is a failure.
int32_t HostCode(LinkResult result) {
    switch (result) {
    case LinkResult::kDone:
        return HUX_OK;
    case LinkResult::kNoDevice:
        return HUX_REFUSED;
    case LinkResult::kPortFailed:
        break;
    }
    return HUX_FAILED;
}

// kFailed, and any value outside the switch, reach HUX_FAILED after it.
int32_t HostCode(EngineResult result) {
    switch (result) {
    case EngineResult::kDone:
        return HUX_OK;
    case EngineResult::kRefused:
        return HUX_REFUSED;
    case EngineResult::kFailed:
        break;
    }
    return HUX_FAILED;
}

int32_t ColdStart(DriverRequest *request) {
    // A cold start that cannot open its device returns kNoDevice, which the host sees as
    // HUX_REFUSED.
    return HostCode(hux::ColdStart(request->context, DataOf<const StartParams>(request)));
}

int32_t WarmStart(DriverRequest *request) {
    return HostCode(hux::WarmStart(request->context));
}

// The parsers need no connection: only the GateDef is passed, and they fill its gateAddr.
int32_t SingleAddressParser(DriverRequest *request) {
    return HostCode(SingleParse(DataOf<GateDef>(request)));
}

int32_t BlockAddressParser(DriverRequest *request) {
    return HostCode(BlockParse(DataOf<GateDef>(request)));
}

int32_t SingleRead(DriverRequest *request) {
    return HostCode(hux::SingleRead(request->context, DataOf<GateTransfer>(request)));
}

int32_t BlockRead(DriverRequest *request) {
    return HostCode(hux::BlockRead(request->context, DataOf<GateTransfer>(request)));
}

int32_t SingleWrite(DriverRequest *request) {
    return HostCode(hux::SingleWrite(request->context, DataOf<GateTransfer>(request)));
}

int32_t BlockWrite(DriverRequest *request) {
    return HostCode(hux::BlockWrite(request->context, DataOf<GateTransfer>(request)));
}

int32_t EndHux(DriverRequest *request) {
    // The flag is set before the port is closed, so the driver counts as ended even when CloseCom
    // fails; this call still returns that failure as HUX_FAILED, and later calls get HUX_OK.
    SetEnded(1);
    return HostCode(hux::EndHux(request->context));
}

int32_t CloseCom(DriverRequest *request) {
    return HostCode(hux::CloseCom(request->context));
}

int32_t ReOpenCom(DriverRequest *request) {
    return HostCode(hux::ReOpenCom(request->context));
}

int32_t GetHuxInfo(DriverRequest *request) {
    // Filling the info cannot fail, so the result is always HUX_OK.
    hux::GetHuxInfo(DataOf<DriverInfo>(request));
    return HUX_OK;
}

int32_t ChangeHuxParams(DriverRequest *request) {
    // A device that cannot be opened after the change gives kPortFailed, which the host sees as
    // HUX_FAILED.
    return HostCode(hux::ChangeHuxParams(request->context, DataOf<const ChangeParams>(request)));
}

} // namespace hux::ops
