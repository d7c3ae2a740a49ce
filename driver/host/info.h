// GetHuxInfo: the driver's self-description.
#ifndef HUX_HOST_INFO_H
#define HUX_HOST_INFO_H

#include "driver/abi/huxdrvr.h"

namespace hux {

// The device name and the banner handed out by GetHuxInfo.
extern const char kDeviceName[];
extern const char kBanner[];

// Fills info with the device name, the banner, the default line settings
// and the driver's constant numbers, and logs it. It cannot fail.
void GetHuxInfo(DriverInfo *info);

} // namespace hux

#endif // HUX_HOST_INFO_H
