#pragma once

// The gateway's log, the one every room writes to: one line per event on standard error; under
// systemd (JOURNAL_STREAM names standard error) each line starts with the "<N>" priority prefix
// journald reads, elsewhere with the time and the level's word. Each line has its own priority:
// `journalctl -p warning` shows what went wrong (a lost link, a lost frame), not the routine.
//
// What may be logged is fixed by types. A line is a format written in the code, a string literal
// (LogFormat cannot be made from a QString at run time), with %1..%9 filled from values of the
// types below only: numbers, a phone number (masked to its last four digits unless
// --log-numbers), a file path, words that came from the system (a socket error, an SQL error) and
// the first line of a hook's output. There is no type for a message's or an SMS's text, nor for
// a token: they cannot be logged by accident. Every value is written with its control characters
// escaped, so that an event stays one line.

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <concepts>
#include <functional>

class QIODevice;

namespace gateway::base {

// A line's fixed words, from a string literal only: log.info(u"link up to %1", ...).
class LogFormat
{
public:
    template <qsizetype N>
    consteval LogFormat(const char16_t (&text)[N]) : m_text(text), m_size(N - 1)
    {}

    QStringView text() const { return {m_text, m_size}; }

private:
    const char16_t *m_text;
    qsizetype m_size;
};

// A recipient's or sender's number: shown as *******8000 unless the log shows numbers.
struct PhoneNumber {
    QString number;
};

// A file or directory the gateway uses.
struct FilePath {
    QString path;
};

// Words the system said: a socket error, an SQL driver's error, an address, option names. Never
// a message's text, a token or anything a client sent.
struct SystemText {
    QString text;
};

// What a hook printed: only its first line is kept, at most 200 code units of it.
struct HookOutput {
    QByteArray output;
};

template <typename T>
concept Loggable = (std::integral<T> && !std::same_as<T, char> && !std::same_as<T, char16_t> &&
                    !std::same_as<T, bool>) ||
                   std::same_as<T, PhoneNumber> || std::same_as<T, FilePath> ||
                   std::same_as<T, SystemText> || std::same_as<T, HookOutput>;

enum class LogPriority { Error = 3, Warning = 4, Notice = 5, Info = 6 };

class Log
{
public:
    enum class Form {
        Plain,   // 2026-12-24T10:00:00.123Z warning: ...
        Journal, // <4>...
    };

    // Writes each line to `device`, which must stay open while the log is used.
    Log(QIODevice &device, Form form);
    // Hands each line, as written but without its prefix, to `sink` (a test's list of lines).
    using Sink = std::function<void(LogPriority priority, const QString &line)>;
    explicit Log(Sink sink);

    // The form for standard error: Journal when JOURNAL_STREAM names its device and inode.
    static Form formForStandardError();
    // Whether `journalStream` ("DEVICE:INODE", as systemd sets JOURNAL_STREAM) names the open
    // file `fd`.
    static bool isJournalStream(int fd, QByteArrayView journalStream);

    void setShowNumbers(bool show);
    bool showsNumbers() const;

    // A line at the priority given: the form for a call site whose priority depends on the case.
    template <Loggable... Args>
    void write(LogPriority priority, LogFormat format, const Args &...args)
    {
        write(priority, format, QStringList{text(args)...});
    }
    template <Loggable... Args> void error(LogFormat format, const Args &...args)
    {
        write(LogPriority::Error, format, {text(args)...});
    }
    template <Loggable... Args> void warning(LogFormat format, const Args &...args)
    {
        write(LogPriority::Warning, format, {text(args)...});
    }
    template <Loggable... Args> void notice(LogFormat format, const Args &...args)
    {
        write(LogPriority::Notice, format, {text(args)...});
    }
    template <Loggable... Args> void info(LogFormat format, const Args &...args)
    {
        write(LogPriority::Info, format, {text(args)...});
    }

    // The number as the log shows it.
    QString numberText(const QString &number) const;

private:
    template <std::integral T> static QString text(T value) { return QString::number(value); }
    QString text(const PhoneNumber &number) const { return numberText(number.number); }
    static QString text(const FilePath &path) { return path.path; }
    static QString text(const SystemText &words) { return words.text; }
    static QString text(const HookOutput &output);

    void write(LogPriority priority, LogFormat format, const QStringList &values);

    mutable QMutex m_mutex; // the store's thread logs too
    QIODevice *m_device = nullptr;
    Form m_form = Form::Plain;
    Sink m_sink;
    bool m_showNumbers = false;
};

// A room's hold on the program's log: lines go nowhere until a log is set, so that a room runs
// in a test without one. The log must outlive the room.
class LogHandle
{
public:
    void set(Log *log) { m_log = log; }

    template <Loggable... Args>
    void write(LogPriority priority, LogFormat format, const Args &...args) const
    {
        if (m_log)
            m_log->write(priority, format, args...);
    }

private:
    Log *m_log = nullptr;
};

// Every digit but the last four as '*': 13800138000 as *******8000.
QString maskedNumber(const QString &number);

// Bytes from outside (a header's name, a word of a file) made safe for a line: control
// characters written as \xNN.
QString printable(QByteArrayView bytes);

} // namespace gateway::base
