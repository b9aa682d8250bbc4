#pragma once

// vk37-sms send: opens the link, hands part 1 to the module and every next part once the one
// before is acknowledged, the same frames and the same queue as the window's send button.

#include "cli/link_opening.h"
#include "cli/options.h"
#include "cli/output.h"
#include "link/module_link.h"
#include "protocol/frames.h"
#include "protocol/outgoing.h"

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <optional>
#include <vector>

namespace cli {

class SendSession : public QObject
{
    Q_OBJECT

public:
    SendSession(const Invocation &invocation, const std::vector<protocol::Text> &parts,
                Output &output, QObject *parent = nullptr);

    void start();
    // SIGINT or SIGTERM: stops where it is.
    void interrupt(int signalNumber);

signals:
    // Once, with the exit status.
    void finished(int status);

private:
    void linkOpened();
    void dataArrived(const QByteArray &bytes);
    // Prints the answer and sends the next part; the exit status once the message is over.
    std::optional<int> answered(const protocol::DecodedFrame &frame);
    void linkLost(const QString &why);
    void answerTimedOut();
    void sendPart(std::int16_t entry);
    void tellUnsent();
    void finish(int status);
    QString partName(std::int16_t entry) const; // "2/3"

    const LinkOptions m_options;
    vk37::link::ModuleLink m_link;
    Output &m_output;
    const QString m_number;
    const std::size_t m_partCount;
    const std::chrono::milliseconds m_timeout;
    protocol::PartTable m_parts;
    std::int16_t m_partIndex = 0;  // the entry whose answer is awaited
    bool m_awaitingAnswer = false; // a part is in flight
    bool m_failed = false;         // the module answered the last part handed over with a failure
    std::size_t m_handedOver = 0;  // parts given to the socket
    QTimer m_answerTimer;
    bool m_finished = false;
};

} // namespace cli
