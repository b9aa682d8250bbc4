/*
 * Turns each log call into one line, handed to the installed writer if there is one and otherwise
 * formatted for standard error. The writer gets the level and the line as given, with no prefix or
 * escaping. Whether the journal is listening is worked out once, on first need, and kept for the
 * life of the process.
 */
#include "http/log.h"

#include <QByteArray>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace gateway::log {

namespace {

bool stderrIsJournal()
{
    const QByteArray stream = qgetenv("JOURNAL_STREAM");
    const qsizetype colon = stream.indexOf(':');
    // Rejects an unset variable (-1) and an empty device (0); "8:1234" gives device 8, inode 1234.
    if (colon <= 0)
        return false;
    bool deviceOk = false;
    bool inodeOk = false;
    const qulonglong device = stream.left(colon).toULongLong(&deviceOk);
    const qulonglong inode = stream.mid(colon + 1).toULongLong(&inodeOk);
    struct stat status {
    };
    // Child processes inherit the variable, so it counts only while standard error is still that
    // very stream, not redirected elsewhere.
    return deviceOk && inodeOk && fstat(STDERR_FILENO, &status) == 0 &&
           static_cast<qulonglong>(status.st_dev) == device &&
           static_cast<qulonglong>(status.st_ino) == inode;
}

const char *word(Level level)
{
    switch (level) {
    case Level::Error:
        return "error: ";
    case Level::Warning:
        return "warning: ";
    case Level::Notice:
    case Level::Info:
        break;
    }
    return "";
}

Writer &writer()
{
    static Writer installed;
    return installed;
}

} // namespace

void setWriter(Writer writer)
{
    gateway::log::writer() = std::move(writer);
}

bool toJournal()
{
    static const bool journal = stderrIsJournal();
    return journal;
}

void write(Level level, const QString &line)
{
    if (const Writer &installed = writer()) {
        installed(level, line);
        return;
    }
    QByteArray out;
    if (toJournal())
        out = '<' + QByteArray::number(static_cast<int>(level)) + '>';
    else
        out = QByteArrayLiteral("vk37-smsd: ") + word(level);
    QByteArray text = line.toUtf8();
    // A raw line break would start a second line with no prefix.
    text.replace('\n', "\\n").replace('\r', "\\r");
    out += text;
    out += '\n';
    // One write per line, so that lines from several sources never interleave.
    std::fwrite(out.constData(), 1, static_cast<std::size_t>(out.size()), stderr);
    std::fflush(stderr);
}

QString printable(QByteArrayView bytes)
{
    QByteArray out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass unchanged, so UTF-8 text survives; 0x0A becomes \x0a, padded to
        // two digits.
        if (u < 0x20 || u == 0x7F) {
            out += "\\x";
            out += QByteArray::number(u, 16).rightJustified(2, '0');
        } else {
            out += c;
        }
    }
    return QString::fromUtf8(out);
}

} // namespace gateway::log
