// A logger for tests: records every line the driver logs, with its level.
#ifndef HUX_TESTS_TEST_LOG_H
#define HUX_TESTS_TEST_LOG_H

#include <cstdint>
#include <string>
#include <vector>

struct LogLine {
    int32_t level;
    std::string text;
    bool operator==(const LogLine &other) const = default;
};

namespace testlog {
const std::vector<LogLine> &Lines();
std::vector<std::string> Texts();
// The formats err() was called with, one per line, in order: the driver's
// constant texts as the host receives them, before formatting. Kept until
// ClearFormats(), whatever Clear() does.
std::vector<std::string> Formats();
void ClearFormats();
void Clear();
} // namespace testlog

#endif // HUX_TESTS_TEST_LOG_H
