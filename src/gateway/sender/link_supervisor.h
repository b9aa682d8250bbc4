#pragma once

// The link to one module, kept open for the send loop: opened at start, reopened after a loss
// (backing off 1, 2, 4 ... 60 s, SenderSettings), and, after an answer timed out, a quiet period
// in which nothing is to be handed over (a TCP connection is closed and opened again at once, so
// that a late answer dies with the old one). The module's reset and close of a connection are
// told apart and both are a loss. The bytes that arrive, each read as it came, are told by
// arrived(), for the frame router.
//
//     LinkSupervisor link(settings, [&] { return store.now(); });
//     connect(&link, &LinkSupervisor::opened, ...);   // up: parts may go
//     connect(&link, &LinkSupervisor::lost, ...);     // the part in flight, if any, is uncertain
//     link.open();
//     ...
//     link.stop();  // no more reopening; what is open stays open
//     link.close(); // down for good

#include "base/log.h"
#include "base/send_loop_facts.h"
#include "link/module_link.h"
#include "sender/sender_settings.h"
#include "store/message.h"

#include <QObject>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

namespace gateway::sender {

class LinkSupervisor : public QObject
{
    Q_OBJECT

public:
    // `clock`: the time the status's changes are stamped with.
    LinkSupervisor(const SenderSettings &settings, std::function<store::TimeMs()> clock,
                   QObject *parent = nullptr);
    ~LinkSupervisor() override;

    // Its lines: connected, reopening (info), the link lost (a warning). The log must outlive
    // the supervisor.
    void setLog(base::Log *log) { m_log.set(log); }

    void open();
    // No more opening or reopening, no quiet period; an open link stays open (for the answer in
    // flight).
    void stop();
    // Closed for good: nothing more is told.
    void close();

    // The frame to the module; the socket's error when it refused it (then fail()).
    std::optional<vk37::link::SocketError> send(const QByteArray &bytes);
    // The link is lost for `why` (the socket refused a frame).
    void fail(const QString &why);
    // An answer timed out: nothing is handed over for the quiet period, and a TCP connection is
    // closed and opened again.
    void startQuietPeriod();
    bool isQuiet() const { return m_quietTimer.isActive(); }

    base::LinkState status() const { return m_status.load(); } // on any thread
    // When the link last came up or went down (0 before either).
    store::TimeMs changedAt() const { return m_changedAt.load(); } // on any thread
    quint64 reconnects() const { return m_reconnects.load(); } // on any thread
    // "127.0.0.1:1234/tcp"
    QString moduleText() const;

signals:
    void statusChanged(gateway::base::LinkState status);
    void opened();
    // One read from the module, as it came.
    void arrived(const QByteArray &bytes);
    // The link went down (it is closed, its reopening planned unless stopped).
    void lost(const QString &why);
    void quietEnded();

private:
    void openNow();
    void linkOpened();
    void linkLost(const QString &why);
    void scheduleReopen();
    void setStatus(base::LinkState status);

    const SenderSettings &m_settings;
    std::function<store::TimeMs()> m_clock;
    base::LogHandle m_log;
    vk37::link::ModuleLink m_link;
    std::atomic<base::LinkState> m_status = base::LinkState::Down;
    std::atomic<store::TimeMs> m_changedAt = 0;
    bool m_stopped = false; // stop(): no more opening
    bool m_closed = false;  // close(): nothing more told
    QTimer m_reopenTimer;
    QTimer m_quietTimer;
    std::chrono::milliseconds m_reopenWait;
    std::atomic<quint64> m_reconnects = 0;
};

} // namespace gateway::sender
