/*
 * Writes log lines to stderr. Log drops any line whose level number is above the stored one, then
 * prints it under a mutex so that lines from concurrent callers do not mix.
 */
#include "hostapp/huxgate/core/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace hg {

namespace {

std::atomic<int> gLevel{static_cast<int>(Level::Info)};
std::mutex gMu;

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
    // Severer levels have lower numbers: at Info (6) a Debug (7) line is dropped and a Warning (4)
    // line is kept.
    if (static_cast<int>(level) > gLevel) {
        return;
    }
    // Read once, on the first line that passes the filter; later changes to the environment are
    // not seen.
    static const bool journal = std::getenv("JOURNAL_STREAM") != nullptr;
    std::lock_guard<std::mutex> lock(gMu);
    if (journal) {
        std::fprintf(stderr, "<%d>%s\n", static_cast<int>(level), text.c_str());
    } else {
        std::fprintf(stderr, "huxgate %s: %s\n", Name(level), text.c_str());
    }
    std::fflush(stderr);
}

} // namespace hg
