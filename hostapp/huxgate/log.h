// huxgate's log: one line per event on stderr with its level. Under systemd
// (JOURNAL_STREAM set) each line starts with the journal's "<N>" priority;
// elsewhere with the level's name. The driver's lines come in through the
// logger library and are folded in at their levels, named by controller.
#ifndef HUXGATE_LOG_H
#define HUXGATE_LOG_H

#include <cstdint>
#include <string>

namespace hg {

enum class Level { Error = 3, Warning = 4, Info = 6, Debug = 7 };

void SetLogLevel(Level level); // lines above this one are dropped
bool ParseLevel(const std::string &text, Level *level);
void Log(Level level, const std::string &text);
// Routes the driver's lines (level 32: error, else info) into the log, with
// the name the calling thread set with SetThreadSource.
void CaptureDriverLog();
void SetThreadSource(const std::string &name);
// The driver's retry lines logged on the calling thread so far: a call that
// raised it missed an answer on the way, even when it succeeded.
uint64_t DriverRetries();

} // namespace hg

#endif // HUXGATE_LOG_H
