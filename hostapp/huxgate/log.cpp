/*
 * Writes one line per call to stderr, under a mutex so lines from several threads never
 * interleave, and drops lines whose level value is above a global threshold. Driver lines arrive
 * through DriverSink, which CaptureDriverLog installs with the logger library; it prefixes the
 * calling thread's source name and counts that thread's retry lines. SetThreadSource and
 * DriverRetries only affect or read the calling thread.
 */
#include "hostapp/huxgate/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "driver/host/huxdrvr.h"
#include "kelvor.h"

namespace hg {

namespace {

// Atomic so SetLogLevel can change the threshold while other threads log, without taking the
// mutex.
std::atomic<int> gLevel{static_cast<int>(Level::Info)};
std::mutex gMu;
thread_local std::string tSource;
thread_local uint64_t tRetries = 0;

const char *Name(Level level) {
    switch (level) {
    case Level::Error:
        return "error";
    case Level::Warning:
        return "warning";
    case Level::Info:
        return "info";
    case Level::Debug:
        return "debug";
    }
    return "?";
}

void DriverSink(int32_t level, const char *line, void *) {
    // Any line containing "retry" counts; the counter is thread-local, so DriverRetries sees only
    // lines the driver logged on the calling thread.
    if (std::strstr(line, "retry") != nullptr) {
        ++tRetries;
    }
    const std::string text = (tSource.empty() ? std::string() : tSource + ": ") + line;
    Log(level >= HUX_LOG_ERROR ? Level::Error : Level::Info, text);
}

} // namespace

void SetLogLevel(Level level) {
    gLevel = static_cast<int>(level);
}

bool ParseLevel(const std::string &text, Level *level) {
    for (Level l : {Level::Error, Level::Warning, Level::Info, Level::Debug}) {
        if (text == Name(l)) {
            *level = l;
            return true;
        }
    }
    return false;
}

void Log(Level level, const std::string &text) {
    // Lower values are more severe: with the threshold at Info (6), Warning (4) passes and Debug
    // (7) is dropped.
    if (static_cast<int>(level) > gLevel) {
        return;
    }
    // Evaluated once, on the first call that passes the level check.
    static const bool journal = std::getenv("JOURNAL_STREAM") != nullptr;
    std::lock_guard<std::mutex> lock(gMu);
    if (journal) {
        std::fprintf(stderr, "<%d>%s\n", static_cast<int>(level), text.c_str());
    } else {
        std::fprintf(stderr, "huxgate %s: %s\n", Name(level), text.c_str());
    }
    std::fflush(stderr);
}

void CaptureDriverLog() {
    // Minimum 0 lets every driver line reach the sink; filtering is left to the threshold in Log.
    kelvor_set_min_level(0);
    kelvor_set_sink(&DriverSink, nullptr);
}

void SetThreadSource(const std::string &name) {
    tSource = name;
}

uint64_t DriverRetries() {
    return tRetries;
}

} // namespace hg
