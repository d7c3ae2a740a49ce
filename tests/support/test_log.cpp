// The tests' own libkelvor.so: err() records each line with its level. A
// host may call the driver from several threads, so err() may be called from
// several at once.
#include "tests/support/test_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {
std::mutex &Lock() {
    static std::mutex lock;
    return lock;
}
std::vector<LogLine> &Store() {
    static std::vector<LogLine> lines;
    return lines;
}
std::vector<std::string> &FormatStore() {
    static std::vector<std::string> formats;
    return formats;
}
} // namespace

extern "C" __attribute__((visibility("default"), format(printf, 2, 3))) int err(int32_t level,
                                                                                const char *format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    const std::lock_guard<std::mutex> hold(Lock());
    Store().push_back(LogLine{level, line});
    FormatStore().emplace_back(format);
    return n;
}

namespace testlog {
const std::vector<LogLine> &Lines() {
    return Store();
}
std::vector<std::string> Texts() {
    const std::lock_guard<std::mutex> hold(Lock());
    std::vector<std::string> texts;
    for (const auto &line : Store()) {
        texts.push_back(line.text);
    }
    return texts;
}
std::vector<std::string> Formats() {
    const std::lock_guard<std::mutex> hold(Lock());
    return FormatStore();
}
void Clear() {
    const std::lock_guard<std::mutex> hold(Lock());
    Store().clear();
}
void ClearFormats() {
    const std::lock_guard<std::mutex> hold(Lock());
    FormatStore().clear();
}
} // namespace testlog
