#include "cli/listen_session.h"

#include "cli/exit_status.h"
#include "cli/frame_printing.h"
#include "posix/signal_watcher.h"
#include "link/address_text.h"
#include "protocol_qt/protocol_qt.h"

#include <algorithm>

using namespace Qt::StringLiterals;
using vk37::link::ModuleLink;

namespace cli {

ListenSession::ListenSession(const Invocation &invocation, Output &output, QObject *parent)
    : QObject(parent), m_options(invocation.link), m_output(output), m_json(invocation.json),
      m_reconnect(invocation.reconnect)
{
    m_link.setConnectTimeout(invocation.timeout);
    // Frames that cannot be printed would be lost without a word: listening ends.
    connect(&m_output, &Output::writeFailed, this, [this] {
        if (!m_finished)
            finish(OutputFailure);
    });
    m_reopenTimer.setSingleShot(true);
    connect(&m_reopenTimer, &QTimer::timeout, this, [this] { openLink(m_link, m_options); });
    vk37::link::connectLink(m_link, this, &ListenSession::linkOpened, &ListenSession::dataArrived,
                            [this](const std::optional<vk37::link::SocketError> &error) {
                                linkLost(endText(m_options, m_link, error));
                            });
}

void ListenSession::start()
{
    openLink(m_link, m_options);
}

void ListenSession::interrupt(int signalNumber)
{
    if (m_finished)
        return;
    m_output.tell(u"ended by %1"_s.arg(vk37::posix::signalName(signalNumber)));
    finish(Done);
}

void ListenSession::linkOpened()
{
    // A link that opened and then broke starts over with attempt 1 after 1 s, however long the
    // waits had grown.
    m_attempt = 0;
    m_wait = FirstReconnectWait;
    if (m_options.udp) {
        m_output.tell(u"UDP port %1 open, taking frames from %2"_s.arg(m_link.localPort())
                          .arg(m_options.host));
    } else {
        m_output.tell(u"connected to %1"_s.arg(moduleName(m_options)));
    }
}

void ListenSession::dataArrived(const QByteArray &bytes, const QHostAddress &sender,
                                quint16 senderPort)
{
    const QString from = vk37::link::endpoint(sender, senderPort);
    // Taken once per read, so frames decoded from the same bytes share one time and sender.
    const QDateTime received = QDateTime::currentDateTime();
    for (const protocol::DecodedFrame &frame : protocol::qt::decodeRead(bytes))
        m_output.print(m_json ? jsonLine(frame, from, received)
                              : protocol::qt::fromText(frame.line),
                       received);
}

void ListenSession::linkLost(const QString &why)
{
    // A further report while a reopening is pending would count one loss twice and double the wait
    // again.
    if (m_finished || m_reopenTimer.isActive())
        return;
    m_output.tell(why);
    if (!m_reconnect) {
        finish(LinkFailure);
        return;
    }
    m_link.close(); // anything else it had to tell of this link is dropped
    ++m_attempt;
    const QString what = m_options.udp ? u"reopening UDP port %1"_s.arg(m_options.localPort)
                                       : u"reconnecting to %1"_s.arg(moduleName(m_options));
    m_output.tell(u"%1 in %2 s (attempt %3)"_s.arg(what).arg(m_wait.count()).arg(m_attempt));
    m_reopenTimer.start(m_wait);
    // The doubled wait is for the next loss: 1, 2, 4, 8, 16, 32, then 60 rather than 64.
    m_wait = std::min(m_wait * 2, LongestReconnectWait);
}

void ListenSession::finish(int status)
{
    // Set before the link is closed, so that a loss reported from here on is ignored by linkLost.
    m_finished = true;
    m_reopenTimer.stop();
    m_link.close();
    emit finished(status);
}

} // namespace cli
