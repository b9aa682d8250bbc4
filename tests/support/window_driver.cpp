/*
 * Operates the main window through its named controls and reads its state back from what they
 * show. Actions set texts and click; connectTo() and openUdp() combine them into a whole
 * connection. Waiting goes through waitFor(), which runs the event loop and gives up early once
 * the test has failed.
 */
#include "support/window_driver.h"

#include "app/image_list.h"
#include "support/loopback_peers.h"

#include <QDeadlineTimer>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace {

bool showsImage(const QLabel *label, int index)
{
    // Two null images compare equal, so a label without a picture must be ruled out first.
    const QImage shown = label->pixmap().toImage();
    return !shown.isNull() && shown == ImageList().ListImage(index).toImage();
}

} // namespace

WindowDriver::WindowDriver()
{
    window.show();
    (void)QTest::qWaitForWindowExposed(&window);
}

void WindowDriver::failNoControl(const char *type, const char *name, Where at)
{
    const QByteArray message = "the window has no " + QByteArray(type) + " named \"" + name + '"';
    // qFail() records the failure but does not leave the caller, so get() carries on after it.
    QTest::qFail(message.constData(), at.file_name(), static_cast<int>(at.line()));
}

void WindowDriver::click(const char *name, Where at) const
{
    QAbstractButton *target = button(name, at);
    // The middle of a wide radio button may lie outside the part that reacts to clicks.
    const QPoint where = qobject_cast<QRadioButton *>(target) ? QPoint(6, target->height() / 2)
                                                              : target->rect().center();
    QTest::mouseClick(target, Qt::LeftButton, Qt::NoModifier, where);
}

bool WindowDriver::lampOn() const
{
    return showsImage(get<QLabel>("PicState"), 2);
}

bool WindowDriver::lampOff() const
{
    return showsImage(get<QLabel>("PicState"), 1);
}

QStringList WindowDriver::entries() const
{
    QStringList result;
    for (const auto &entry : window.msgParts())
        result << QString::fromStdU16String(entry);
    return result;
}

void WindowDriver::send(const QString &text) const
{
    box("TxtSendInfo")->setText(text);
    click("CmdSend");
}

// Event by event, without sleeping between looks, so that a test of many round trips takes
// the time the round trips take.
bool WindowDriver::waitFor(const std::function<bool()> &done, int timeoutMs) const
{
    const auto givenUp = [this] {
        return !notices.unexpected().isEmpty() || QTest::currentTestFailed();
    };
    const QDeadlineTimer deadline(timeoutMs);
    QTimer wake; // ends the last wait for an event at the deadline
    wake.setSingleShot(true);
    wake.start(timeoutMs);
    while (!done() && !givenUp() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        // processEvents() alone does not carry out deleteLater() when no outer event loop is
        // running.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // `done` is asked once more, so a condition met by the last event still counts.
    return done() && !givenUp();
}

void WindowDriver::aimAtLoopback(quint16 remotePort) const
{
    setField("TxtIP", u"127.0.0.1"_s);
    setField("TxtRemotePort", QString::number(remotePort));
}

bool WindowDriver::connectTo(TcpPeer &peer) const
{
    aimAtLoopback(peer.port());
    click("CmdStart");
    // The two ends learn of the connection at different moments, so both are awaited.
    return waitFor([&] { return peer.hasClient() && lampOn(); });
}

bool WindowDriver::openUdp(quint16 localPort, quint16 remotePort) const
{
    if (!button("OptUDP")->isChecked())
        click("OptUDP");
    aimAtLoopback(remotePort);
    setField("TxtLocalPort", QString::number(localPort));
    click("CmdStart");
    // Unlike connectTo(), this does not wait: the lamp must be on as soon as the click returns.
    return lampOn();
}
