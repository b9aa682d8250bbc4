#include "cli/output.h"

#include "cli/frame_printing.h"

using namespace Qt::StringLiterals;

namespace cli {

Output::Output(QIODevice &out, QIODevice &err) : m_out(out), m_err(err) {}

bool Output::openLog(const QString &path, QString *error)
{
    m_log.setFileName(path);
    // Unbuffered: every line is one write of its own, at the end of the file.
    if (!m_log.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
        *error = m_log.errorString();
        return false;
    }
    return true;
}

void Output::print(const QString &line, const QDateTime &when)
{
    write(m_out, line, when);
}

void Output::tell(const QString &message)
{
    write(m_err, u"vk37-sms: "_s + message, QDateTime::currentDateTime());
}

void Output::write(QIODevice &device, const QString &line, const QDateTime &when)
{
    device.write(line.toUtf8() + '\n');
    if (auto *file = qobject_cast<QFileDevice *>(&device))
        file->flush();
    if (m_log.isOpen())
        m_log.write((isoTime(when) + u' ' + line).toUtf8() + '\n');
}

} // namespace cli
