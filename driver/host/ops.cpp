// The handlers of the operation table: the host's request unpacked into the
// typed operations of the layers below.
#include "driver/host/ops.h"

#include "driver/gates/parse.h"
#include "driver/host/entry.h"
#include "driver/host/info.h"
#include "driver/link/link.h"
#include "driver/sucom/engine.h"

namespace hux::ops {
namespace {

template <typename Data> Data *DataOf(const DriverRequest *request) {
    return static_cast<Data *>(request->data);
}

} // namespace

int32_t ColdStart(DriverRequest *request) {
    return hux::ColdStart(request->context, DataOf<const StartParams>(request));
}

int32_t WarmStart(DriverRequest *request) {
    return hux::WarmStart(request->context);
}

int32_t SingleAddressParser(DriverRequest *request) {
    return SingleParse(DataOf<GateDef>(request));
}

int32_t BlockAddressParser(DriverRequest *request) {
    return BlockParse(DataOf<GateDef>(request));
}

int32_t SingleRead(DriverRequest *request) {
    return hux::SingleRead(request->context, DataOf<GateTransfer>(request));
}

int32_t BlockRead(DriverRequest *request) {
    return hux::BlockRead(request->context, DataOf<GateTransfer>(request));
}

int32_t SingleWrite(DriverRequest *request) {
    return hux::SingleWrite(request->context, DataOf<GateTransfer>(request));
}

int32_t BlockWrite(DriverRequest *request) {
    return hux::BlockWrite(request->context, DataOf<GateTransfer>(request));
}

int32_t EndHux(DriverRequest *request) {
    SetEnded(1);
    return hux::EndHux(request->context);
}

int32_t CloseCom(DriverRequest *request) {
    return hux::CloseCom(request->context);
}

int32_t ReOpenCom(DriverRequest *request) {
    return hux::ReOpenCom(request->context);
}

int32_t GetHuxInfo(DriverRequest *request) {
    return hux::GetHuxInfo(DataOf<DriverInfo>(request));
}

int32_t ChangeHuxParams(DriverRequest *request) {
    return hux::ChangeHuxParams(request->context, DataOf<const ChangeParams>(request));
}

} // namespace hux::ops
