// HuxMain: the driver's one entry point, its table of operations, and the
// ended flag.
#define HUXDRVR_BUILDING
#include "driver/host/entry.h"

#include "driver/abi/huxdrvr.h"
#include "driver/host/ops.h"

namespace hux {
namespace {

// 1 once EndHux has run; every request is then answered with 0.
int32_t ended = 0;

// Indexed by the request's op; slots 0, 8, 9 and 16 hold no handler, so HuxMain answers them with
// HUX_FAILED.
constexpr ops::Handler kOperations[HUX_OP_COUNT] = {
    nullptr,                  // 0
    ops::ColdStart,           // 1
    ops::WarmStart,           // 2
    ops::SingleAddressParser, // 3
    ops::BlockAddressParser,  // 4
    ops::SingleRead,          // 5
    ops::BlockRead,           // 6
    ops::SingleWrite,         // 7
    nullptr,                  // 8
    nullptr,                  // 9
    ops::BlockWrite,          // 10
    ops::EndHux,              // 11
    ops::CloseCom,            // 12
    ops::ReOpenCom,           // 13
    ops::GetHuxInfo,          // 14
    ops::ChangeHuxParams,     // 15
    nullptr,                  // 16
};

} // namespace

// Read and set from ops.cpp, whose EndHux handler sets the flag to 1.
int32_t Ended() {
    return ended;
}

void SetEnded(int32_t value) {
    ended = value;
}

} // namespace hux

#if defined(_WIN32)
extern "C" __declspec(dllexport) int32_t __stdcall HuxMain(DriverRequest *request)
#else
extern "C" __attribute__((visibility("default"))) int32_t HuxMain(DriverRequest *request)
#endif
{
    // Checked before the op, so after EndHux even an unknown op gets HUX_OK and no handler runs.
    if (hux::ended == 1) {
        return HUX_OK;
    }
    const uint32_t op = request->op;
    // The range check comes first, so an op at or past HUX_OP_COUNT never indexes the table.
    if (op >= HUX_OP_COUNT || hux::kOperations[op] == nullptr) {
        return HUX_FAILED;
    }
    return hux::kOperations[op](request);
}
