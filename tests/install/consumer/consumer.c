/* A host built against the installed driver: asks GetHuxInfo through HuxMain
 * and prints the device name. Linked with the driver by default; with
 * HUX_DLOPEN it includes only the header and loads HUXDRVR_PATH at run time,
 * as most hosts do. Either way the host provides err: it links libkelvor.so. */
#include <huxdrvr.h>
#include <kelvor.h>
#include <stdio.h>
#include <string.h>
#ifdef HUX_DLOPEN
#include <dlfcn.h>
#endif

int main(void) {
    HuxMainFn entry;
#ifdef HUX_DLOPEN
    void *library = dlopen(HUXDRVR_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "consumer: %s\n", dlerror());
        return 1;
    }
    void *symbol = dlsym(library, "HuxMain");
    if (symbol == NULL) {
        fprintf(stderr, "consumer: no HuxMain in %s\n", HUXDRVR_PATH);
        return 1;
    }
    memcpy(&entry, &symbol, sizeof entry);
#else
    entry = HuxMain;
#endif
    kelvor_set_min_level(HUX_LOG_ERROR);
    ComContext context;
    DriverInfo info;
    DriverRequest request;
    memset(&context, 0, sizeof context);
    memset(&info, 0, sizeof info);
    memset(&request, 0, sizeof request);
    request.context = &context;
    request.op = HUX_OP_GET_INFO;
    request.data = &info;
    const int32_t result = entry(&request);
    if (result != HUX_OK || info.deviceName == NULL) {
        fprintf(stderr, "consumer: GetHuxInfo: result %d\n", (int)result);
        return 1;
    }
    printf("device name   %s\n", info.deviceName);
    return 0;
}
