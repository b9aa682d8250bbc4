#pragma once

// vk37-sms listen: keeps the link to the module open and prints every frame that arrives, as
// the window's log line or as JSON; with --reconnect it reopens a link that failed or closed.

#include "cli/link_opening.h"
#include "cli/options.h"
#include "cli/output.h"
#include "link/module_link.h"

#include <QObject>
#include <QTimer>

#include <chrono>

namespace cli {

// The waits before reopening: 1 s, doubled after every attempt, at most 60 s.
constexpr std::chrono::seconds FirstReconnectWait{1};
constexpr std::chrono::seconds LongestReconnectWait{60};

class ListenSession : public QObject
{
    Q_OBJECT

public:
    ListenSession(const Invocation &invocation, Output &output, QObject *parent = nullptr);

    void start();
    // SIGINT or SIGTERM: the normal end of listening.
    void interrupt(int signalNumber);

signals:
    void finished(int status);

private:
    void linkOpened();
    void dataArrived(const QByteArray &bytes, const QHostAddress &sender, quint16 senderPort);
    void linkLost(const QString &why);
    void finish(int status);

    const LinkOptions m_options;
    vk37::link::ModuleLink m_link;
    Output &m_output;
    const bool m_json;
    const bool m_reconnect;
    QTimer m_reopenTimer;
    int m_attempt = 0;
    std::chrono::seconds m_wait = FirstReconnectWait;
    bool m_finished = false;
};

} // namespace cli
