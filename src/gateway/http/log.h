#pragma once

// The gateway's log: one line per event on standard error. Under systemd (JOURNAL_STREAM names
// standard error) each line starts with the "<N>" priority prefix that journald reads; anywhere
// else with the level's word. What is logged is the caller's concern: never a token, never the
// text of a message.

#include <QString>

#include <functional>

namespace gateway::log {

enum class Level { Error = 3, Warning = 4, Notice = 5, Info = 6 };

void write(Level level, const QString &line);

// Where the lines go instead of standard error: the program's own log, so that every line of
// the gateway has one form. Set once at the start, before anything here logs; an empty writer
// goes back to standard error.
using Writer = std::function<void(Level level, const QString &line)>;
void setWriter(Writer writer);

inline void error(const QString &line)
{
    write(Level::Error, line);
}
inline void warning(const QString &line)
{
    write(Level::Warning, line);
}
inline void notice(const QString &line)
{
    write(Level::Notice, line);
}
inline void info(const QString &line)
{
    write(Level::Info, line);
}

// Whether standard error is the journal's stream (JOURNAL_STREAM holds its device and inode).
bool toJournal();

// A line made safe for the log: control characters written as \xNN, so that one event stays
// one line whatever a client sent.
QString printable(QByteArrayView bytes);

} // namespace gateway::log
