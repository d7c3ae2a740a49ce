// The handlers of the operation table: each unpacks the host's request and
// calls the typed operation of the layer below. Only host/ knows
// DriverRequest, and only the HostCode functions make a layer's result the
// host's result code.
#ifndef HUX_HOST_OPS_H
#define HUX_HOST_OPS_H

#include <cstdint>

#include "driver/gates/parse.h"
#include "driver/abi/huxdrvr.h"
#include "driver/link/link.h"
#include "driver/sucom/engine.h"

namespace hux::ops {

using Handler = int32_t (*)(DriverRequest *request);

int32_t ColdStart(DriverRequest *request);           // 1
int32_t WarmStart(DriverRequest *request);           // 2
int32_t SingleAddressParser(DriverRequest *request); // 3
int32_t BlockAddressParser(DriverRequest *request);  // 4
int32_t SingleRead(DriverRequest *request);          // 5
int32_t BlockRead(DriverRequest *request);           // 6
int32_t SingleWrite(DriverRequest *request);         // 7
int32_t BlockWrite(DriverRequest *request);          // 10
int32_t EndHux(DriverRequest *request);              // 11
int32_t CloseCom(DriverRequest *request);            // 12
int32_t ReOpenCom(DriverRequest *request);           // 13
int32_t GetHuxInfo(DriverRequest *request);          // 14
int32_t ChangeHuxParams(DriverRequest *request);     // 15

// The host's result code of a layer's result: HUX_OK, HUX_REFUSED or
// HUX_FAILED. The messages that quote the code an operation returns take
// it from here too.
int32_t HostCode(ParseResult result);
int32_t HostCode(LinkResult result);
int32_t HostCode(EngineResult result);

} // namespace hux::ops

#endif // HUX_HOST_OPS_H
