/*
 * Keeps one module's link open by passing between three states: Connecting, Up and Down. Socket
 * losses and fail() both end in linkLost(), which closes, reports and then plans a reopening; the
 * timer leads back to openNow(). startQuietPeriod() takes a shorter way for TCP, reopening at once
 * without a loss being reported. m_stopped and m_closed are never cleared, so a supervisor once
 * stopped or closed cannot be opened again.
 */
#include "sender/link_supervisor.h"

#include "link/address_text.h"
#include "option_values/option_values.h"

#include <algorithm>

using namespace Qt::StringLiterals;
using gateway::base::LogPriority;
using gateway::base::SystemText;
using vk37::link::SocketError;
using vk37::link::SocketProtocol;
using vk37::options::secondsText;

namespace gateway::sender {

LinkSupervisor::LinkSupervisor(const SenderSettings &settings, std::function<store::TimeMs()> clock,
                               QObject *parent)
    : QObject(parent), m_settings(settings), m_clock(std::move(clock)),
      m_reopenWait(settings.firstReconnectWait)
{
    m_reopenTimer.setSingleShot(true);
    m_quietTimer.setSingleShot(true);
    connect(&m_reopenTimer, &QTimer::timeout, this, &LinkSupervisor::openNow);
    connect(&m_quietTimer, &QTimer::timeout, this, &LinkSupervisor::quietEnded);

    m_link.setConnectTimeout(m_settings.connectTimeout);
    vk37::link::connectLink(m_link, this, &LinkSupervisor::linkOpened, &LinkSupervisor::arrived,
                            [this](const std::optional<SocketError> &error) {
                                linkLost(error ? vk37::link::errors::userText(*error)
                                               : u"the module closed the connection"_s);
                            });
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

void LinkSupervisor::setStatus(base::LinkState status)
{
    if (status == m_status)
        return;
    // Connecting again after a loss is no change an operator counts: only up and not up.
    if ((status == base::LinkState::Up) != (m_status == base::LinkState::Up))
        m_changedAt = m_clock();
    // Stored after m_changedAt, so a thread that sees the new status and then asks for the time
    // does not get the older one.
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
    // Both flags are set before the link closes, so that linkLost() returns early and plans
    // nothing.
    m_stopped = true;
    m_closed = true;
    m_reopenTimer.stop();
    m_quietTimer.stop();
    m_link.close();
    setStatus(base::LinkState::Down);
}

void LinkSupervisor::openNow()
{
    if (m_stopped)
        return;
    setStatus(base::LinkState::Connecting);
    m_link.open(m_settings.udp ? SocketProtocol::Udp : SocketProtocol::Tcp, m_settings.host,
                m_settings.port, m_settings.localPort);
}

void LinkSupervisor::linkOpened()
{
    // A link that came up ends the backing off: the next loss waits the shortest time again.
    m_reopenWait = m_settings.firstReconnectWait;
    setStatus(base::LinkState::Up);
    if (m_settings.udp)
        m_log.write(LogPriority::Info, u"UDP port %1 open for %2", m_link.localPort(),
                    SystemText{moduleText()});
    else
        m_log.write(LogPriority::Info, u"connected to %1", SystemText{moduleText()});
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
    // Only m_closed is tested: after stop() a loss is still reported, so the part in flight gets
    // its outcome, and scheduleReopen() then declines.
    if (m_closed)
        return;
    m_link.close(); // nothing more of this link is told
    setStatus(base::LinkState::Down);
    m_log.write(LogPriority::Warning, u"link to %1 lost: %2", SystemText{moduleText()},
                SystemText{why});
    emit lost(why);
    scheduleReopen();
}

void LinkSupervisor::scheduleReopen()
{
    // A second loss while a reopening is pending neither counts as a reconnect nor lengthens the
    // wait.
    if (m_reopenTimer.isActive() || m_stopped)
        return;
    m_log.write(LogPriority::Info, u"reopening the link to %1 in %2", SystemText{moduleText()},
                SystemText{secondsText(m_reopenWait)});
    ++m_reconnects;
    m_reopenTimer.start(m_reopenWait);
    // Doubled for the next time, after this wait was logged and started. From 1 s with a limit of
    // 60 s the waits are 1, 2, 4, 8, 16, 32, then 60 rather than 64.
    m_reopenWait = std::min(m_reopenWait * 2, m_settings.longestReconnectWait);
}

void LinkSupervisor::startQuietPeriod()
{
    if (m_stopped)
        return;
    // Started before the reopening, so isQuiet() already holds when opened() is emitted; a new
    // connection alone does not end the quiet period.
    m_quietTimer.start(m_settings.quietPeriod);
    if (!m_settings.udp) {
        // A late answer on this connection dies with it; the new one starts clean.
        m_link.close();
        // A reopening still pending would otherwise fire later and open the link a second time.
        m_reopenTimer.stop();
        ++m_reconnects;
        openNow();
    }
}

} // namespace gateway::sender
