#include "sender/link_supervisor.h"

#include "link/address_text.h"

#include <algorithm>

using namespace Qt::StringLiterals;
using vk37::link::ModuleLink;
using vk37::link::SocketProtocol;

namespace gateway {

QString secondsText(std::chrono::milliseconds duration)
{
    return QString::number(double(duration.count()) / 1000.0, 'g', 12) + u" s"_s;
}

LinkSupervisor::LinkSupervisor(const SenderSettings &settings, std::function<TimeMs()> clock,
                               QObject *parent)
    : QObject(parent), m_settings(settings), m_clock(std::move(clock)),
      m_reopenWait(settings.firstReconnectWait)
{
    m_reopenTimer.setSingleShot(true);
    m_quietTimer.setSingleShot(true);
    connect(&m_reopenTimer, &QTimer::timeout, this, &LinkSupervisor::openNow);
    connect(&m_quietTimer, &QTimer::timeout, this, &LinkSupervisor::quietEnded);

    m_link.setConnectTimeout(m_settings.connectTimeout);
    connect(&m_link, &ModuleLink::opened, this, &LinkSupervisor::linkOpened);
    connect(&m_link, &ModuleLink::lost, this, [this](const vk37::link::SocketError &error) {
        linkLost(vk37::link::errors::userText(error));
    });
    connect(&m_link, &ModuleLink::closedByPeer, this,
            [this] { linkLost(u"the module closed the connection"_s); });
}

LinkSupervisor::~LinkSupervisor()
{
    m_link.close();
}

QString LinkSupervisor::moduleText() const
{
    return vk37::link::endpoint(m_settings.host, m_settings.port) +
           (m_settings.udp ? u"/udp"_s : u"/tcp"_s);
}

void LinkSupervisor::log(const QString &line) const
{
    if (m_log)
        m_log(line);
}

void LinkSupervisor::setStatus(LinkStatus status)
{
    if (status == m_status)
        return;
    // Connecting again after a loss is no change an operator counts: only up and not up.
    if ((status == LinkStatus::Up) != (m_status == LinkStatus::Up))
        m_changedAt = m_clock();
    m_status = status;
    emit statusChanged(status);
}

void LinkSupervisor::open()
{
    openNow();
}

void LinkSupervisor::stop()
{
    m_stopped = true;
    m_reopenTimer.stop();
    m_quietTimer.stop();
}

void LinkSupervisor::close()
{
    m_stopped = true;
    m_closed = true;
    m_reopenTimer.stop();
    m_quietTimer.stop();
    m_link.close();
    setStatus(LinkStatus::Down);
}

void LinkSupervisor::openNow()
{
    if (m_stopped)
        return;
    setStatus(LinkStatus::Connecting);
    m_link.open(m_settings.udp ? SocketProtocol::Udp : SocketProtocol::Tcp, m_settings.host,
                m_settings.port, m_settings.localPort);
}

void LinkSupervisor::linkOpened()
{
    m_reopenWait = m_settings.firstReconnectWait;
    setStatus(LinkStatus::Up);
    log(m_settings.udp ? u"UDP port %1 open for %2"_s.arg(m_link.localPort()).arg(moduleText())
                       : u"connected to %1"_s.arg(moduleText()));
    emit opened();
}

std::optional<vk37::link::SocketError> LinkSupervisor::send(const QByteArray &bytes)
{
    return m_link.send(bytes);
}

void LinkSupervisor::fail(const QString &why)
{
    linkLost(why);
}

void LinkSupervisor::linkLost(const QString &why)
{
    if (m_closed)
        return;
    m_link.close(); // nothing more of this link is told
    setStatus(LinkStatus::Down);
    log(u"link to %1 lost: %2"_s.arg(moduleText(), why));
    emit lost(why);
    scheduleReopen();
}

void LinkSupervisor::scheduleReopen()
{
    if (m_reopenTimer.isActive() || m_stopped)
        return;
    log(u"reopening the link to %1 in %2"_s.arg(moduleText(), secondsText(m_reopenWait)));
    ++m_reconnects;
    m_reopenTimer.start(m_reopenWait);
    m_reopenWait = std::min(m_reopenWait * 2, m_settings.longestReconnectWait);
}

void LinkSupervisor::startQuietPeriod()
{
    if (m_stopped)
        return;
    m_quietTimer.start(m_settings.quietPeriod);
    if (!m_settings.udp) {
        // A late answer on this connection dies with it; the new one starts clean.
        m_link.close();
        m_reopenTimer.stop();
        ++m_reconnects;
        openNow();
    }
}

} // namespace gateway
