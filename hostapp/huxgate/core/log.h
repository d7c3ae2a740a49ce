// huxgate's log: one line per event on stderr with its level. Under systemd
// (JOURNAL_STREAM set) each line starts with the journal's "<N>" priority;
// elsewhere with the level's name.
#ifndef HUXGATE_CORE_LOG_H
#define HUXGATE_CORE_LOG_H

#include <string>

namespace hg {

enum class Level { Error = 3, Warning = 4, Info = 6, Debug = 7 };

void SetLogLevel(Level level); // lines above this one are dropped
bool ParseLevel(const std::string &text, Level *level);
void Log(Level level, const std::string &text);

} // namespace hg

#endif // HUXGATE_CORE_LOG_H
