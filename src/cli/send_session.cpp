#include "cli/send_session.h"

#include "cli/exit_status.h"
#include "option_values/option_values.h"
#include "posix/signal_watcher.h"
#include "protocol/frames.h"
#include "protocol_qt/protocol_qt.h"

#include <QHostAddress>

using vk37::options::secondsText;
using namespace Qt::StringLiterals;
using protocol::qt::fromText;
using protocol::qt::toText;
using vk37::link::ModuleLink;

namespace cli {

SendSession::SendSession(const Invocation &invocation, const std::vector<protocol::Text> &parts,
                         Output &output, QObject *parent)
    : QObject(parent), m_options(invocation.link), m_output(output), m_number(invocation.number),
      m_partCount(parts.size()), m_timeout(invocation.timeout)
{
    protocol::storeMessage(m_parts, parts);
    m_link.setConnectTimeout(m_timeout);
    m_answerTimer.setSingleShot(true);
    // --timeout is the whole wait from the part's write: a coarse timer may end up to 5 % early.
    m_answerTimer.setTimerType(Qt::PreciseTimer);
    m_answerTimer.setInterval(m_timeout);
    connect(&m_answerTimer, &QTimer::timeout, this, &SendSession::answerTimedOut);
    vk37::link::connectLink(m_link, this, &SendSession::linkOpened, &SendSession::dataArrived,
                            [this](const std::optional<vk37::link::SocketError> &error) {
                                linkLost(endText(m_options, m_link, error));
                            });
}

void SendSession::start()
{
    openLink(m_link, m_options);
}

void SendSession::interrupt(int signalNumber)
{
    if (m_finished)
        return;
    m_output.tell(u"interrupted by %1"_s.arg(vk37::posix::signalName(signalNumber)));
    tellUnsent();
    finish(interruptedStatus(signalNumber));
}

void SendSession::linkOpened()
{
    // Once a part was handed over, another opening must not start the message again: its first
    // part would go out twice.
    if (m_finished || m_handedOver > 0)
        return;
    m_partIndex = 0;
    sendPart(0);
}

// Every frame of the read is printed before the message's end is: an SMS that came with the
// last answer comes before the count of parts not sent.
void SendSession::dataArrived(const QByteArray &bytes)
{
    std::optional<int> ended;
    for (const protocol::DecodedFrame &frame : protocol::qt::decodeRead(bytes)) {
        const bool answer = frame.kind == protocol::FrameKind::Acknowledgement ||
                            frame.kind == protocol::FrameKind::Failure;
        // answered() may send the next part and set m_awaitingAnswer again, so a second answer in
        // the same read is taken for that part. After the last one, or when that send is refused,
        // the remaining frames are only printed.
        if (answer && m_awaitingAnswer && !m_finished && !ended)
            ended = answered(frame);
        else
            m_output.print(fromText(frame.line)); // a received SMS, or what answers nothing sent
    }
    if (!ended || m_finished)
        return;
    // answered() has cleared m_awaitingAnswer by now, so a part the module refused counts as
    // handed over: with part 2 of 3 refused, "1 of 3 parts not sent" is told.
    if (*ended != Done)
        tellUnsent();
    finish(*ended);
}

std::optional<int> SendSession::answered(const protocol::DecodedFrame &frame)
{
    m_answerTimer.stop();
    m_awaitingAnswer = false;
    m_output.print(partName(m_partIndex) + u' ' + fromText(frame.line));
    if (frame.kind == protocol::FrameKind::Failure) {
        m_failed = true;
        return ModuleFailure;
    }
    if (!protocol::advanceOnAcknowledgement(m_parts, m_partIndex))
        return Done;
    sendPart(m_partIndex);
    return std::nullopt;
}

void SendSession::sendPart(std::int16_t entry)
{
    const protocol::Text frame =
        protocol::sendFrame(toText(m_number), m_parts[static_cast<std::size_t>(entry)]);
    if (const auto refused = m_link.send(protocol::qt::wireBytes(frame))) {
        linkLost(failureText(m_options, m_link, *refused));
        return;
    }
    // Counted only after the link took the frame, so a refused part is still told as not sent.
    ++m_handedOver;
    m_awaitingAnswer = true;
    // Starting the timer afresh gives every part the whole timeout, not a share of one for the
    // message.
    m_answerTimer.start();
}

void SendSession::linkLost(const QString &why)
{
    if (m_finished)
        return;
    m_output.tell(why);
    tellUnsent();
    finish(LinkFailure);
}

void SendSession::answerTimedOut()
{
    if (m_finished)
        return;
    m_output.tell(
        u"no answer to part %1 within %2"_s.arg(partName(m_partIndex), secondsText(m_timeout)));
    tellUnsent();
    finish(NoAnswer);
}

// On standard error, with the answers already printed: what became of each part. Nothing handed
// over: "1 of 1 part not sent". Else the parts acknowledged, the one that failed, the one handed
// over whose answer never came (it may or may not have gone out), and those never handed over:
// "2 of 3 parts acknowledged, 1 failed".
void SendSession::tellUnsent()
{
    const std::size_t unsent = m_partCount - m_handedOver;
    const QString parts = m_partCount == 1 ? u"part"_s : u"parts"_s;
    if (m_handedOver == 0) {
        m_output.tell(u"%1 of %2 %3 not sent"_s.arg(unsent).arg(m_partCount).arg(parts));
        return;
    }
    const std::size_t open = m_failed || m_awaitingAnswer ? 1 : 0;
    QString summary =
        u"%1 of %2 %3 acknowledged"_s.arg(m_handedOver - open).arg(m_partCount).arg(parts);
    if (m_failed)
        summary += u", 1 failed"_s;
    if (m_awaitingAnswer)
        summary += u", 1 handed over without an answer"_s;
    if (unsent > 0)
        summary += u", %1 not sent"_s.arg(unsent);
    m_output.tell(summary);
}

void SendSession::finish(int status)
{
    // Set before the link is closed, so that a handler run by the closing returns at once and
    // finished() is emitted a single time.
    m_finished = true;
    m_answerTimer.stop();
    m_link.close();
    emit finished(status);
}

QString SendSession::partName(std::int16_t entry) const
{
    return u"%1/%2"_s.arg(entry + 1).arg(m_partCount);
}

} // namespace cli
