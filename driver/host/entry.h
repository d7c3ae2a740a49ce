// The driver's one piece of state of its own: whether it has ended. It
// lives with the entry point; everything else reaches it through these.
#ifndef HUX_HOST_ENTRY_H
#define HUX_HOST_ENTRY_H

#include <cstdint>

namespace hux {

// 1 once EndHux has run (every request is then answered with 0), else 0.
int32_t Ended();

// Sets the flag: 1 as EndHux runs; 0 serves again (for a host, or a test,
// that starts over in the same process).
void SetEnded(int32_t value);

} // namespace hux

#endif // HUX_HOST_ENTRY_H
