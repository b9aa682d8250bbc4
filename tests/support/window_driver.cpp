#include "support/window_driver.h"

#include "app/image_list.h"
#include "support/loopback_peers.h"

#include <QRadioButton>
#include <QTest>

namespace {

bool showsImage(const QLabel *label, int index)
{
    const QImage shown = label->pixmap().toImage();
    return !shown.isNull() && shown == ImageList().ListImage(index).toImage();
}

} // namespace

WindowDriver::WindowDriver()
{
    window.show();
    (void)QTest::qWaitForWindowExposed(&window);
}

void WindowDriver::click(const char *name) const
{
    QAbstractButton *target = button(name);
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

bool WindowDriver::waitFor(const std::function<bool()> &done, int timeoutMs) const
{
    const auto seenUnexpected = [this] { return !notices.unexpected().isEmpty(); };
    return QTest::qWaitFor([&] { return done() || seenUnexpected(); }, timeoutMs) &&
           !seenUnexpected();
}

void WindowDriver::aimAtLoopback(quint16 remotePort) const
{
    setField("TxtIP", QStringLiteral("127.0.0.1"));
    setField("TxtRemotePort", QString::number(remotePort));
}

bool WindowDriver::connectTo(TcpPeer &peer) const
{
    aimAtLoopback(peer.port());
    click("CmdStart");
    return waitFor([&] { return peer.hasClient() && lampOn(); });
}

bool WindowDriver::openUdp(quint16 localPort, quint16 remotePort) const
{
    if (!button("OptUDP")->isChecked())
        click("OptUDP");
    aimAtLoopback(remotePort);
    setField("TxtLocalPort", QString::number(localPort));
    click("CmdStart");
    return lampOn();
}
