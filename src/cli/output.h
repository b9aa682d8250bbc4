#pragma once

// Where vk37-sms writes: its lines on standard output, what it has to tell about the link on
// standard error, and every one of them to the --log file, after its time.

#include <QDateTime>
#include <QFile>
#include <QIODevice>
#include <QString>

namespace cli {

class Output
{
public:
    Output(QIODevice &out, QIODevice &err);
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    // Opens `path` for appending (created when missing, never truncated); false, with the reason
    // in `error`, when it cannot be had.
    bool openLog(const QString &path, QString *error);

    // One line of output: a frame, an answer, how many parts went unsent.
    void print(const QString &line, const QDateTime &when = QDateTime::currentDateTime());
    // One line on standard error, after the program's name.
    void tell(const QString &message);

private:
    void write(QIODevice &device, const QString &line, const QDateTime &when);

    QIODevice &m_out;
    QIODevice &m_err;
    QFile m_log;
};

} // namespace cli
