#include "base/log.h"

#include <QDateTime>
#include <QIODevice>
#include <QMutexLocker>

#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace gateway::base {

namespace {

constexpr qsizetype LongestHookLine = 200;
constexpr qsizetype LongestValue = 1000;

// Control characters as \n, \r, \t or \uXXXX, so that nothing a value holds breaks the line
// or reaches a terminal raw; a value longer than the log needs is cut, and says so.
QString escaped(QStringView value)
{
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (out.size() >= LongestValue) {
            out += u"...(cut)"_s;
            break;
        }
        const QChar c = value[i];
        if (c == u'\n')
            out += u"\\n"_s;
        else if (c == u'\r')
            out += u"\\r"_s;
        else if (c == u'\t')
            out += u"\\t"_s;
        else if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == QChar::LineSeparator ||
                 c == QChar::ParagraphSeparator || c.unicode() == 0x85)
            out += u"\\u%1"_s.arg(uint(c.unicode()), 4, 16, QChar(u'0'));
        else
            out += c;
    }
    return out;
}

QString levelWord(LogPriority priority)
{
    switch (priority) {
    case LogPriority::Error:
        return u"error"_s;
    case LogPriority::Warning:
        return u"warning"_s;
    case LogPriority::Notice:
        return u"notice"_s;
    case LogPriority::Info:
        return u"info"_s;
    }
    return {};
}

} // namespace

QString maskedNumber(const QString &number)
{
    const qsizetype shown = std::min<qsizetype>(4, number.size());
    return QString(number.size() - shown, u'*') + number.right(shown);
}

Log::Log(QIODevice &device, Form form) : m_device(&device), m_form(form) {}

Log::Log(Sink sink) : m_sink(std::move(sink)) {}

Log::Form Log::formForStandardError()
{
    return isJournalStream(2, qgetenv("JOURNAL_STREAM")) ? Form::Journal : Form::Plain;
}

bool Log::isJournalStream(int fd, QByteArrayView journalStream)
{
    const qsizetype colon = journalStream.indexOf(':');
    if (colon <= 0)
        return false;
    bool deviceOk = false;
    bool inodeOk = false;
    const qulonglong device = journalStream.first(colon).toULongLong(&deviceOk);
    const qulonglong inode = journalStream.sliced(colon + 1).toULongLong(&inodeOk);
    struct stat status = {};
    if (!deviceOk || !inodeOk || ::fstat(fd, &status) != 0)
        return false;
    return qulonglong(status.st_dev) == device && qulonglong(status.st_ino) == inode;
}

void Log::setShowNumbers(bool show)
{
    QMutexLocker locker(&m_mutex);
    m_showNumbers = show;
}

bool Log::showsNumbers() const
{
    QMutexLocker locker(&m_mutex);
    return m_showNumbers;
}

QString Log::numberText(const QString &number) const
{
    return showsNumbers() ? number : maskedNumber(number);
}

QString Log::text(const HookOutput &output)
{
    QByteArrayView first(output.output);
    if (const qsizetype end = first.indexOf('\n'); end >= 0)
        first = first.first(end);
    if (first.endsWith('\r'))
        first.chop(1);
    QString line = QString::fromUtf8(first);
    if (line.size() > LongestHookLine)
        line = line.first(LongestHookLine) + u"...(cut)"_s;
    return line;
}

void Log::write(LogPriority priority, LogFormat format, const QStringList &values)
{
    const QStringView pattern = format.text();
    QString line;
    line.reserve(pattern.size() + 32);
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern[i];
        if (c == u'%' && i + 1 < pattern.size() && pattern[i + 1] >= u'1' &&
            pattern[i + 1] <= u'9') {
            const qsizetype index = pattern[i + 1].unicode() - u'1';
            if (index < values.size()) {
                line += escaped(values.at(index));
                ++i;
                continue;
            }
        }
        line += c;
    }

    if (m_sink) {
        QMutexLocker locker(&m_mutex);
        m_sink(priority, line);
        return;
    }
    QByteArray bytes;
    if (m_form == Form::Journal) {
        bytes = '<' + QByteArray::number(int(priority)) + '>';
    } else {
        bytes = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8() + ' ' +
                levelWord(priority).toLatin1() + ": ";
    }
    bytes += line.toUtf8();
    bytes += '\n';

    QMutexLocker locker(&m_mutex);
    m_device->write(bytes);
}

QString printable(QByteArrayView bytes)
{
    QByteArray out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            out += "\\x";
            out += QByteArray::number(u, 16).rightJustified(2, '0');
        } else {
            out += c;
        }
    }
    return QString::fromUtf8(out);
}

} // namespace gateway::base
